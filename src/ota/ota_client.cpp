// The bootloader client: each operation one request (or a short series) with its own deadline;
// payloads are packed and read by the shared codecs.
#include "ota/ota_client.h"

#include <zlib.h>

#include <QLoggingCategory>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/clock.h"
#include "common/hex_text.h"
#include "common/stop_signals.h"
#include "protocol/bootloader_payloads.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"

// The category is defined here once; the upgrade worker declares the same one and logs under it.
Q_LOGGING_CATEGORY(lc_ota, "veltrane.ota")

namespace {

constexpr int KIND_APPLICATION = 0;
constexpr int KIND_BOOTLOADER = 1;

std::string spaced_hex(ByteView bytes) {
    return hex_bytes(bytes, " ", HexCase::Lower);
}

// Patterns must take unsigned values only; one with a single placeholder ignores `b`. Text beyond
// 159 characters is cut off.
std::string format(const char* pattern, uint32_t a, uint32_t b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

// The length-byte-counted payload of a reply frame, or none when the frame overruns itself.
std::optional<ByteView> reply_payload(const CanMessage& m) {
    // Reads the first byte unchecked, so callers must rule out an empty frame first. A length byte
    // of 13 in a 16-byte frame yields bytes 1 to 13 and drops the two padding bytes after them.
    const size_t length = m.data[0];
    if (length > COMMANDER_MAX_PAYLOAD || m.data.size() < length + 1) return std::nullopt;
    return ByteView(m.data).subspan(1, length);
}

// An identity of exactly 27 bytes whose kind byte is exactly `kind`.
std::optional<DeviceInfo> identity_of_kind(ByteView payload, int kind) {
    if (payload.size() != DEVICE_INFO_SIZE) return std::nullopt;
    auto info = unpack_device_info(payload);
    if (!info || info->kind_raw != kind) return std::nullopt;
    return info;
}

}  // namespace

uint32_t image_crc32(ByteView image) {
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t done = 0;
    while (done < image.size()) {
        // zlib takes the length as a uInt, so larger images go in pieces of at most 1 GiB; the
        // running value makes the result the same as in one call. An empty image gives 0.
        const uInt part = uInt(std::min<size_t>(image.size() - done, 1u << 30));
        crc = crc32(crc, image.data() + done, part);
        done += part;
    }
    return uint32_t(crc);
}

void throw_if_interrupted() {
    if (stop_requested() || QThread::currentThread()->isInterruptionRequested())
        throw OtaInterrupted();
}

void interruptible_pause(double seconds) {
    // The end is fixed once, so slices that oversleep do not add up. Interruption is checked even
    // when `seconds` is zero or negative.
    const double end = monotonic_seconds() + seconds;
    while (true) {
        throw_if_interrupted();
        const double left = end - monotonic_seconds();
        if (left <= 0) return;
        std::this_thread::sleep_for(
            std::chrono::duration<double>(std::min(left, OtaClient::POLL_S)));
    }
}

OtaClient::OtaClient(std::shared_ptr<CanBus> bus, int node_id, double timeout_s, bool brs)
    : node(node_id), timeout(timeout_s), bitrate_switch(brs), bus_(std::move(bus)) {}

void OtaClient::send_frame(int function, int target, const Bytes& payload, bool brs) {
    CanMessage m;
    m.arbitration_id = can_id(function, target);
    m.data = frame_payload(payload);
    m.is_extended_id = true;
    m.is_fd = true;
    m.bitrate_switch = brs;
    // Checked right before the send, so nothing goes out once a stop has been asked for.
    throw_if_interrupted();
    bus_->send(m, timeout);
}

std::optional<CanMessage> OtaClient::receive(double left) {
    throw_if_interrupted();
    return bus_->recv(std::min(left, POLL_S));
}

void OtaClient::send_only(int function, const Bytes& payload) {
    send_frame(function, node, payload, bitrate_switch);
}

// Blocks until the reply of this function from this node arrives. Replies are matched by
// identifier alone, so a late answer to an earlier request of the same function would match as
// well.
Bytes OtaClient::request(int function, const Bytes& payload, std::optional<double> wait) {
    send_only(function, payload);
    const uint32_t reply_id = can_id(function + CAN_RESPONSE_OFFSET, node);
    // The clock starts after the send, so time spent sending is not taken from the reply's wait.
    const double deadline = monotonic_seconds() + wait.value_or(timeout);
    for (double left; (left = deadline - monotonic_seconds()) > 0;) {
        const auto m = receive(left);
        // Other traffic and empty slices are passed over without extending the deadline.
        if (!m || !m->is_extended_id || m->arbitration_id != reply_id || m->data.empty()) continue;
        const auto body = reply_payload(*m);
        // A broken frame under the right identifier ends the request at once instead of waiting
        // for another.
        if (!body) throw OtaRuntimeError("malformed CAN_ORVA reply");
        return Bytes(body->begin(), body->end());
    }
    throw OtaTimeoutError(format("timeout waiting for function 0x%05X", uint32_t(function)));
}

void OtaClient::enter_bootloader() {
    if (unpack_result_reply(request(FC_ENTER_BOOT)) != 0)
        throw OtaRuntimeError("application refused OTA; stop/disable the motor first");
    interruptible_pause(0.15);
}

uint32_t OtaClient::read_app_version(std::optional<double> wait) {
    const auto info = identity_of_kind(request(FC_READ_VERSION, {}, wait), KIND_APPLICATION);
    if (!info) throw OtaRuntimeError("device did not identify itself as motor application");
    return info->version_raw;
}

// An answer of the wrong kind is an OtaRuntimeError and silence an OtaTimeoutError. The upgrade's
// handshake relies on the difference: the first may make it retrigger the application, the second
// makes it search other nodes.
Bytes OtaClient::probe(std::optional<double> wait) {
    Bytes reply = request(FC_PROBE, {}, wait);
    if (!identity_of_kind(reply, KIND_BOOTLOADER))
        throw OtaRuntimeError("device did not identify itself as CAN bootloader");
    return reply;
}

Bytes OtaClient::discover(int function, uint8_t kind, bool brs, std::optional<double> wait,
                          const char* timeout_text) {
    send_frame(function, CAN_NODE_BROADCAST, {}, brs);
    const uint32_t reply_code = uint32_t(function + CAN_RESPONSE_OFFSET);
    const double deadline = monotonic_seconds() + wait.value_or(timeout);
    for (double left; (left = deadline - monotonic_seconds()) > 0;) {
        const auto m = receive(left);
        // The sender is unknown, so only the function part of the identifier is compared. An
        // identifier of 0x12305 splits into reply code 0x123 and node 5.
        if (!m || !m->is_extended_id || m->data.empty() || (m->arbitration_id >> 8) != reply_code)
            continue;
        const auto body = reply_payload(*m);
        // Unlike in request, a bad frame is skipped here, since another node may still answer
        // properly.
        if (!body) continue;
        const auto info = identity_of_kind(*body, kind);
        // The node named in the identity must be the one in the frame's identifier.
        if (!info || uint32_t(info->node) != (m->arbitration_id & 0xFF)) continue;
        // From here on the client addresses the node it found; on a time-out `node` keeps its old
        // value.
        node = info->node;
        return Bytes(body->begin(), body->end());
    }
    throw OtaTimeoutError(timeout_text);
}

uint32_t OtaClient::read_app_version_any(std::optional<double> wait) {
    const Bytes identity = discover(FC_READ_VERSION, KIND_APPLICATION, bitrate_switch, wait,
                                    "timeout waiting for any motor application");
    // Dereferenced without a check because discover has already unpacked these same bytes.
    return unpack_device_info(identity)->version_raw;
}

Bytes OtaClient::probe_any(std::optional<double> wait) {
    // Sent without bit-rate switching whatever `bitrate_switch` says.
    return discover(FC_PROBE, KIND_BOOTLOADER, false, wait,
                    "timeout waiting for any CAN bootloader");
}

// Only a time-out earns a second pass, and only one; a refused page or a second time-out reaches
// the caller. Progress then starts again from page 1.
void OtaClient::erase(int page_count, const Progress& progress) {
    try {
        erase_pass(page_count, progress);
    } catch (const OtaTimeoutError& e) {
        qCInfo(lc_ota) << "erase pass timed out, draining the bus and erasing again:" << e.what();
        // Late page answers get time to arrive and are then thrown away. Left in the queue, they
        // would be counted as pages of the second pass.
        interruptible_pause(0.5);
        while (bus_->recv(0)) {
        }
        erase_pass(page_count, progress);
    }
}

void OtaClient::erase_pass(int page_count, const Progress& progress) {
    // One request covers all pages, and the device answers once per page.
    send_only(FC_ERASE, pack_erase_request(APP_FIRST_PAGE, page_count));
    const uint32_t reply_id = can_id(FC_ERASE + CAN_RESPONSE_OFFSET, node);
    // One deadline for the whole pass: 10 pages get the minimum of 3 s, 40 pages get 8 s.
    const double deadline = monotonic_seconds() + std::max(3.0, 0.2 * page_count);
    int done = 0;
    while (done < page_count) {
        const double left = deadline - monotonic_seconds();
        if (left <= 0)
            throw OtaTimeoutError(
                format("erase stopped at page %u/%u", uint32_t(done), uint32_t(page_count)));
        const auto m = receive(left);
        if (!m || m->data.empty() || !m->is_extended_id || m->arbitration_id != reply_id) continue;
        const auto body = reply_payload(*m);
        const auto answer = body ? unpack_erase_answer(*body) : std::nullopt;
        // An unreadable answer counts as a failure just like a non-zero status; the error shows
        // the payload, or the raw frame when no payload could be cut out.
        if (!answer || answer->status != 0)
            throw OtaRuntimeError("erase failed: " + spaced_hex(body ? *body : ByteView(m->data)));
        ++done;
        if (progress) progress(done, page_count);
    }
}

// Announces address, size and CRC before the write. A bootloader that answers with status 1 is
// asked again with the address alone.
void OtaClient::set_manifest(ByteView image) {
    constexpr int ONLY_ADDRESS_FORM = 1;  // a bootloader that predates the manifest
    Bytes reply = request(
        FC_SET_ADDR, pack_manifest_request(APP_BASE, uint32_t(image.size()), image_crc32(image)));
    auto status = unpack_bootloader_status(reply);
    if (status && status->status == ONLY_ADDRESS_FORM) {
        reply = request(FC_SET_ADDR, pack_address_request(APP_BASE));
        status = unpack_bootloader_status(reply);
        if (status && status->status == 0) {
            // Set only after the short form was accepted; the worker reads it to tell the
            // operator.
            legacy_manifest = true;
            return;
        }
    }
    // After a failed second try, `reply` and `status` are those of the short form, so that is what
    // the error shows.
    if (!status || status->status != 0)
        throw OtaRuntimeError("SET_ADDR failed: " + spaced_hex(reply));
}

void OtaClient::write(ByteView image, const Progress& progress) {
    // Rounded up, so two full chunks and one byte make 3 writes.
    const int total = int((image.size() + CHUNK - 1) / CHUNK);
    for (int i = 0; i < total; ++i) {
        const size_t offset = size_t(i) * CHUNK;
        // Each chunk is acknowledged before the next is sent. The last may be shorter, and the
        // sequence number wraps from 255 to 0.
        write_chunk(image.subspan(offset, std::min(CHUNK, image.size() - offset)), offset,
                    uint8_t(i % 256));
        if (progress) progress(i + 1, total);
    }
}

void OtaClient::write_chunk(ByteView chunk, size_t offset, uint8_t sequence) {
    const uint32_t start = APP_BASE + uint32_t(offset);
    // The cursor the device reports once this chunk is stored: 0x30 bytes at offset 0x30 must give
    // APP_BASE + 0x60.
    const uint32_t expected_cursor = start + uint32_t(chunk.size());
    const uint8_t expected_next = uint8_t(sequence + 1);
    // Packed once, so every attempt repeats the same bytes under the same sequence number.
    const Bytes payload = pack_write_request(sequence, chunk);
    const uint32_t reply_id = can_id(FC_WRITE + CAN_RESPONSE_OFFSET, node);
    std::exception_ptr last_timeout;
    for (int attempt = 1; attempt <= WRITE_ATTEMPTS; ++attempt) {
        send_only(FC_WRITE, payload);
        // At most 0.2 s per attempt even with the default 1.5 s time-out, so a lost frame is
        // repeated soon.
        const double deadline = monotonic_seconds() + std::min(timeout, 0.2);
        for (double left; (left = deadline - monotonic_seconds()) > 0;) {
            const auto m = receive(left);
            if (!m || !m->is_extended_id || m->arbitration_id != reply_id || m->data.empty())
                continue;
            const auto body = reply_payload(*m);
            if (!body) throw OtaRuntimeError("malformed CAN_ORVA WRITE reply");
            const auto status = unpack_bootloader_status(*body);
            if (!status)
                throw OtaRuntimeError(format("short WRITE reply at 0x%08X: ", start) +
                                      spaced_hex(*body));
            const uint32_t cursor = status->cursor;
            if (cursor < expected_cursor)
                continue;  // an earlier chunk's or attempt's acknowledgement
            if (cursor > expected_cursor)
                throw OtaRuntimeError(
                    format("WRITE cursor advanced unexpectedly: device=0x%08X, host=0x%08X", cursor,
                           expected_cursor));
            // Looked at only once the cursor matches; a reply with a lower cursor has been skipped
            // above whatever its status.
            if (status->status != 0)
                throw OtaRuntimeError(
                    format("WRITE failed at 0x%08X: status=%u", start, uint32_t(status->status)) +
                    format(", cursor=0x%08X", cursor));
            // Not every reply carries a next sequence number; where one does, it must match too.
            if (status->next_sequence && *status->next_sequence != expected_next) continue;
            return;
        }
        last_timeout = std::make_exception_ptr(
            OtaTimeoutError(format("timeout waiting for WRITE at 0x%08X", start)));
        // No pause after the last attempt, as nothing follows it but the error, which carries the
        // latest time-out as its cause.
        if (attempt < WRITE_ATTEMPTS) interruptible_pause(0.005);
    }
    throw OtaTimeoutError(
        format("WRITE response lost at 0x%08X after %u attempts", start, WRITE_ATTEMPTS),
        last_timeout);
}

uint32_t OtaClient::verify_and_go() {
    // Verification gets 5 s in place of the default wait, and GO is sent only after it succeeded.
    if (unpack_result_reply(request(FC_VERIFY, {}, 5.0)) != 0)
        throw OtaRuntimeError("device CRC/vector verification failed");
    if (unpack_result_reply(request(FC_GO)) != 0)
        throw OtaRuntimeError("bootloader refused to start the application");
    std::exception_ptr last;
    // A silent pass takes about 0.15 + 0.25 + 0.35 = 0.75 s, so ten take some 7.5 s.
    for (int pass = 0; pass < 10; ++pass) {
        interruptible_pause(0.15);
        try {
            return read_app_version(0.25);
        } catch (const OtaError&) {
            // Only OtaError is caught, so a request to stop still leaves the loop at once.
            last = std::current_exception();
        }
        try {
            // The application may come up under another node number; finding it this way also
            // changes `node`.
            return read_app_version_any(0.35);
        } catch (const OtaError&) {
            last = std::current_exception();
        }
    }
    // OtaWorker::upgrade searches this text for "GO was acknowledged" and then looks for the
    // application on its own bus. Changing those words or the exception type would end the upgrade
    // as failed instead.
    throw OtaRuntimeError(
        "image verified and GO was acknowledged, but the application did not come online", last);
}
