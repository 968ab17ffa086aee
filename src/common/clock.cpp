#include "common/clock.h"

#include <cmath>
#include <cstdio>
#include <ctime>

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// Milliseconds since the epoch, cut towards zero, as local date and time.
LocalStamp local_stamp_ms(long long ms_total) {
    // Floor division keeps times before the epoch cut, not rounded, like times after it.
    const auto ms = ((ms_total % 1000) + 1000) % 1000;
    const time_t seconds = time_t((ms_total - ms) / 1000);

    // Breaking down the time is the costly part; frames arrive many times per second.
    thread_local time_t cached_seconds = -1;
    thread_local char cached[20];
    if (seconds != cached_seconds) {
        std::tm tm{};
        localtime_r(&seconds, &tm);
        std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &tm);
        cached_seconds = seconds;
    }
    char millis[5];
    std::snprintf(millis, sizeof millis, ".%03d", int(ms));
    LocalStamp stamp;
    stamp.date_time.reserve(23);
    stamp.date_time.append(cached, 19).append(millis);
    stamp.time_of_day = stamp.date_time.substr(11);
    return stamp;
}

}  // namespace

LocalStamp local_stamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    return local_stamp_ms(duration_cast<milliseconds>(when.time_since_epoch()).count());
}

LocalStamp local_stamp_at(double seconds_since_epoch) {
    // Counted here rather than in a time point, whose nanoseconds end in 2262. Only years of
    // four digits make a stamp of the form; beyond them the epoch is shown instead.
    const bool representable = std::isfinite(seconds_since_epoch) &&
                               seconds_since_epoch > -3.0e10 && seconds_since_epoch < 2.5e11;
    const long long micros = representable ? std::llround(seconds_since_epoch * 1e6) : 0;
    return local_stamp_ms(micros / 1000);
}
