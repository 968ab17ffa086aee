// Payloads of calibration from the host: the start request carrying the firmware's
// confirmation word, its one-byte result, and the calibration-status answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/bytes.h"

// The confirmation word this drive family's firmware checks before it starts a calibration
// (a wrong word or length is refused with result 2).
inline constexpr std::string_view CALIBRATION_WORD = "CALI";
inline constexpr size_t CALIBRATION_WORD_SIZE = CALIBRATION_WORD.size();

// Start results.
inline constexpr int CALIBRATION_START_ACCEPTED = 0;
inline constexpr int CALIBRATION_START_REFUSED = 1;
inline constexpr int CALIBRATION_START_BAD_WORD = 2;
inline constexpr int CALIBRATION_START_NOT_STANDBY = 3;
inline constexpr int CALIBRATION_START_ENABLE_HELD = 4;
inline constexpr int CALIBRATION_START_FAULT_LATCHED = 5;
inline constexpr int CALIBRATION_START_ENCODER_NOT_READY = 6;
inline constexpr int CALIBRATION_START_FSM_REFUSED = 7;

// Status codes of the status answer.
inline constexpr int CALIBRATION_RUNNING = 1;
inline constexpr int CALIBRATION_FINISHED = 2;
inline constexpr int CALIBRATION_FAILED = 3;
// The quality byte of a finished calibration: a completion marker, not an accuracy score.
inline constexpr int CALIBRATION_QUALITY_COMPLETE = 0x7F;
// The last stage number (error handling); stages 1 to 18 run in order.
inline constexpr int CALIBRATION_STAGE_ERROR = 19;
inline constexpr int CALIBRATION_LAST_WORK_STAGE = 18;

inline constexpr size_t CALIBRATION_STATUS_MIN_SIZE = 2;
inline constexpr size_t CALIBRATION_STATUS_PROBE_SIZE = 8;

struct CalibrationStatus {
    int status = 0;
    int detail = 0;   // failure detail, with status 3
    int stage = 0;    // 0 when the answer is shorter than 3 bytes
    int quality = 0;  // 0 when the answer is shorter than 4 bytes
    bool has_quality = false;
    // Probe current response (mA) and voltage (mV), from 8 bytes.
    std::optional<int16_t> probe_current_ma;
    std::optional<uint16_t> probe_voltage_mv;
};

Bytes pack_calibration_start(std::string_view word);
// The word of a start request, when the payload has exactly the word's length.
std::optional<std::string_view> unpack_calibration_start(ByteView payload);

// 8 bytes when the probe values are present, else 4.
Bytes pack_calibration_status(const CalibrationStatus& status);
// None below 2 bytes.
std::optional<CalibrationStatus> unpack_calibration_status(ByteView payload);
