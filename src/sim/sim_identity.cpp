// The drive's identity and addressing requests: enumerate and read version, node assignment by
// UID, the data-rate switch and the jump into the bootloader.
#include "protocol/commander.h"
#include "sim/sim_drive.h"

std::vector<SimDrive::HandlerRow> SimDrive::identity_rows() {
    return {
        // The bootloader answers enumerate as its probe, in the same layout.
        {CAN_FUNC_ENUMERATE, &SimDrive::handle_identity, Firmware::Both, true},
        {CAN_FUNC_READ_VERSION, &SimDrive::handle_identity},
        // Every drive hears an assignment; only the one with the UID takes it.
        {CAN_FUNC_ASSIGN_UID, &SimDrive::handle_assign_uid, Firmware::Both, true},
        {CAN_FUNC_DATA_BITRATE, &SimDrive::handle_data_rate},
        {FC_ENTER_BOOT, &SimDrive::handle_enter_bootloader},
    };
}

DeviceInfo SimDrive::device_info() const {
    DeviceInfo info;
    info.version_raw = config_.version;
    info.bootloader_version_raw = config_.bootloader_version;
    info.in_bootloader = in_bootloader_;
    info.uid = uid_text();
    info.node = node_;
    return info;
}

std::vector<SimReply> SimDrive::handle_identity(const Request& request) {
    return reply(request, pack_device_info(device_info()));
}

std::vector<SimReply> SimDrive::handle_assign_uid(const Request& request) {
    const auto assignment = unpack_assign_uid_payload(request.payload);
    if (!assignment || assignment->uid != uid_text()) return {};
    if (assignment->node == CAN_NODE_BROADCAST) return result(request, RESULT_OUT_OF_RANGE);
    node_ = assignment->node;  // kept in flash at once
    return result(request, RESULT_OK);
}

std::vector<SimReply> SimDrive::handle_data_rate(const Request& request) {
    const auto five_mbit = unpack_data_rate_payload(request.payload);
    if (!five_mbit) return result(request, RESULT_BAD_REQUEST);
    if (running()) return result(request, RESULT_REFUSED_RUNNING);
    // The answer still goes out at the old rate; the network switches after it.
    auto answer = result(request, RESULT_OK);
    data_bitrate_ = *five_mbit ? 5000000 : 1000000;
    return answer;
}

std::vector<SimReply> SimDrive::handle_enter_bootloader(const Request& request) {
    if (running()) return result(request, RESULT_REFUSED_RUNNING);
    if (config_.ignore_first_enter_boot && enter_boot_requests_++ == 0)
        return result(request, RESULT_OK);  // acknowledged, but the jump never happens
    // The answer still goes out at the application's rate; the bootloader listens at its own.
    auto answer = result(request, RESULT_OK);
    in_bootloader_ = true;
    app_data_bitrate_ = data_bitrate_;
    data_bitrate_ = BOOTLOADER_DATA_BITRATE;
    return answer;
}
