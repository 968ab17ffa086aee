// Payloads of the bootloader's upgrade protocol: erase, set address (manifest and legacy
// forms), write chunk and the status-with-cursor answer. Probe answers with the identity of
// payloads.h; enter bootloader, verify and go answer with a one-byte result.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/bootloader_layout.h"
#include "protocol/bytes.h"

inline constexpr size_t ERASE_REQUEST_SIZE = 4;
inline constexpr size_t ERASE_ANSWER_SIZE = 5;
inline constexpr size_t MANIFEST_REQUEST_SIZE = 12;
inline constexpr size_t ADDRESS_REQUEST_SIZE = 4;
inline constexpr size_t BOOTLOADER_STATUS_MIN_SIZE = 5;

struct EraseRequest {
    int first_page = 0;
    int page_count = 0;
};

// One answer per erased page; a refused erase answers with a BootloaderStatus instead, which
// has the same size and the status in the same byte.
struct EraseAnswer {
    int status = 0;
    int page = 0;
    int page_count = 0;
};

// Set address: the manifest form carries length and CRC-32 of the image, the legacy form only
// the base address.
struct SetAddressRequest {
    uint32_t base = 0;
    std::optional<uint32_t> length;
    std::optional<uint32_t> crc;
};

struct WriteRequest {
    uint8_t sequence = 0;
    Bytes data;
};

// The answer to set address and write, and to a refused erase: status, the absolute address
// after the last byte written, and (write answers of newer bootloaders) the next sequence.
struct BootloaderStatus {
    int status = 0;
    uint32_t cursor = 0;
    std::optional<uint8_t> next_sequence;
};

Bytes pack_erase_request(int first_page, int page_count);
// None below 4 bytes.
std::optional<EraseRequest> unpack_erase_request(ByteView payload);
Bytes pack_erase_answer(const EraseAnswer& answer);
// None below 5 bytes.
std::optional<EraseAnswer> unpack_erase_answer(ByteView payload);

Bytes pack_manifest_request(uint32_t base, uint32_t length, uint32_t crc);
Bytes pack_address_request(uint32_t base);
// The manifest form from 12 bytes, the legacy form at exactly 4; none otherwise.
std::optional<SetAddressRequest> unpack_set_address_request(ByteView payload);

Bytes pack_write_request(uint8_t sequence, ByteView chunk);
// None below 2 bytes (a sequence and at least one data byte).
std::optional<WriteRequest> unpack_write_request(ByteView payload);

Bytes pack_bootloader_status(const BootloaderStatus& status);
// None below 5 bytes; the next sequence only from a sixth byte.
std::optional<BootloaderStatus> unpack_bootloader_status(ByteView payload);
