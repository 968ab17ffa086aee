#include "recording/candump.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "can/frame_format.h"  // the header row only, a constant: nothing to link
#include "common/csv.h"
#include "common/errors.h"
#include "common/hex_text.h"

namespace {

constexpr uint32_t EXTENDED_ID_MASK = 0x1FFFFFFF;
constexpr uint32_t STANDARD_ID_MASK = 0x7FF;
constexpr uint8_t CANFD_BRS = 0x01;
constexpr size_t MAX_FD_BYTES = 64;
constexpr std::string_view NOT_A_RECORDING = "不是CAN帧记录的表头";

// The digits of `text` read in `base`; none unless every character is one.
template <typename T>
std::optional<T> whole_number(std::string_view text, int base = 10) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// "0x" and eight hex digits, as the recording writes an identifier.
std::optional<uint32_t> recorded_id(std::string_view text) {
    if (text.size() != 10 || !text.starts_with("0x")) return std::nullopt;
    const std::string_view digits = text.substr(2);
    for (char c : digits)
        if (!is_hex_digit(c)) return std::nullopt;
    const auto id = whole_number<uint32_t>(digits, 16);
    if (!id || *id > EXTENDED_ID_MASK) return std::nullopt;
    return id;
}

// Bytes as two hex digits each, separated by single spaces; exactly `count` of them.
std::optional<std::vector<uint8_t>> recorded_bytes(std::string_view text, size_t count) {
    if (count == 0) {
        if (!text.empty()) return std::nullopt;
        return std::vector<uint8_t>{};
    }
    if (text.size() != 3 * count - 1) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(count);
    for (size_t at = 0; at < text.size(); at += 3) {
        if (at > 0 && text[at - 1] != ' ') return std::nullopt;
        if (!is_hex_digit(text[at]) || !is_hex_digit(text[at + 1])) return std::nullopt;
        bytes.push_back(*whole_number<uint8_t>(text.substr(at, 2), 16));
    }
    return bytes;
}

std::string row_error(const QString& path, size_t line, std::string_view what) {
    return path.toStdString() + " 第 " + std::to_string(line) + " 行: " + std::string(what);
}

// One frame row of the recording; the text says what is wrong with it otherwise.
struct ParsedRow {
    std::optional<CandumpFrame> frame;
    std::string_view problem;
};

ParsedRow parse_frame_row(std::string_view line) {
    const auto fields = read_csv_row(line);
    if (!fields) return {std::nullopt, "引号格式错误"};
    if (fields->size() != FRAME_CSV_HEADER.size()) return {std::nullopt, "列数不是 6"};
    const std::string& direction = (*fields)[1];
    if (direction != "RX" && direction != "TX") return {std::nullopt, "方向不是 RX 或 TX"};
    CandumpFrame frame;
    const auto seconds = local_stamp_seconds((*fields)[0]);
    if (!seconds) return {std::nullopt, "时间不是 YYYY-mm-dd HH:MM:SS.mmm"};
    frame.seconds = *seconds;
    const auto id = recorded_id((*fields)[2]);
    if (!id) return {std::nullopt, "CAN ID 不是 0x 加 8 位十六进制数"};
    frame.id = *id;
    const auto count = whole_number<size_t>((*fields)[3]);
    if (!count || *count > MAX_FD_BYTES) return {std::nullopt, "DLC 不是 0..64 的整数"};
    auto data = recorded_bytes((*fields)[4], *count);
    if (!data) return {std::nullopt, "HEX 数据与 DLC 不符"};
    frame.data = std::move(*data);
    frame.brs = (*fields)[5].find("BRS:1") != std::string::npos;
    return {std::move(frame), {}};
}

}  // namespace

