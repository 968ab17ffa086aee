// Core payloads: motion commands, status and motion replies, identity, parameters,
// node assignment by UID and the data-rate switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/bytes.h"
#include "protocol/status_diagnostics.h"

inline constexpr int PARAM_ATTR_READONLY = 1;
inline constexpr int PARAM_ATTR_WRITABLE = 4;
inline constexpr int PARAM_ATTR_MISSING = 255;

inline constexpr size_t STATUS_BASE_SIZE = 15;
inline constexpr size_t STATUS_EXTENSION_A_MIN_PAYLOAD = 31;
inline constexpr size_t MOTION_RESPONSE_MIN_PAYLOAD = 32;
inline constexpr size_t DEVICE_INFO_SIZE = 27;
inline constexpr size_t PARAM_READ_REPLY_MIN_PAYLOAD = 7;

// CiA 402 status-word patterns derived on the host.
inline constexpr int STATUS_WORD_FAULT = 0x0008;
inline constexpr int STATUS_WORD_OPERATION_ENABLED = 0x0027;
inline constexpr int STATUS_WORD_READY = 0x0021;

// A decoded status or motion reply.
struct StatusRecord {
    int sw = STATUS_WORD_READY;
    double pos = 0.0;                   // rad, output side
    double vel = 0.0;                   // rad/s
    double torq = 0.0;                  // N·m
    std::optional<double> temperature;  // °C; none when the drive reports raw 0
    int mode = 0;
    int err = 0;
    int rec = 0;
    int tec = 0;
    // Extension A
    std::optional<double> motor_encoder_pos;
    std::optional<double> gearbox_encoder_pos;
    std::optional<double> iq_actual;
    std::optional<double> iq_target;
    // Extension B
    std::optional<SpeedDiagnostics> speed_diagnostics;
    // Monotonic seconds at decoding, stamped by the receive thread.
    std::optional<double> received_monotonic;
};

Bytes pack_motion_command(int function, bool enabled, double target, double profile_velocity = 1.0,
                          double accel = 1.0, double decel = 1.0, double torque_speed_limit = 2.0);

// The 15-byte base part (status reply offsets 0..14).
StatusRecord unpack_status_base(ByteView base);
// Fills the four extension-A floats from `offset`; the caller checks the length.
void add_encoder_extension(StatusRecord& record, ByteView payload, size_t offset);
// Status reply: base part and speed diagnostics; none below 15 bytes. Extension A is the
// receive thread's to add.
std::optional<StatusRecord> unpack_status_payload(ByteView payload);
// Motion reply (result byte, base part, extension A); none below 32 bytes.
std::optional<StatusRecord> unpack_motion_response(ByteView payload);

struct DeviceInfo {
    std::string version;  // "v1.2.3" or "v1.2.3 build 5"
    bool in_bootloader = false;
    std::string uid;  // 24 upper-case hex digits
    int node = 0;
    uint32_t version_raw = 0;
    uint32_t bootloader_version_raw = 0;  // meaningful in a bootloader's reply
};

std::string format_version(uint32_t packed);
std::optional<DeviceInfo> unpack_device_info(ByteView payload);

struct ParamReply {
    int number = 0;
    double value = 0.0;
    int attribute = PARAM_ATTR_MISSING;
};

Bytes param_read_payload(int number);
Bytes param_write_payload(int number, double value);
std::optional<ParamReply> unpack_param_reply(ByteView payload);

// 12 UID bytes from the 24-hex-digit text, then the new node. Throws ProtocolError on a bad UID.
Bytes assign_uid_payload(const std::string& uid_text, int new_node);
// 0 keeps a 1 Mbit/s data phase, 1 selects 5 Mbit/s.
Bytes data_rate_payload(bool five_mbit);

// The result a window takes from a short reply: its last byte, 255 for an empty payload.
int last_byte_result(ByteView payload);
