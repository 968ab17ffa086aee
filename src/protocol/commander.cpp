// Commander framing and the frame meaning text.
#include "protocol/commander.h"

#include <algorithm>

std::string_view function_name(int function) {
    for (const auto& entry : FUNCTION_NAMES)
        if (entry.code == function) return entry.name;
    return {};
}

uint32_t commander_id(int function, int node_id) {
    return (uint32_t(function) << 8) | (uint32_t(node_id) & 0xFFu);
}

uint32_t can_id(int function, int node) {
    return (uint32_t(function) << 8) | uint32_t(node);
}

Bytes pack_commander(ByteView payload) {
    if (payload.size() > COMMANDER_MAX_PAYLOAD)
        throw ProtocolError("Veltrane payload cannot exceed 63 bytes");
    Bytes out;
    out.reserve(1 + payload.size());
    out.push_back(uint8_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes frame_payload(ByteView payload) {
    if (payload.size() > COMMANDER_MAX_PAYLOAD)
        throw ProtocolError("payload exceeds the CAN_ORVA 63-byte limit");
    const size_t framed = 1 + payload.size();
    const auto* it = std::find_if(FD_LENGTHS.begin(), FD_LENGTHS.end(),
                                  [framed](uint8_t len) { return len >= framed; });
    Bytes out(*it, 0);
    out[0] = uint8_t(payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + 1);
    return out;
}

std::optional<uint8_t> fd_dlc_code(size_t n) {
    for (size_t code = 0; code < CAN_FD_DLC_LENGTHS.size(); ++code)
        if (CAN_FD_DLC_LENGTHS[code] >= n) return uint8_t(code);
    return std::nullopt;
}

std::optional<size_t> fd_padded_length(size_t n) {
    auto code = fd_dlc_code(n);
    if (!code) return std::nullopt;
    return CAN_FD_DLC_LENGTHS[*code];
}

std::optional<CommanderFrame> decode_commander_frame(uint32_t arbitration_id, bool extended,
                                                     ByteView data) {
    if (!extended || data.empty()) return std::nullopt;
    const size_t length = data[0];
    if (length > data.size() - 1) return std::nullopt;
    return CommanderFrame{int(arbitration_id >> 8) - CAN_RESPONSE_OFFSET,
                          int(arbitration_id & 0xFF), data.subspan(1, length)};
}

std::string frame_meaning(uint32_t arbitration_id, ByteView data, bool bitrate_switch) {
    const int code = int(arbitration_id >> 8);
    const bool response = code >= 0x200;
    const std::string_view name = function_name(response ? code - CAN_RESPONSE_OFFSET : code);
    if (name.empty()) return "非 Commander 报文";
    std::string text;
    text.reserve(64);
    text.append(name);
    text.append(response ? "响应" : "请求");
    text.append(" (Node:");
    text.append(std::to_string(arbitration_id & 0xFF));
    text.append(", Payload:");
    text.append(std::to_string(data.empty() ? 0 : data[0]));
    text.append("B, BRS:");
    text.push_back(bitrate_switch ? '1' : '0');
    text.push_back(')');
    return text;
}
