// Codecs of the core payloads; every multi-byte field is little-endian.
#include "protocol/payloads.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include "common/hex_text.h"
#include "protocol/commander.h"

namespace {

constexpr size_t MOTION_RESULT_SIZE = 1;
constexpr size_t DEVICE_KIND_OFFSET = 12;
constexpr size_t DEVICE_UID_OFFSET = 14;
constexpr size_t DEVICE_NODE_OFFSET = 26;

// Rounded to the nearest integer and clamped to the field's range.
template <class T>
T saturate(double v) {
    const double lo = double(std::numeric_limits<T>::min()),
                 hi = double(std::numeric_limits<T>::max());
    return T(std::clamp(std::round(v), lo, hi));
}

// A parameter number goes out as a 16-bit field; one that does not fit would address another
// parameter, so it is refused rather than cut to its low bits.
uint16_t param_number_field(int number) {
    if (number < 0 || number > 0xFFFF)
        throw ProtocolError("参数编号超出范围 0..0xFFFF: " + std::to_string(number));
    return uint16_t(number);
}

float or_nan(std::optional<double> v) {
    return v ? float(*v) : std::numeric_limits<float>::quiet_NaN();
}

void put_status_base(Bytes& b, const StatusRecord& r) {
    b.push_back(uint8_t(r.mode));
    le::put_u16(b, uint16_t(r.err));
    le::put_u32(b, uint32_t(saturate<int32_t>(r.pos * 1000.0)));
    le::put_u16(b, uint16_t(saturate<int16_t>(r.vel * 100.0)));
    le::put_u16(b, uint16_t(saturate<int16_t>(r.torq * 1000.0)));
    int16_t temperature = 0;
    if (r.temperature) {
        temperature = saturate<int16_t>(*r.temperature * 10.0);
        if (temperature == 0) temperature = 1;  // raw 0 means "no reading"
    }
    le::put_u16(b, uint16_t(temperature));
    b.push_back(uint8_t(r.rec));
    b.push_back(uint8_t(r.tec));
}

void put_encoder_extension(Bytes& b, const StatusRecord& r) {
    le::put_f32(b, or_nan(r.motor_encoder_pos));
    le::put_f32(b, or_nan(r.gearbox_encoder_pos));
    le::put_f32(b, or_nan(r.iq_actual));
    le::put_f32(b, or_nan(r.iq_target));
}

}  // namespace

std::string format_uid(const Uid& uid) {
    return hex_bytes(uid, "");
}

std::optional<Uid> parse_uid(const std::string& text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = char(std::toupper(static_cast<unsigned char>(c)));
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() != 2 * UID_SIZE) return std::nullopt;
    Uid uid{};
    for (size_t i = 0; i < UID_SIZE; ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        uid[i] = uint8_t(hi << 4 | lo);
    }
    return uid;
}

Bytes motion_command_payload(int function, bool enabled, double target, double profile_velocity,
                             double accel, double decel, double torque_speed_limit) {
    Bytes p;
    p.reserve(21);
    p.push_back(enabled ? 1 : 0);
    if (enabled) {
        le::put_f32(p, float(target));
        if (function == CAN_FUNC_POSITION) {
            le::put_f32(p, 0.0f);
            le::put_f32(p, float(profile_velocity));
            le::put_f32(p, float(accel));
            le::put_f32(p, float(decel));
        } else if (function == CAN_FUNC_VELOCITY) {
            le::put_f32(p, float(accel));
            le::put_f32(p, float(decel));
        } else {
            le::put_f32(p, float(torque_speed_limit));
        }
    }
    return p;
}

Bytes pack_motion_command(int function, bool enabled, double target, double profile_velocity,
                          double accel, double decel, double torque_speed_limit) {
    return pack_commander(motion_command_payload(function, enabled, target, profile_velocity, accel,
                                                 decel, torque_speed_limit));
}

