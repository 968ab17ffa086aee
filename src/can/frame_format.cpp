/*
 * Writes CAN frames as rows of a CSV recording and reads such rows back. append_frame_csv_row
 * builds the six columns with the formatting helpers; parse_frame_row takes them apart again,
 * checks each of the first five strictly and stops at the first that does not fit. The two sides
 * mirror each other, so changing a column's form in one needs the same change in the other. The
 * only state kept between calls is a per-thread cache of the minute last converted.
 */
#include "can/frame_format.h"

#include <QDateTime>
#include <algorithm>

#include "common/clock.h"
#include "common/csv.h"
#include "common/hex_text.h"
#include "protocol/commander.h"

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// "0x" and eight hex digits, as the recording writes an identifier.
std::optional<uint32_t> recorded_id(std::string_view text) {
    if (text.size() != 10 || !text.starts_with("0x")) return std::nullopt;
    const std::string_view digits = text.substr(2);
    for (char c : digits)
        if (!is_hex_digit(c)) return std::nullopt;
    // Eight hex digits fit 32 bits, so the test that matters is the 29-bit one: "0x1FFFFFFF"
    // passes, "0x20000000" does not.
    const auto id = whole_number<uint32_t>(digits, 16);
    if (!id || *id > EXTENDED_ID_MASK) return std::nullopt;
    return id;
}

// Bytes as two hex digits each, separated by single spaces; exactly `count` of them.
std::optional<Bytes> recorded_bytes(std::string_view text, size_t count) {
    // Zero is handled apart because 3 * count - 1 below would wrap around in size_t.
    if (count == 0) {
        if (!text.empty()) return std::nullopt;
        return Bytes{};
    }
    // Two digits per byte and a space between neighbours: 3 bytes take 8 characters, as in "01 A2
    // FF". The exact length also keeps text[at + 1] in range.
    if (text.size() != 3 * count - 1) return std::nullopt;
    Bytes bytes;
    bytes.reserve(count);
    for (size_t at = 0; at < text.size(); at += 3) {
        if (at > 0 && text[at - 1] != ' ') return std::nullopt;
        if (!is_hex_digit(text[at]) || !is_hex_digit(text[at + 1])) return std::nullopt;
        // Two checked hex digits are at most 0xFF, so the optional is never empty here.
        bytes.push_back(*whole_number<uint8_t>(text.substr(at, 2), 16));
    }
    return bytes;
}

// Returns nullopt so that a caller can store the reason and give up in one statement. Only a view
// is stored, so `what` must outlive the call, as string literals do.
std::nullopt_t refuse(std::string_view* problem, std::string_view what) {
    if (problem) *problem = what;
    return std::nullopt;
}

}  // namespace

bool is_fd_length(size_t length) {
    return std::find(CAN_FD_DLC_LENGTHS.begin(), CAN_FD_DLC_LENGTHS.end(), length) !=
           CAN_FD_DLC_LENGTHS.end();
}

std::string frame_csv_header() {
    std::string header(UTF8_BOM);
    append_csv_row(header, {FRAME_CSV_HEADER[0], FRAME_CSV_HEADER[1], FRAME_CSV_HEADER[2],
                            FRAME_CSV_HEADER[3], FRAME_CSV_HEADER[4], FRAME_CSV_HEADER[5]});
    return header;
}

void append_frame_csv_row(std::string& out, const CanMessage& m) {
    // The order must stay that of FRAME_CSV_HEADER, since parse_frame_row picks columns by index.
    append_csv_row(
        out, {local_stamp_at(m.timestamp).date_time, m.is_rx ? "RX" : "TX",
              format_can_id(m.arbitration_id), std::to_string(m.data.size()), format_hex(m.data),
              frame_meaning(m.arbitration_id, m.data, m.bitrate_switch)});
}

std::string format_can_id(uint32_t arbitration_id) {
    return "0x" + hex_word(arbitration_id, 8);
}

std::string format_hex(ByteView data) {
    return hex_bytes(data);
}

