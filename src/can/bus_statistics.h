// Bus statistics of the frame monitor: frames per second in each direction and the bus load
// from the bits each frame takes at the nominal and data rates.
#pragma once

#include <cstddef>
#include <cstdint>

// Bits of one frame on the wire, stuff bits left out: those of the arbitration and end phases
// (always at the nominal rate) and those of the data phase (at the data rate when the frame
// switches its bit rate, else also at the nominal rate).
struct FrameBits {
    int nominal = 0;
    int data = 0;
};
FrameBits frame_bits(size_t length, bool extended, bool fd, bool brs);

// Running totals of the open connection, counted while the monitor shows frames.
struct BusCounts {
    uint64_t rx = 0;
    uint64_t tx = 0;
    uint64_t errors = 0;
    uint64_t nominal_bits = 0;  // bits sent at the nominal rate
    uint64_t data_bits = 0;     // bits sent at the data rate
};

struct BusRates {
    double rx_per_second = 0.0;
    double tx_per_second = 0.0;
    double load_percent = 0.0;  // share of the interval the bus was busy
};

// Rates between two readings `seconds` apart; zero when no time has passed.
BusRates bus_rates(const BusCounts& before, const BusCounts& after, double seconds,
                   int nominal_bitrate, int data_bitrate);
