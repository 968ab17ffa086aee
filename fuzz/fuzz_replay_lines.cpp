// Any line of a recording, read as a frame CSV row and as a candump line: a frame or nothing,
// never a crash; a frame holds no more than its kind allows, and written back the way the
// recording and the candump log write it, it reads as the same frame again.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "can/frame_format.h"
#include "can/replay_bus.h"
#include "common/clock.h"
#include "common/csv.h"
#include "recording/candump.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void check_frame(const CanMessage& m) {
    require(m.data.size() <= (m.is_fd ? 64u : 8u));
    require(m.arbitration_id <= (m.is_extended_id ? 0x1FFFFFFFu : 0x7FFu));
    require(!m.is_remote_frame && !m.is_error_frame);
}

// Equal in every field; the times within `tolerance` seconds.
bool same(const CanMessage& x, const CanMessage& y, double tolerance) {
    return std::fabs(x.timestamp - y.timestamp) <= tolerance && x.is_rx == y.is_rx &&
           x.arbitration_id == y.arbitration_id && x.data == y.data &&
           x.is_extended_id == y.is_extended_id && x.is_fd == y.is_fd &&
           x.bitrate_switch == y.bitrate_switch &&
           x.error_state_indicator == y.error_state_indicator;
}

void frame_csv_row(std::string_view line) {
    const auto frame = parse_frame_csv_row(line);
    if (!frame) return;
    check_frame(*frame);
    const CanMessage& m = *frame;
    // The writer stamps the system clock's times: only those it can hold (years 1678 to 2262
    // with nanoseconds) are written back.
    using std::chrono::duration_cast, std::chrono::milliseconds, std::chrono::system_clock;
    const milliseconds ms(std::llround(m.timestamp * 1000.0));
    if (ms <= duration_cast<milliseconds>(system_clock::duration::min()) ||
        ms >= duration_cast<milliseconds>(system_clock::duration::max()))
        return;
    const LocalStamp stamp = local_stamp(system_clock::time_point(ms));
    std::string row;
    append_csv_row(row, {stamp.date_time, m.is_rx ? "RX" : "TX", format_can_id(m.arbitration_id),
                         std::to_string(m.data.size()), format_hex(m.data),
                         m.bitrate_switch ? "BRS:1" : "BRS:0"});
    row.resize(row.size() - 2);  // the CR LF
    const auto again = parse_frame_csv_row(row);
    require(again && same(*frame, *again, 0.0));
}

void candump(std::string_view line) {
    const auto frame = parse_candump_line(line);
    if (!frame) return;
    check_frame(*frame);
    const CanMessage& m = *frame;
    // The direction is what "candump -x" appends.
    std::string written = candump_line({m.timestamp, m.arbitration_id, m.is_extended_id, m.is_fd,
                                        m.bitrate_switch, m.data, m.error_state_indicator});
    written += m.is_rx ? " R" : " T";
    const auto again = parse_candump_line(written);
    require(again.has_value());
    // Whole microseconds held in a double: exact up to 2^33 seconds, a step of 2 us beyond.
    require(same(*frame, *again, 2e-6));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A zone without daylight saving time: every local stamp names one moment.
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    frame_csv_row(line);
    candump(line);
    return 0;
}
