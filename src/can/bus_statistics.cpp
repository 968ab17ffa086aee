#include "can/bus_statistics.h"

#include "protocol/commander.h"

FrameBits frame_bits(size_t length, bool extended, bool fd, bool brs) {
    // SOF, base ID, then SRR + IDE + 18 extension bits for an extended identifier.
    const int identifier = 1 + 11 + (extended ? 20 : 0);
    // ACK slot and delimiter, end of frame, intermission.
    constexpr int end = 1 + 1 + 7 + 3;
    if (!fd) {
        // RTR (+ IDE, r0 for a base ID; r1, r0 for an extended one), DLC, data, CRC and delimiter.
        const int control = extended ? 1 + 2 + 4 : 1 + 1 + 1 + 4;
        const int bits = identifier + control + 8 * int(length) + 15 + 1 + end;
        return {bits, 0};
    }
    const size_t padded = fd_padded_length(length).value_or(64);
    // RRS (+ IDE for a base ID), FDF, res, BRS: the last bits at the nominal rate.
    const int arbitration = identifier + (extended ? 1 : 2) + 3;
    // ESI, DLC, data, stuff count, CRC (17 bits up to 16 bytes, else 21) and its delimiter.
    const int data_phase = 1 + 4 + 8 * int(padded) + 4 + (padded <= 16 ? 17 : 21) + 1;
    if (!brs) return {arbitration + data_phase + end, 0};
    return {arbitration + end, data_phase};
}

BusRates bus_rates(const BusCounts& before, const BusCounts& after, double seconds,
                   int nominal_bitrate, int data_bitrate) {
    BusRates rates;
    if (seconds <= 0) return rates;
    rates.rx_per_second = double(after.rx - before.rx) / seconds;
    rates.tx_per_second = double(after.tx - before.tx) / seconds;
    double busy = 0.0;
    if (nominal_bitrate > 0)
        busy += double(after.nominal_bits - before.nominal_bits) / nominal_bitrate;
    if (data_bitrate > 0) busy += double(after.data_bits - before.data_bits) / data_bitrate;
    rates.load_percent = 100.0 * busy / seconds;
    return rates;
}
