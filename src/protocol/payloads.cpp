// Codecs of the core payloads; every multi-byte field is little-endian.
#include "protocol/payloads.h"

#include <cctype>

#include "protocol/commander.h"

Bytes pack_motion_command(int function, bool enabled, double target, double profile_velocity,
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
    return pack_commander(p);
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

std::optional<StatusRecord> unpack_motion_response(ByteView payload) {
    if (payload.size() < MOTION_RESPONSE_MIN_PAYLOAD) return std::nullopt;
    StatusRecord r = unpack_status_base(payload.subspan(1, STATUS_BASE_SIZE));
    add_encoder_extension(r, payload, 16);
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
    static constexpr char HEX[] = "0123456789ABCDEF";
    DeviceInfo info;
    info.version_raw = le::u32(payload, 0);
    info.bootloader_version_raw = le::u32(payload, 4);
    info.version = format_version(info.version_raw);
    info.in_bootloader = payload[12] != 0;
    info.uid.reserve(24);
    for (size_t i = 14; i < 26; ++i) {
        info.uid.push_back(HEX[payload[i] >> 4]);
        info.uid.push_back(HEX[payload[i] & 0xF]);
    }
    info.node = payload[26];
    return info;
}

Bytes param_read_payload(int number) {
    Bytes p;
    le::put_u16(p, uint16_t(number));
    return p;
}

Bytes param_write_payload(int number, double value) {
    Bytes p;
    le::put_u16(p, uint16_t(number));
    le::put_f32(p, float(value));
    return p;
}

std::optional<ParamReply> unpack_param_reply(ByteView payload) {
    if (payload.size() < PARAM_READ_REPLY_MIN_PAYLOAD) return std::nullopt;
    return ParamReply{le::u16(payload, 0), double(le::f32(payload, 2)), payload[6]};
}

Bytes assign_uid_payload(const std::string& uid_text, int new_node) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = char(std::toupper(static_cast<unsigned char>(c)));
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (uid_text.size() != 24) throw ProtocolError("UID必须是24位十六进制数字: " + uid_text);
    Bytes p;
    p.reserve(13);
    for (size_t i = 0; i < 24; i += 2) {
        const int hi = nibble(uid_text[i]), lo = nibble(uid_text[i + 1]);
        if (hi < 0 || lo < 0) throw ProtocolError("UID必须是24位十六进制数字: " + uid_text);
        p.push_back(uint8_t(hi << 4 | lo));
    }
    p.push_back(uint8_t(new_node));
    return p;
}

Bytes data_rate_payload(bool five_mbit) {
    return Bytes{uint8_t(five_mbit ? 1 : 0)};
}

int last_byte_result(ByteView payload) {
    return payload.empty() ? 255 : payload.back();
}
