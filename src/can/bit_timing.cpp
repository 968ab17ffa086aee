/*
 * Tries each allowed prescaler and keeps the best split of the bit into time quanta. Candidates
 * that miss the exact bit rate or a segment limit are skipped, and no match gives an empty result.
 */
#include "can/bit_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

std::optional<BitTiming> search_bit_timing(uint32_t clock_hz, uint32_t bitrate,
                                           double target_percent, const BitTimingLimits& l) {
    using Key = std::tuple<double, int64_t, uint32_t, uint32_t, uint32_t>;
    std::optional<Key> best;
    const uint32_t step = l.brp_inc ? l.brp_inc : 1;
    // The 64-bit counter cannot wrap at the largest brp_max, and `step` is at least 1, so the loop
    // ends.
    for (uint64_t brp = l.brp_min; brp <= l.brp_max; brp += step) {
        const uint64_t divisor = uint64_t(bitrate) * brp;
        if (divisor == 0 || clock_hz % divisor != 0) continue;
        const uint64_t n = clock_hz / divisor;
        if (n < uint64_t(l.tseg1_min) + l.tseg2_min + 1 ||
            n > uint64_t(l.tseg1_max) + l.tseg2_max + 1)
            continue;
        // Halves round to even, as the nearest-even rounding of the FPU does.
        double tseg2_real = std::nearbyint(double(n) * (100.0 - target_percent) / 100.0);
        uint64_t tseg2 = uint64_t(std::max(0.0, tseg2_real));
        tseg2 = std::clamp<uint64_t>(tseg2, l.tseg2_min, l.tseg2_max);
        if (tseg2 + 1 > n) continue;
        // One quantum is the sync segment. At 80 MHz, 1 Mbit/s, prescaler 1 and target 87.65, n is
        // 80, tseg2 is 10 and tseg1 is 69, sampling at 87.5%.
        const uint64_t tseg1 = n - 1 - tseg2;
        if (tseg1 < l.tseg1_min || tseg1 > l.tseg1_max) continue;
        const double achieved = double(1 + tseg1) * 100.0 / double(n);
        // Tuples compare from the left: smallest distance first, then, through the minus sign, the
        // most quanta.
        const Key key{std::fabs(achieved - target_percent), -int64_t(n), uint32_t(tseg1),
                      uint32_t(tseg2), uint32_t(brp)};
        if (!best || key < *best) best = key;
    }
    if (!best) return std::nullopt;
    const auto [distance, minus_n, tseg1, tseg2, brp] = *best;
    (void)distance;
    return BitTiming{tseg1 - 1, 1,
                     tseg2,     std::min(tseg2, l.sjw_max),
                     brp,       double(1 + tseg1) * 100.0 / double(-minus_n)};
}

std::string bit_timing_refusal(const std::string& phase_name, uint32_t bitrate) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", bitrate / 1e6);
    return "CANable2无法配置" + phase_name + "相位 " + rate + "Mbit/s。";
}