std::optional<MotionCommand> unpack_motion_command(int function, ByteView payload) {
    if (payload.empty()) return std::nullopt;
    MotionCommand c;
    c.enabled = payload[0] != 0;
    for (size_t at = 1; at + 4 <= payload.size(); at += 4)
        if (!std::isfinite(le::f32(payload, at))) c.values_finite = false;
    if (!c.enabled) return c;
    auto f = [&](size_t at) { return double(le::f32(payload, at)); };
    if (function == CAN_FUNC_POSITION) {
        if (payload.size() < 21) return c;
        c.target = f(1);  // the float at 5 is always 0.0
        c.profile_velocity = f(9);
        c.accel = f(13);
        c.decel = f(17);
    } else if (function == CAN_FUNC_VELOCITY) {
        if (payload.size() < 13) return c;
        c.target = f(1);
        c.accel = f(5);
        c.decel = f(9);
    } else {
        if (payload.size() < 9) return c;
        c.target = f(1);
        c.torque_speed_limit = f(5);
    }
    return c;
}

Bytes pack_status_reply(const StatusRecord& record, size_t size) {
    Bytes b;
    b.reserve(STATUS_FULL_SIZE);
    put_status_base(b, record);
    if (size >= STATUS_EXTENSION_A_MIN_PAYLOAD) put_encoder_extension(b, record);
    if (size >= STATUS_FULL_SIZE) {
        const SpeedDiagnostics none{};
        const SpeedDiagnostics& d = record.speed_diagnostics ? *record.speed_diagnostics : none;
        for (const auto& field : SPEED_DIAGNOSTIC_FIELDS) le::put_f32(b, or_nan(d.*field.member));
    }
    return b;
}

Bytes pack_motion_response(int result, const StatusRecord& record) {
    Bytes b{uint8_t(result)};
    b.reserve(MOTION_RESPONSE_MIN_PAYLOAD);
    put_status_base(b, record);
    put_encoder_extension(b, record);
    return b;
}

StatusRecord unpack_status_base(ByteView b) {
    StatusRecord r;
    r.mode = b[0];
    r.err = le::u16(b, 1);
    r.pos = le::i32(b, 3) / 1000.0;
    r.vel = le::i16(b, 7) / 100.0;
    r.torq = le::i16(b, 9) / 1000.0;
    const int16_t temperature = le::i16(b, 11);
    if (temperature != 0) r.temperature = temperature / 10.0;
    r.rec = b[13];
    r.tec = b[14];
    r.sw = r.err != 0    ? STATUS_WORD_FAULT
           : r.mode != 0 ? STATUS_WORD_OPERATION_ENABLED
                         : STATUS_WORD_READY;
    return r;
}

void add_encoder_extension(StatusRecord& record, ByteView payload, size_t offset) {
    record.motor_encoder_pos = le::f32(payload, offset);
    record.gearbox_encoder_pos = le::f32(payload, offset + 4);
    record.iq_actual = le::f32(payload, offset + 8);
    record.iq_target = le::f32(payload, offset + 12);
}

std::optional<StatusRecord> unpack_status_payload(ByteView payload) {
    if (payload.size() < STATUS_BASE_SIZE) return std::nullopt;
    StatusRecord r = unpack_status_base(payload.first(STATUS_BASE_SIZE));
    r.speed_diagnostics = unpack_speed_diagnostics(payload);
    return r;
}

std::optional<StatusRecord> decode_status_reply(ByteView payload) {
    auto r = unpack_status_payload(payload);
    if (r && payload.size() >= STATUS_EXTENSION_A_MIN_PAYLOAD)
        add_encoder_extension(*r, payload, STATUS_BASE_SIZE);
    return r;
}

std::optional<StatusRecord> unpack_motion_response(ByteView payload) {
    if (payload.size() < MOTION_RESPONSE_MIN_PAYLOAD) return std::nullopt;
    StatusRecord r = unpack_status_base(payload.subspan(MOTION_RESULT_SIZE, STATUS_BASE_SIZE));
    add_encoder_extension(r, payload, MOTION_RESULT_SIZE + STATUS_BASE_SIZE);
    return r;
}

std::string format_version(uint32_t packed) {
    std::string text = "v" + std::to_string((packed >> 24) & 0xFF) + "." +
                       std::to_string((packed >> 16) & 0xFF) + "." +
                       std::to_string((packed >> 8) & 0xFF);
    if (packed & 0xFF) text += " build " + std::to_string(packed & 0xFF);
    return text;
}

