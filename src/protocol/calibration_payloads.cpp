// Codecs of calibration start and status; multi-byte fields are little-endian.
#include "protocol/calibration_payloads.h"

Bytes pack_calibration_start(std::string_view word) {
    return Bytes(word.begin(), word.end());
}

std::optional<std::string_view> unpack_calibration_start(ByteView payload) {
    if (payload.size() != CALIBRATION_WORD_SIZE) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size());
}

Bytes pack_calibration_status(const CalibrationStatus& s) {
    Bytes p{uint8_t(s.status), uint8_t(s.detail), uint8_t(s.stage), uint8_t(s.quality)};
    if (s.probe_current_ma && s.probe_voltage_mv) {
        le::put_u16(p, uint16_t(*s.probe_current_ma));
        le::put_u16(p, *s.probe_voltage_mv);
    }
    return p;
}

std::optional<CalibrationStatus> unpack_calibration_status(ByteView p) {
    if (p.size() < CALIBRATION_STATUS_MIN_SIZE) return std::nullopt;
    CalibrationStatus s;
    s.status = p[0];
    s.detail = p[1];
    if (p.size() >= 3) s.stage = p[2];
    if (p.size() >= 4) {
        s.quality = p[3];
        s.has_quality = true;
    }
    if (p.size() >= CALIBRATION_STATUS_PROBE_SIZE) {
        s.probe_current_ma = le::i16(p, 4);
        s.probe_voltage_mv = le::u16(p, 6);
    }
    return s;
}
