// The Commander frame: identifier layout, length-prefixed framing, function codes and the
// one-line meaning text shown for every frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/bytes.h"

// Raised for a payload that cannot be framed; the text is shown to the operator unchanged.
class ProtocolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr int CAN_NODE_BROADCAST = 255;
inline constexpr int CAN_RESPONSE_OFFSET = 0x100;
inline constexpr size_t COMMANDER_MAX_PAYLOAD = 63;

inline constexpr int CAN_FUNC_SET_NODE_ID = 0x100;
inline constexpr int CAN_FUNC_POSITION = 0x110;
inline constexpr int CAN_FUNC_VELOCITY = 0x111;
inline constexpr int CAN_FUNC_TORQUE = 0x112;
inline constexpr int CAN_FUNC_ENCODER_ZERO = 0x113;
inline constexpr int CAN_FUNC_CURRENT = 0x114;
inline constexpr int CAN_FUNC_STATUS = 0x120;
inline constexpr int CAN_FUNC_CLEAR_ALARM = 0x121;
inline constexpr int CAN_FUNC_START_CALIBRATION = 0x122;
inline constexpr int CAN_FUNC_CALIBRATION_STATUS = 0x123;
inline constexpr int CAN_FUNC_DIAG_TRACE = 0x125;
inline constexpr int CAN_FUNC_READ_PARAM = 0x1A0;
inline constexpr int CAN_FUNC_WRITE_PARAM = 0x1A1;
inline constexpr int CAN_FUNC_SAVE_PARAM = 0x1A2;
inline constexpr int CAN_FUNC_FACTORY_RESET = 0x1A3;
inline constexpr int CAN_FUNC_BCT_SNAPSHOT = 0x1A5;
inline constexpr int CAN_FUNC_READ_VERSION = 0x1E0;
inline constexpr int CAN_FUNC_ASSIGN_UID = 0x1E2;
inline constexpr int CAN_FUNC_DATA_BITRATE = 0x1E4;
inline constexpr int CAN_FUNC_ENUMERATE = 0x1F0;

// Names the bootloader and parameter clients use for the same codes.
inline constexpr int FC_READ_PARAM = CAN_FUNC_READ_PARAM;
inline constexpr int FC_WRITE_PARAM = CAN_FUNC_WRITE_PARAM;
inline constexpr int FC_SAVE_PARAM = CAN_FUNC_SAVE_PARAM;
inline constexpr int FC_FACTORY_RESET = CAN_FUNC_FACTORY_RESET;
inline constexpr int FC_DEBUG_COMMAND = 0x1A4;
inline constexpr int FC_READ_VERSION = CAN_FUNC_READ_VERSION;
inline constexpr int FC_ENTER_BOOT = 0x1E3;
inline constexpr int FC_PROBE = CAN_FUNC_ENUMERATE;
inline constexpr int FC_ERASE = 0x1F1;
inline constexpr int FC_WRITE = 0x1F2;
inline constexpr int FC_SET_ADDR = 0x1F3;
inline constexpr int FC_VERIFY = 0x1F4;
inline constexpr int FC_GO = 0x1F5;

// Legal CAN-FD data lengths indexed by DLC code.
inline constexpr std::array<uint8_t, 16> CAN_FD_DLC_LENGTHS = {0, 1,  2,  3,  4,  5,  6,  7,
                                                               8, 12, 16, 20, 24, 32, 48, 64};
// The bootloader framer's list: a framed payload is never empty.
inline constexpr std::array<uint8_t, 15> FD_LENGTHS = {1,  2,  3,  4,  5,  6,  7, 8,
                                                       12, 16, 20, 24, 32, 48, 64};

struct FunctionName {
    int code;
    std::string_view name;
};

// Display names of the frame monitor, in code order.
inline constexpr auto FUNCTION_NAMES = std::to_array<FunctionName>({
    {CAN_FUNC_SET_NODE_ID, "设置节点ID"},
    {CAN_FUNC_POSITION, "位置命令"},
    {CAN_FUNC_VELOCITY, "速度命令"},
    {CAN_FUNC_TORQUE, "速度衍生转矩命令"},
    {CAN_FUNC_ENCODER_ZERO, "设置编码器零点"},
    {CAN_FUNC_CURRENT, "直接电流命令"},
    {CAN_FUNC_STATUS, "读取状态"},
    {CAN_FUNC_CLEAR_ALARM, "清除故障"},
    {CAN_FUNC_START_CALIBRATION, "开始校准"},
    {CAN_FUNC_CALIBRATION_STATUS, "读取校准状态"},
    {CAN_FUNC_DIAG_TRACE, "读取高速故障瞬态"},
    {CAN_FUNC_READ_PARAM, "读取参数"},
    {CAN_FUNC_WRITE_PARAM, "写入参数"},
    {CAN_FUNC_SAVE_PARAM, "保存参数"},
    {CAN_FUNC_FACTORY_RESET, "恢复出厂参数"},
    {CAN_FUNC_BCT_SNAPSHOT, "BCT双编码器快照"},
    {CAN_FUNC_READ_VERSION, "读取版本"},
    {CAN_FUNC_ASSIGN_UID, "按UID设置节点ID"},
    {CAN_FUNC_DATA_BITRATE, "切换CAN-FD速率"},
    {CAN_FUNC_ENUMERATE, "枚举设备"},
});  // bootloader-only codes, 0x1E3 and 0x1A4 have no display name

// The display name of a function code, or an empty view when it has none.
std::string_view function_name(int function);

// Identifier of a request: the node is masked to its low 8 bits.
uint32_t commander_id(int function, int node_id);
// Same layout for the bootloader client; callers pass nodes 0..255 only.
uint32_t can_id(int function, int node);

// Length byte + payload, unpadded. Throws ProtocolError above 63 payload bytes.
Bytes pack_commander(ByteView payload);
// Length byte + payload, zero-padded to the smallest FD_LENGTHS entry.
Bytes frame_payload(ByteView payload);

// Smallest legal CAN-FD length that holds n bytes, or nullopt above 64.
std::optional<size_t> fd_padded_length(size_t n);
// DLC code of a legal CAN-FD length (the code of the smallest length holding n).
std::optional<uint8_t> fd_dlc_code(size_t n);

// A received Commander response split into its parts; the payload views the frame's data.
struct CommanderFrame {
    int function;  // response code minus the response offset
    int node;
    ByteView payload;
};

// The frame decoding rule: extended ID, at least one byte, and the length byte within the data.
std::optional<CommanderFrame> decode_commander_frame(uint32_t arbitration_id, bool extended,
                                                     ByteView data);

// One-line meaning text of any frame, sent or received.
std::string frame_meaning(uint32_t arbitration_id, ByteView data, bool bitrate_switch);
