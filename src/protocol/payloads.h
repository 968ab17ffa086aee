// Core payloads: motion commands, status and motion replies, identity, parameters,
// node assignment by UID, the data-rate switch and one-byte results. Each has its pack and its
// unpack here; the host and the simulated drive share them.
#pragma once

#include <array>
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
inline constexpr size_t STATUS_FULL_SIZE = SPEED_DIAGNOSTICS_MIN_PAYLOAD;  // base, A and B
inline constexpr size_t MOTION_RESPONSE_MIN_PAYLOAD = 32;
inline constexpr size_t DEVICE_INFO_SIZE = 27;
inline constexpr size_t UID_SIZE = 12;
inline constexpr size_t PARAM_READ_REQUEST_SIZE = 2;
inline constexpr size_t PARAM_READ_REPLY_MIN_PAYLOAD = 7;
inline constexpr size_t PARAM_WRITE_REQUEST_SIZE = 6;
inline constexpr size_t PARAM_WRITE_REPLY_MIN_PAYLOAD = 3;
inline constexpr size_t ASSIGN_UID_REQUEST_SIZE = UID_SIZE + 1;

// CiA 402 status-word patterns derived on the host.
inline constexpr int STATUS_WORD_FAULT = 0x0008;
inline constexpr int STATUS_WORD_OPERATION_ENABLED = 0x0027;
inline constexpr int STATUS_WORD_READY = 0x0021;

using Uid = std::array<uint8_t, UID_SIZE>;

// The UID as 24 upper-case hex digits.
std::string format_uid(const Uid& uid);
// 24 hex digits of either case; none for any other text.
std::optional<Uid> parse_uid(const std::string& text);

// ---- Motion commands and the status they answer with ----

// A decoded status or motion reply. A drive packs the same record from its own values.
struct StatusRecord {
    int sw = STATUS_WORD_READY;         // derived on decoding; not on the wire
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

// The payload of a position, velocity or direct-current command: the enable byte, then the
// function's values when enabled.
Bytes motion_command_payload(int function, bool enabled, double target,
                             double profile_velocity = 1.0, double accel = 1.0, double decel = 1.0,
                             double torque_speed_limit = 2.0);
// The same framed as a request (length byte included).
Bytes pack_motion_command(int function, bool enabled, double target, double profile_velocity = 1.0,
                          double accel = 1.0, double decel = 1.0, double torque_speed_limit = 2.0);

// A motion command as the drive reads it. The values of the function's layout are present only
// when the payload holds the whole layout; a disabled command carries none.
struct MotionCommand {
    bool enabled = false;                      // byte 0 non-zero
    std::optional<double> target;              // rad, rad/s or A
    std::optional<double> profile_velocity;    // position
    std::optional<double> accel;               // position, velocity
    std::optional<double> decel;               // position, velocity
    std::optional<double> torque_speed_limit;  // direct current (and any other function)
    // Every float32 after byte 0 is finite; a drive refuses the command otherwise.
    bool values_finite = true;
};

// The unframed payload of a motion request; none when it is empty.
std::optional<MotionCommand> unpack_motion_command(int function, ByteView payload);

// Status reply of `size` bytes from a record: the base part always, extension A from 31 bytes,
// the speed diagnostics from 63. Values are saturated to their fields; an absent float goes out
// as NaN, an absent temperature as raw 0, and a present one never as raw 0.
Bytes pack_status_reply(const StatusRecord& record, size_t size);
// Motion reply: result byte, base part and extension A (32 bytes).
Bytes pack_motion_response(int result, const StatusRecord& record);

// The 15-byte base part (status reply offsets 0..14).
StatusRecord unpack_status_base(ByteView base);
// Fills the four extension-A floats from `offset`; the caller checks the length.
void add_encoder_extension(StatusRecord& record, ByteView payload, size_t offset);
// Status reply: base part and speed diagnostics; none below 15 bytes. Extension A is the
// receive thread's to add.
std::optional<StatusRecord> unpack_status_payload(ByteView payload);
// Status reply in full: base part, extension A from 31 bytes, speed diagnostics from 63; none
// below 15 bytes.
std::optional<StatusRecord> decode_status_reply(ByteView payload);
// Motion reply (result byte, base part, extension A); none below 32 bytes.
std::optional<StatusRecord> unpack_motion_response(ByteView payload);

// ---- Identity: enumerate, read version, bootloader probe ----

struct DeviceInfo {
    std::string version;  // "v1.2.3" or "v1.2.3 build 5"; derived from version_raw
    bool in_bootloader = false;
    std::string uid;  // 24 upper-case hex digits
    int node = 0;
    uint32_t version_raw = 0;
    uint32_t bootloader_version_raw = 0;  // meaningful in a bootloader's reply
    int kind_raw = 0;  // byte 12 as sent: 0 application, 1 bootloader (others: in_bootloader)
};

std::string format_version(uint32_t packed);
// None below 27 bytes; longer payloads are accepted and the rest ignored.
std::optional<DeviceInfo> unpack_device_info(ByteView payload);
// The 27-byte identity from version_raw, bootloader_version_raw, in_bootloader (as 0 or 1),
// uid and node. Throws ProtocolError when uid is not 24 hex digits.
Bytes pack_device_info(const DeviceInfo& info);

// ---- Parameters ----

struct ParamReply {
    int number = 0;
    double value = 0.0;
    int attribute = PARAM_ATTR_MISSING;
};

struct ParamWrite {
    int number = 0;
    double value = 0.0;
};

struct ParamWriteReply {
    int number = 0;
    int result = 0;
};

// Throws ProtocolError for a number outside 0..0xFFFF.
Bytes param_read_payload(int number);
// The number asked for; none below 2 bytes.
std::optional<int> unpack_param_read_payload(ByteView payload);
Bytes pack_param_reply(const ParamReply& reply);
// Read reply; none below 7 bytes. The host's one decoder of it.
std::optional<ParamReply> unpack_param_reply(ByteView payload);

// Throws ProtocolError for a number outside 0..0xFFFF.
Bytes param_write_payload(int number, double value);
// None below 6 bytes.
std::optional<ParamWrite> unpack_param_write_payload(ByteView payload);
Bytes pack_param_write_reply(const ParamWriteReply& reply);
// None below 3 bytes.
std::optional<ParamWriteReply> unpack_param_write_reply(ByteView payload);

// ---- One-byte results: save, factory reset, clear alarm, encoder zero, enter bootloader,
// assignment by UID, data-rate switch, verify, go ----

Bytes pack_result_reply(int result);
// Byte 0; none for an empty payload.
std::optional<int> unpack_result_reply(ByteView payload);
// The result a window takes from a short reply: its last byte, 255 for an empty payload.
int last_byte_result(ByteView payload);

// ---- Node assignment by UID and the data-rate switch ----

struct NodeAssignment {
    std::string uid;  // 24 upper-case hex digits
    int node = 0;
};

// 12 UID bytes from the 24-hex-digit text, then the new node. Throws ProtocolError on a bad UID.
Bytes assign_uid_payload(const std::string& uid_text, int new_node);
// None below 13 bytes.
std::optional<NodeAssignment> unpack_assign_uid_payload(ByteView payload);

// 0 keeps a 1 Mbit/s data phase, 1 selects 5 Mbit/s.
Bytes data_rate_payload(bool five_mbit);
// True for 5 Mbit/s; none for an empty payload or a byte other than 0 and 1.
std::optional<bool> unpack_data_rate_payload(ByteView payload);