std::optional<double> local_stamp_seconds(std::string_view date_time) {
    // Position by position: "2024-03-05 10:20:30.456"
    constexpr std::string_view FORM = "dddd-dd-dd dd:dd:dd.ddd";
    if (date_time.size() != FORM.size()) return std::nullopt;
    for (size_t i = 0; i < FORM.size(); ++i) {
        const bool digit = date_time[i] >= '0' && date_time[i] <= '9';
        if (FORM[i] == 'd' ? !digit : date_time[i] != FORM[i]) return std::nullopt;
    }
    // Dereferences unchecked: the form test above has left only digits at these positions.
    auto field = [&](size_t at, size_t length) {
        return *whole_number<int>(date_time.substr(at, length));
    };
    const int second = field(17, 2), millisecond = field(20, 3);
    // Checked by hand because the QTime below is built from hour and minute alone.
    if (second > 59) return std::nullopt;

    // Converting a local time is the costly part, and a recording holds thousands of rows a
    // minute: the start of the minute last converted is kept, as the offset from UTC changes
    // only at whole minutes.
    constexpr size_t MINUTE = 16;  // "2024-03-05 10:20"
    thread_local std::array<char, MINUTE> cached_minute{};
    thread_local std::optional<qint64> cached_minute_ms;
    const std::string_view minute = date_time.substr(0, MINUTE);
    // The optional covers a thread's first call, when no minute has been stored yet.
    if (!cached_minute_ms || minute != std::string_view(cached_minute.data(), MINUTE)) {
        const QDate date(field(0, 4), field(5, 2), field(8, 2));
        const QTime time(field(11, 2), field(14, 2));
        if (!date.isValid() || !time.isValid()) return std::nullopt;
        const QDateTime local(date, time);
        if (!local.isValid()) return std::nullopt;
        // Stored only after every check, so a refused row leaves the previous minute and its value
        // matching.
        std::copy(minute.begin(), minute.end(), cached_minute.begin());
        cached_minute_ms = local.toMSecsSinceEpoch();
    }
    // With ":30.456" this adds 30456 ms to the start of the minute.
    return double(*cached_minute_ms + second * 1000 + millisecond) / 1000.0;
}

std::optional<FrameCsvRow> parse_frame_row(std::string_view line, std::string_view* problem) {
    const auto fields = read_csv_row(line);
    if (!fields) return refuse(problem, "引号格式错误");
    if (fields->size() != FRAME_CSV_HEADER.size()) return refuse(problem, "列数不是 6");
    const std::string& direction = (*fields)[1];
    if (direction != "RX" && direction != "TX") return refuse(problem, "方向不是 RX 或 TX");
    FrameCsvRow row;
    row.tx = direction == "TX";
    const auto seconds = local_stamp_seconds((*fields)[0]);
    if (!seconds) return refuse(problem, "时间不是 YYYY-mm-dd HH:MM:SS.mmm");
    // A well-formed stamp can still fail: midnight of 1970-01-01 in a zone ahead of UTC lies
    // before the epoch.
    if (!is_recorded_time(*seconds)) return refuse(problem, "时间不在 1970 至 2286 年之间");
    row.seconds = *seconds;
    const auto id = recorded_id((*fields)[2]);
    if (!id) return refuse(problem, "CAN ID 不是 0x 加 8 位十六进制数");
    row.arbitration_id = *id;
    const auto count = whole_number<size_t>((*fields)[3]);
    // The upper bound also keeps the length arithmetic in recorded_bytes small.
    if (!count || *count > MAX_FD_BYTES) return refuse(problem, "DLC 不是 0..64 的整数");
    auto data = recorded_bytes((*fields)[4], *count);
    if (!data) return refuse(problem, "HEX 数据与 DLC 不符");
    row.data = std::move(*data);
    // The switch has no column of its own, so the wording of the meaning text is part of the
    // format.
    row.bitrate_switch = (*fields)[5].find("BRS:1") != std::string::npos;
    return row;
}
