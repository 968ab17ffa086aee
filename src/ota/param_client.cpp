// The parameter client: parameter read and write, save, factory reset and the debug bridge,
// each one blocking request through the bootloader client's transport.
#include "ota/param_client.h"

#include <cstdio>

#include "protocol/commander.h"
#include "protocol/payloads.h"

namespace {
// Turns each parameter or debug call into one request on the client it holds, then unpacks and
// checks the reply before returning. A reply that does not unpack, or a nonzero result from a
// write, save or factory reset, becomes an OtaRuntimeError with text ready for display. Debug
// calls come in layers: one hands back the status as received, one also insists on result 0, and
// the reset sends without taking a reply.
std::string with_number(const char* pattern, int number) {
    char text[128];
    // The pattern must hold exactly one integer conversion, as one int is passed: 259 through
    // 0x%04X gives 0x0103. Text beyond 127 bytes is cut but still terminated.
    std::snprintf(text, sizeof text, pattern, number);
    return text;
}
}  // namespace

// Kept in ascending order of number; an entry without a third value has the empty unit.
const std::array<ParamDef, 38> PARAM_DEFS = {{
    {0x0001, "电流限制（实际）", "A"},
    {0x0002, "电机极对数（实际）"},
    {0x0003, "最大速度 vel_max", "rad/s"},
    {0x0101, "位置环增益（标幺 0~1）"},
    {0x0102, "速度环增益（标幺 0~1）"},
    {0x0103, "电流限制", "A"},
    {0x0104, "速度限制（减速器侧）", "rad/s"},
    {0x0105, "加速度限制（减速器侧）", "rad/s²"},
    {0x0106, "减速比"},
    {0x0107, "抗齿槽使能（0/1）"},
    {0x0108, "低速抖动幅值", "A"},
    {0x0109, "起步转矩增强（0~1）"},
    {0x010C, "转矩模式连续电流", "A"},
    {0x010D, "转矩模式峰值电流", "A"},
    {0x010E, "转矩模式峰值时间", "s"},
    {0x0201, "电流环 P 增益"},
    {0x0202, "电流环 I 增益"},
    {0x0203, "速度环 P 增益（实际）"},
    {0x0204, "速度环 I 增益"},
    {0x0205, "位置环 P 增益（实际）"},
    {0x0206, "高速带宽系数"},
    {0x0207, "换相频率系数"},
    {0x0301, "电机相电阻", "Ω"},
    {0x0302, "电机相电感", "H"},
    {0x0303, "电机极对数"},
    {0x0304, "磁链", "Wb"},
    {0x0305, "转动惯量"},
    {0x0306, "库仑摩擦"},
    {0x0307, "粘性摩擦"},
    {0x030F, "包络最大速度（减速器侧）", "rad/s"},
    {0x0310, "轨迹加速度", "rad/s²"},
    {0x0311, "起步转矩"},
    {0x0320, "本次标定实测相电阻", "Ω"},
    {0x0321, "本次标定实测相电感", "H"},
    {0x0322, "本次标定实测极对数"},
    {0x0323, "本次标定编码器运动误差", "%"},
    {0x0324, "本次标定质量标志"},
    {0x0325, "本次标定最低母线电压", "V"},
}};

ParamClient::ParamClient(std::shared_ptr<CanBus> bus, int node, double timeout)
    : client_(std::move(bus), node, timeout, false) {}

std::pair<double, int> ParamClient::read_param(int number) {
    const auto reply =
        unpack_param_reply(client_.request(FC_READ_PARAM, param_read_payload(number)));
    // Attribute 255 does not throw, so callers must check the attribute before they use the value.
    if (!reply) throw OtaRuntimeError(with_number("参数 0x%04X 读取应答格式错误", number));
    return {reply->value, reply->attribute};  // the echoed number is not compared
}

void ParamClient::write_param(int number, double value) {
    const auto reply = unpack_param_write_reply(
        client_.request(FC_WRITE_PARAM, param_write_payload(number, value)));
    if (!reply) throw OtaRuntimeError(with_number("参数 0x%04X 写入被设备拒绝", number));
    // A nonzero code is appended to the same text, so a refusal shown without a code means the
    // reply did not unpack.
    if (reply->result != 0)
        throw OtaRuntimeError(with_number("参数 0x%04X 写入被设备拒绝", number) + "（结果码 " +
                              std::to_string(reply->result) + "）");
}

void ParamClient::save_params() {
    const auto result = unpack_result_reply(client_.request(FC_SAVE_PARAM));
    if (result != 0) throw OtaRuntimeError("保存被设备拒绝：请先停止/失能电机");
}

void ParamClient::factory_reset() {
    const auto result = unpack_result_reply(client_.request(FC_FACTORY_RESET));
    if (result != 0) throw OtaRuntimeError("恢复出厂被设备拒绝：请先停止/失能电机");
}

// The status is returned even when its result is nonzero; send_debug_command is the variant that
// throws then.
DebugStatus ParamClient::debug_command(std::optional<uint8_t> command) {
    const auto status =
        unpack_debug_status(client_.request(FC_DEBUG_COMMAND, pack_debug_request(command)));
    if (!status) throw OtaRuntimeError("CAN 调试命令桥应答格式错误");
    return *status;
}

DebugStatus ParamClient::send_debug_command(std::optional<uint8_t> command,
                                            const std::string& action) {
    const DebugStatus status = debug_command(command);
    if (status.result != 0)
        throw OtaRuntimeError(action + "被设备拒绝（结果码 " + std::to_string(status.result) +
                              "）");
    return status;
}

// With no reply taken, returning does not prove that the drive has reset.
void ParamClient::reset_from_debug_bridge() {
    client_.send_only(FC_DEBUG_COMMAND, pack_debug_request(DEBUG_CMD_RESET));
}