std::optional<DeviceInfo> unpack_device_info(ByteView payload) {
    if (payload.size() < DEVICE_INFO_SIZE) return std::nullopt;
    DeviceInfo info;
    info.version_raw = le::u32(payload, 0);
    info.bootloader_version_raw = le::u32(payload, 4);
    info.version = format_version(info.version_raw);
    info.kind_raw = payload[DEVICE_KIND_OFFSET];
    info.in_bootloader = info.kind_raw != 0;
    Uid uid;
    std::copy_n(payload.begin() + DEVICE_UID_OFFSET, UID_SIZE, uid.begin());
    info.uid = format_uid(uid);
    info.node = payload[DEVICE_NODE_OFFSET];
    return info;
}

Bytes pack_device_info(const DeviceInfo& info) {
    const auto uid = parse_uid(info.uid);
    if (!uid) throw ProtocolError("UID必须是24位十六进制数字: " + info.uid);
    Bytes b;
    b.reserve(DEVICE_INFO_SIZE);
    le::put_u32(b, info.version_raw);
    le::put_u32(b, info.bootloader_version_raw);
    le::put_u32(b, 0);
    b.push_back(info.in_bootloader ? 1 : 0);
    b.push_back(0);
    b.insert(b.end(), uid->begin(), uid->end());
    b.push_back(uint8_t(info.node));
    return b;
}

Bytes param_read_payload(int number) {
    Bytes p;
    le::put_u16(p, param_number_field(number));
    return p;
}

std::optional<int> unpack_param_read_payload(ByteView payload) {
    if (payload.size() < PARAM_READ_REQUEST_SIZE) return std::nullopt;
    return le::u16(payload, 0);
}

Bytes pack_param_reply(const ParamReply& reply) {
    Bytes p;
    p.reserve(PARAM_READ_REPLY_MIN_PAYLOAD);
    le::put_u16(p, uint16_t(reply.number));
    le::put_f32(p, float(reply.value));
    p.push_back(uint8_t(reply.attribute));
    return p;
}

std::optional<ParamReply> unpack_param_reply(ByteView payload) {
    if (payload.size() < PARAM_READ_REPLY_MIN_PAYLOAD) return std::nullopt;
    return ParamReply{le::u16(payload, 0), double(le::f32(payload, 2)), payload[6]};
}

Bytes param_write_payload(int number, double value) {
    Bytes p;
    le::put_u16(p, param_number_field(number));
    le::put_f32(p, float(value));
    return p;
}

std::optional<ParamWrite> unpack_param_write_payload(ByteView payload) {
    if (payload.size() < PARAM_WRITE_REQUEST_SIZE) return std::nullopt;
    return ParamWrite{le::u16(payload, 0), double(le::f32(payload, 2))};
}

Bytes pack_param_write_reply(const ParamWriteReply& reply) {
    Bytes p;
    le::put_u16(p, uint16_t(reply.number));
    p.push_back(uint8_t(reply.result));
    return p;
}

std::optional<ParamWriteReply> unpack_param_write_reply(ByteView payload) {
    if (payload.size() < PARAM_WRITE_REPLY_MIN_PAYLOAD) return std::nullopt;
    return ParamWriteReply{le::u16(payload, 0), payload[2]};
}

Bytes pack_result_reply(int result) {
    return Bytes{uint8_t(result)};
}

std::optional<int> unpack_result_reply(ByteView payload) {
    if (payload.empty()) return std::nullopt;
    return payload[0];
}

int last_byte_result(ByteView payload) {
    return payload.empty() ? 255 : payload.back();
}

Bytes assign_uid_payload(const std::string& uid_text, int new_node) {
    const auto uid = parse_uid(uid_text);
    if (!uid) throw ProtocolError("UID必须是24位十六进制数字: " + uid_text);
    Bytes p(uid->begin(), uid->end());
    p.push_back(uint8_t(new_node));
    return p;
}

std::optional<NodeAssignment> unpack_assign_uid_payload(ByteView payload) {
    if (payload.size() < ASSIGN_UID_REQUEST_SIZE) return std::nullopt;
    Uid uid;
    std::copy_n(payload.begin(), UID_SIZE, uid.begin());
    return NodeAssignment{format_uid(uid), payload[UID_SIZE]};
}

Bytes data_rate_payload(bool five_mbit) {
    return Bytes{uint8_t(five_mbit ? 1 : 0)};
}

std::optional<bool> unpack_data_rate_payload(ByteView payload) {
    if (payload.empty() || payload[0] > 1) return std::nullopt;
    return payload[0] == 1;
}
