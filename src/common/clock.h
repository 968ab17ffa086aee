// Monotonic time for time-outs and throttles; local wall-clock stamps for shown and recorded
// times (always cut to milliseconds, never rounded).
#pragma once

#include <chrono>
#include <string>

double monotonic_seconds();

struct LocalStamp {
    std::string date_time;    // "YYYY-MM-DD HH:MM:SS.mmm"
    std::string time_of_day;  // "HH:MM:SS.mmm"
};

LocalStamp local_stamp(std::chrono::system_clock::time_point when);
// A time given as seconds since the Unix epoch, taken to the nearest microsecond first, so that a
// stamp read back from its text ("…12.345") gives that text again.
LocalStamp local_stamp_at(double seconds_since_epoch);
inline LocalStamp local_stamp_now() {
    return local_stamp(std::chrono::system_clock::now());
}