std::string candump_line(const CandumpFrame& frame, std::string_view interface) {
    // Whole microseconds, rounded: the double stands for a stamp that was whole microseconds.
    const long long micros = std::llround(frame.seconds * 1e6);
    const long long usec = ((micros % 1000000) + 1000000) % 1000000;
    const long long sec = (micros - usec) / 1000000;
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "(%010lld.%06lld) ", sec, usec);

    std::string line(stamp);
    line.reserve(line.size() + interface.size() + 12 + 2 * frame.data.size());
    line.append(interface).push_back(' ');
    if (frame.extended)
        append_hex_word(line, frame.id & EXTENDED_ID_MASK, 8);
    else
        append_hex_word(line, frame.id & STANDARD_ID_MASK, 3);
    if (frame.fd) {
        line.append("##");
        append_hex_word(line, frame.brs ? CANFD_BRS : 0, 1);
    } else {
        line.push_back('#');
    }
    line.append(hex_bytes(frame.data, ""));
    return line;
}

std::optional<double> local_stamp_seconds(std::string_view date_time) {
    // Position by position: "2024-03-05 10:20:30.456"
    constexpr std::string_view FORM = "dddd-dd-dd dd:dd:dd.ddd";
    if (date_time.size() != FORM.size()) return std::nullopt;
    for (size_t i = 0; i < FORM.size(); ++i) {
        const bool digit = date_time[i] >= '0' && date_time[i] <= '9';
        if (FORM[i] == 'd' ? !digit : date_time[i] != FORM[i]) return std::nullopt;
    }
    auto field = [&](size_t at, size_t length) {
        return *whole_number<int>(date_time.substr(at, length));
    };
    const QDate date(field(0, 4), field(5, 2), field(8, 2));
    const QTime time(field(11, 2), field(14, 2), field(17, 2), field(20, 3));
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    const QDateTime local(date, time);
    if (!local.isValid()) return std::nullopt;
    return double(local.toMSecsSinceEpoch()) / 1000.0;
}

int convert_frame_csv_to_candump(const QString& csv_path, const QString& log_path) {
    // Converting a file onto itself would destroy the recording while it is still needed.
    const QString source = QFileInfo(csv_path).canonicalFilePath();
    if (!source.isEmpty() && source == QFileInfo(log_path).canonicalFilePath())
        throw FileError("candump日志不能覆盖帧记录本身: " + log_path.toStdString());
    QFile csv(csv_path);
    if (!csv.open(QIODevice::ReadOnly))
        throw FileError("无法读取帧记录 " + csv_path.toStdString() + ": " +
                        csv.errorString().toStdString());
    const QByteArray content = csv.readAll();
    if (csv.error() != QFileDevice::NoError)
        throw FileError("无法读取帧记录 " + csv_path.toStdString() + ": " +
                        csv.errorString().toStdString());
    csv.close();

    std::string_view rest = without_utf8_bom(std::string_view(content.data(), content.size()));
    std::string log;
    int frames = 0;
    bool header_read = false;
    for (size_t number = 1; !rest.empty(); ++number) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!header_read) {
            const auto header = read_csv_row(line);
            if (!header || !std::equal(header->begin(), header->end(), FRAME_CSV_HEADER.begin(),
                                       FRAME_CSV_HEADER.end()))
                throw FileError(row_error(csv_path, number, NOT_A_RECORDING));
            header_read = true;
            continue;
        }
        if (line.empty()) continue;
        const ParsedRow row = parse_frame_row(line);
        if (!row.frame) throw FileError(row_error(csv_path, number, row.problem));
        log += candump_line(*row.frame);
        log.push_back('\n');
        ++frames;
    }
    if (!header_read) throw FileError(row_error(csv_path, 1, NOT_A_RECORDING));

    // Written aside and put in place at the end: a failed write leaves an existing log as it was.
    QSaveFile out(log_path);
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(log.data(), qint64(log.size())) != qint64(log.size()) || !out.commit())
        throw FileError("无法写入candump日志: " + out.errorString().toStdString() + ": " +
                        log_path.toStdString());
    return frames;
}
