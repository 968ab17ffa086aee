// Codecs of the bootloader payloads; every multi-byte field is little-endian.
#include "protocol/bootloader_payloads.h"

Bytes pack_erase_request(int first_page, int page_count) {
    Bytes p;
    le::put_u16(p, uint16_t(first_page));
    le::put_u16(p, uint16_t(page_count));
    return p;
}

std::optional<EraseRequest> unpack_erase_request(ByteView payload) {
    if (payload.size() < ERASE_REQUEST_SIZE) return std::nullopt;
    return EraseRequest{le::u16(payload, 0), le::u16(payload, 2)};
}

Bytes pack_erase_answer(const EraseAnswer& answer) {
    Bytes p{uint8_t(answer.status)};
    le::put_u16(p, uint16_t(answer.page));
    le::put_u16(p, uint16_t(answer.page_count));
    return p;
}

std::optional<EraseAnswer> unpack_erase_answer(ByteView payload) {
    if (payload.size() < ERASE_ANSWER_SIZE) return std::nullopt;
    return EraseAnswer{payload[0], le::u16(payload, 1), le::u16(payload, 3)};
}

Bytes pack_manifest_request(uint32_t base, uint32_t length, uint32_t crc) {
    Bytes p;
    p.reserve(MANIFEST_REQUEST_SIZE);
    le::put_u32(p, base);
    le::put_u32(p, length);
    le::put_u32(p, crc);
    return p;
}

Bytes pack_address_request(uint32_t base) {
    Bytes p;
    le::put_u32(p, base);
    return p;
}

std::optional<SetAddressRequest> unpack_set_address_request(ByteView payload) {
    if (payload.size() >= MANIFEST_REQUEST_SIZE)
        return SetAddressRequest{le::u32(payload, 0), le::u32(payload, 4), le::u32(payload, 8)};
    if (payload.size() == ADDRESS_REQUEST_SIZE)
        return SetAddressRequest{le::u32(payload, 0), std::nullopt, std::nullopt};
    return std::nullopt;
}

Bytes pack_write_request(uint8_t sequence, ByteView chunk) {
    Bytes p;
    p.reserve(1 + chunk.size());
    p.push_back(sequence);
    p.insert(p.end(), chunk.begin(), chunk.end());
    return p;
}

std::optional<WriteRequest> unpack_write_request(ByteView payload) {
    if (payload.size() < 2) return std::nullopt;
    return WriteRequest{payload[0], Bytes(payload.begin() + 1, payload.end())};
}

Bytes pack_bootloader_status(const BootloaderStatus& status) {
    Bytes p{uint8_t(status.status)};
    le::put_u32(p, status.cursor);
    if (status.next_sequence) p.push_back(*status.next_sequence);
    return p;
}

std::optional<BootloaderStatus> unpack_bootloader_status(ByteView payload) {
    if (payload.size() < BOOTLOADER_STATUS_MIN_SIZE) return std::nullopt;
    BootloaderStatus s{payload[0], le::u32(payload, 1), std::nullopt};
    if (payload.size() > BOOTLOADER_STATUS_MIN_SIZE) s.next_sequence = payload[5];
    return s;
}
