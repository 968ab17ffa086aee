#include "recording/candump.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "can/frame_format.h"
#include "can/replay_bus.h"
#include "common/csv.h"
#include "common/errors.h"
#include "common/hex_text.h"

namespace {

constexpr uint32_t STANDARD_ID_MASK = 0x7FF;
constexpr uint8_t CANFD_BRS = 0x01;
constexpr uint8_t CANFD_ESI = 0x02;
constexpr std::string_view NOT_A_RECORDING = "不是CAN帧记录的表头";

std::string row_error(const QString& path, size_t line, std::string_view what) {
    return path.toStdString() + " 第 " + std::to_string(line) + " 行: " + std::string(what);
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
        append_hex_word(line, (frame.brs ? CANFD_BRS : 0) | (frame.esi ? CANFD_ESI : 0), 1);
    } else {
        line.push_back('#');
    }
    line.append(hex_bytes(frame.data, ""));
    if (frame.fd) {
        // Zeros up to the length the frame has on the bus, as the adapter pads it.
        size_t length = frame.data.size();
        while (length < MAX_FD_BYTES && !is_fd_length(length)) ++length;
        line.append(2 * (length - frame.data.size()), '0');
    }
    return line;
}

namespace {

// Converting a file onto itself would destroy the recording while it is still needed.
void refuse_same_file(const QString& source_path, const QString& target_path) {
    const QString source = QFileInfo(source_path).canonicalFilePath();
    if (!source.isEmpty() && source == QFileInfo(target_path).canonicalFilePath())
        throw FileError("转换结果不能覆盖记录本身: " + target_path.toStdString());
}

}  // namespace

int convert_frame_csv_to_candump(const QString& csv_path, const QString& log_path) {
    refuse_same_file(csv_path, log_path);
    QFile csv(csv_path);
    auto read_error = [&] {
        return FileError("无法读取帧记录 " + csv_path.toStdString() + ": " +
                         csv.errorString().toStdString());
    };
    if (!csv.open(QIODevice::ReadOnly)) throw read_error();
    // Written aside and put in place at the end: a failed write or a malformed row leaves an
    // existing log as it was, and a new one is not created.
    QSaveFile out(log_path);
    auto write_error = [&] {
        return FileError("无法写入candump日志: " + out.errorString().toStdString() + ": " +
                         log_path.toStdString());
    };
    if (!out.open(QIODevice::WriteOnly)) throw write_error();
    std::string block;
    auto write_block = [&] {
        if (out.write(block.data(), qint64(block.size())) != qint64(block.size()))
            throw write_error();
        block.clear();
    };

    // A frame row is a few hundred bytes; a longer line is no row of a frame recording. Room
    // for the longest line, its '\n', and the terminating zero readLine adds.
    std::vector<char> buffer(MAX_RECORDING_LINE_BYTES + 2);
    int frames = 0;
    bool header_read = false;
    for (size_t number = 1; !csv.atEnd(); ++number) {
        const qint64 length = csv.readLine(buffer.data(), qint64(buffer.size()));
        if (length < 0) throw read_error();
        std::string_view line(buffer.data(), size_t(length));
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.size() > MAX_RECORDING_LINE_BYTES)
            throw FileError(row_error(csv_path, number, "行过长"));
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!header_read) {
            const auto header = read_csv_row(without_utf8_bom(line));
            if (!header || !std::equal(header->begin(), header->end(), FRAME_CSV_HEADER.begin(),
                                       FRAME_CSV_HEADER.end()))
                throw FileError(row_error(csv_path, number, NOT_A_RECORDING));
            header_read = true;
            continue;
        }
        if (line.empty()) continue;
        std::string_view problem;
        const auto row = parse_frame_row(line, &problem);
        if (!row) throw FileError(row_error(csv_path, number, problem));
        // Every frame an extended CAN-FD frame: the recording keeps neither.
        block += candump_line(
            {row->seconds, row->arbitration_id, true, true, row->bitrate_switch, row->data});
        block.push_back('\n');
        ++frames;
        if (block.size() >= 64 * 1024) write_block();
    }
    if (!header_read) throw FileError(row_error(csv_path, 1, NOT_A_RECORDING));
    write_block();
    // The last block may still sit in the file's buffer: a full disk shows only when it is
    // flushed, and commit() would put the short file in place all the same.
    if (!out.flush() || !out.commit()) throw write_error();
    return frames;
}

RecordingConversion convert_recording(const QString& in_path, const QString& out_path) {
    refuse_same_file(in_path, out_path);
    ReplayReader reader(in_path);
    const bool csv = out_path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive);
    QSaveFile out(out_path);
    auto fail = [&] {
        return FileError("无法写入转换结果: " + out.errorString().toStdString() + ": " +
                         out_path.toStdString());
    };
    if (!out.open(QIODevice::WriteOnly)) throw fail();
    std::string block = csv ? frame_csv_header() : std::string();
    auto write_block = [&] {
        if (out.write(block.data(), qint64(block.size())) != qint64(block.size())) throw fail();
        block.clear();
    };
    RecordingConversion result;
    while (const auto frame = reader.next()) {
        const CanMessage& m = *frame;
        if (csv) {
            append_frame_csv_row(block, m);
        } else {
            block += candump_line({m.timestamp, m.arbitration_id, m.is_extended_id, m.is_fd,
                                   m.bitrate_switch, m.data, m.error_state_indicator});
            block.push_back('\n');
        }
        ++result.frames;
        if (block.size() >= 64 * 1024) write_block();
    }
    write_block();
    if (!out.flush() || !out.commit()) throw fail();  // see convert_frame_csv_to_candump
    result.skipped = reader.skipped();
    return result;
}
