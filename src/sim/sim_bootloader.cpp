// The drive's bootloader: erase pages of the application area, take the manifest (or the
// legacy base address), write sequenced chunks, verify the CRC and start the application.
// The test variants of SimDriveConfig (silent first erase, late and jumping acknowledgements,
// legacy manifest, another node after GO) are played here.
#include <zlib.h>

#include <algorithm>

#include "protocol/bootloader_payloads.h"
#include "protocol/commander.h"
#include "sim/sim_drive.h"

std::vector<SimDrive::HandlerRow> SimDrive::bootloader_rows() {
    return {
        {FC_ERASE, &SimDrive::handle_erase, Firmware::Bootloader},
        {FC_SET_ADDR, &SimDrive::handle_set_address, Firmware::Bootloader},
        {FC_WRITE, &SimDrive::handle_write, Firmware::Bootloader},
        {FC_VERIFY, &SimDrive::handle_verify, Firmware::Bootloader},
        {FC_GO, &SimDrive::handle_go, Firmware::Bootloader},
    };
}

Bytes SimDrive::written_image() const {
    return Bytes(flash_.begin(),
                 flash_.begin() + std::min<size_t>(manifest_length_, flash_.size()));
}

std::vector<SimReply> SimDrive::handle_erase(const Request& request) {
    const auto erase = unpack_erase_request(request.payload);
    if (!erase) return reply(request, pack_bootloader_status({RESULT_BAD_REQUEST, cursor_, {}}));
    if (config_.silent_first_erase && erase_requests_++ == 0) return {};
    const int first = erase->first_page, count = erase->page_count;
    const int last_page = APP_FIRST_PAGE + int(APP_SIZE / PAGE_SIZE);
    if (first < APP_FIRST_PAGE || first + count > last_page)
        return reply(request, pack_bootloader_status({RESULT_OUT_OF_RANGE, cursor_, {}}));
    std::vector<SimReply> replies;
    for (int page = first; page < first + count; ++page) {
        std::fill_n(flash_.begin() + (page - APP_FIRST_PAGE) * PAGE_SIZE, PAGE_SIZE, 0xFF);
        replies.push_back({request.function, node_, pack_erase_answer({RESULT_OK, page, count})});
    }
    manifest_set_ = verified_ = false;
    return replies;
}

std::vector<SimReply> SimDrive::handle_set_address(const Request& request) {
    auto answer = [&](int code) {
        return reply(request, pack_bootloader_status({code, cursor_, {}}));
    };
    const auto address = unpack_set_address_request(request.payload);
    if (address && address->length && !config_.legacy_manifest_only) {
        if (address->base != APP_BASE || *address->length > APP_SIZE)
            return answer(RESULT_OUT_OF_RANGE);
        manifest_length_ = *address->length;
        manifest_crc_ = address->crc;
    } else if (address && !address->length) {
        if (address->base != APP_BASE) return answer(RESULT_OUT_OF_RANGE);
        manifest_length_ = APP_SIZE;  // the legacy form says nothing of the length
        manifest_crc_.reset();
    } else {
        return answer(RESULT_REFUSED_RUNNING);  // "only the address form is known here"
    }
    manifest_set_ = true;
    verified_ = false;
    cursor_ = APP_BASE;
    next_sequence_ = 0;
    return answer(RESULT_OK);
}

std::vector<SimReply> SimDrive::handle_write(const Request& request) {
    auto answer = [&](int code, uint32_t cursor) {
        return SimReply{request.function, node_,
                        pack_bootloader_status({code, cursor, next_sequence_})};
    };
    const auto write = unpack_write_request(request.payload);
    if (!manifest_set_ || !write) return {answer(RESULT_BAD_REQUEST, cursor_)};
    if (write->sequence == uint8_t(next_sequence_ - 1) && cursor_ > APP_BASE)
        return {answer(RESULT_OK, cursor_)};  // a repeat
    if (write->sequence != next_sequence_) return {answer(RESULT_OUT_OF_RANGE, cursor_)};
    if (cursor_ + write->data.size() > APP_BASE + APP_SIZE)
        return {answer(RESULT_OUT_OF_RANGE, cursor_)};
    std::vector<SimReply> replies;
    if (config_.late_previous_ack && cursor_ > APP_BASE)
        replies.push_back(answer(RESULT_OK, cursor_));  // stale
    std::copy(write->data.begin(), write->data.end(), flash_.begin() + (cursor_ - APP_BASE));
    const int chunk_index = int((cursor_ - APP_BASE) / bootloader::CHUNK);
    cursor_ += uint32_t(write->data.size());
    ++next_sequence_;
    const bool jump = config_.cursor_jump_at && *config_.cursor_jump_at == chunk_index;
    replies.push_back(answer(RESULT_OK, jump ? cursor_ + 8 : cursor_));
    return replies;
}

std::vector<SimReply> SimDrive::handle_verify(const Request& request) {
    const uint32_t crc =
        uint32_t(crc32(crc32(0L, Z_NULL, 0), flash_.data(), uInt(manifest_length_)));
    verified_ = manifest_set_ && (!manifest_crc_ || crc == *manifest_crc_);
    return result(request, verified_ ? RESULT_OK : RESULT_REFUSED_RUNNING);
}

std::vector<SimReply> SimDrive::handle_go(const Request& request) {
    if (!verified_) return result(request, RESULT_REFUSED_RUNNING);
    auto answer = result(request, RESULT_OK);  // sent from the bootloader's node
    in_bootloader_ = false;
    data_bitrate_ = app_data_bitrate_;  // the application comes up at its own data rate
    if (config_.node_after_go) node_ = *config_.node_after_go;
    power_cycle(request.now);  // a fresh start: parameters written but not saved are gone
    return answer;
}
