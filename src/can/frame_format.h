// Texts of one logged frame, shared by the frame monitor and the frame CSV recording, and the
// recording's rows read back.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "can/can_message.h"
#include "protocol/bytes.h"

// The 29 bits of an extended identifier, and the most data bytes a CAN-FD frame carries.
inline constexpr uint32_t EXTENDED_ID_MASK = 0x1FFFFFFF;
inline constexpr size_t MAX_FD_BYTES = 64;

// True for a data length a CAN-FD frame has on the bus: 0 to 8, 12, 16, 20, 24, 32, 48, 64.
bool is_fd_length(size_t length);

// The times a recording holds, in seconds since the Unix epoch: from the epoch up to, not
// including, 10^10 s (2286-11-20), the ten digits of seconds of a candump log. The readers of
// both formats take a line with a time outside as unreadable, so what one format holds the
// other can hold too.
inline constexpr double RECORDED_TIME_END_S = 1e10;
inline bool is_recorded_time(double seconds) {
    return seconds >= 0.0 && seconds < RECORDED_TIME_END_S;
}

// A line of a recording (either format) with more bytes than this before its '\n' (a '\r'
// counted) is no frame: a frame row is a few hundred bytes at most. Both readers take it as
// unreadable.
inline constexpr size_t MAX_RECORDING_LINE_BYTES = 64 * 1024;

// The digits of `text` read in `base`; none unless every character is one and the number fits.
template <typename T>
std::optional<T> whole_number(std::string_view text, int base = 10) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

inline constexpr std::array<std::string_view, 6> FRAME_CSV_HEADER = {
    "时间", "方向", "CAN ID", "DLC", "HEX 数据", "协议解析与含义"};

// The beginning of a frame CSV recording: the byte-order mark and the header row.
std::string frame_csv_header();
// A recorded frame as a frame CSV row, CR LF included: its recorded time (the timestamp, seconds
// since the Unix epoch), its direction (TX unless is_rx), identifier, length, data and meaning.
void append_frame_csv_row(std::string& out, const CanMessage& message);

// "0x" and eight upper-case hex digits.
std::string format_can_id(uint32_t arbitration_id);
// Every byte as two upper-case hex digits, separated by single spaces.
std::string format_hex(ByteView data);

// Local "YYYY-mm-dd HH:MM:SS.mmm" (as the frame CSV writes it) to seconds since the epoch;
// none when the text is not in that form.
std::optional<double> local_stamp_seconds(std::string_view date_time);

// One frame row of a frame CSV recording as written. The recording keeps neither the identifier
// type nor the frame kind; what a reader makes of them is its own choice.
struct FrameCsvRow {
    double seconds = 0.0;  // the time column, since the Unix epoch
    bool tx = false;       // "TX"; "RX" otherwise
    uint32_t arbitration_id = 0;
    Bytes data;
    bool bitrate_switch = false;  // the meaning text holds "BRS:1"
};

// One row given without its line end. Hex digits may be of either case; the byte count must be
// the DLC column, as the recording writes it; the time lies within the recorded times
// (is_recorded_time). None when the row is malformed, and then
// `problem`, when given, says what is wrong in a few words.
std::optional<FrameCsvRow> parse_frame_row(std::string_view line,
                                           std::string_view* problem = nullptr);
