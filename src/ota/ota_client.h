// The bootloader upgrade protocol (probe, erase, manifest, write, verify, go) and the two
// application requests an upgrade needs, as a blocking client on one bus and one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "can/can_bus.h"
#include "ota/ota_errors.h"
#include "protocol/bootloader_layout.h"
#include "protocol/bytes.h"

uint32_t image_crc32(ByteView image);

// Throws OtaInterrupted when the current thread has been asked to stop, or the program by Ctrl+C
// or SIGTERM. Every send and every wait of the client checks it, so a client ends within one
// short poll.
void throw_if_interrupted();
// Sleeps `seconds`, checking for interruption at least every POLL_S.
void interruptible_pause(double seconds);

class OtaClient {
  public:
    static constexpr uint32_t APP_BASE = bootloader::APP_BASE;
    static constexpr uint32_t APP_END = bootloader::APP_END;
    static constexpr uint32_t PAGE_SIZE = bootloader::PAGE_SIZE;
    static constexpr int APP_FIRST_PAGE = bootloader::APP_FIRST_PAGE;
    static constexpr size_t CHUNK = bootloader::CHUNK;
    static constexpr int WRITE_ATTEMPTS = 10;
    // The longest single wait on the bus or the clock between two interruption checks.
    static constexpr double POLL_S = 0.05;

    using Progress = std::function<void(int done, int total)>;

    OtaClient(std::shared_ptr<CanBus> bus, int node, double timeout = 1.5,
              bool bitrate_switch = false);

    Bytes request(int function, const Bytes& payload = {},
                  std::optional<double> timeout = std::nullopt);
    void send_only(int function, const Bytes& payload = {});
    void enter_bootloader();
    uint32_t read_app_version(std::optional<double> timeout = std::nullopt);
    uint32_t read_app_version_any(std::optional<double> timeout = std::nullopt);
    Bytes probe(std::optional<double> timeout = std::nullopt);
    Bytes probe_any(std::optional<double> timeout = std::nullopt);
    void erase(int page_count, const Progress& progress = {});
    void set_manifest(ByteView image);
    void write(ByteView image, const Progress& progress = {});
    uint32_t verify_and_go();

    int node;
    double timeout;
    bool bitrate_switch;
    bool legacy_manifest = false;

  private:
    void send_frame(int function, int node, const Bytes& payload, bool brs);
    // The next frame within `left` seconds, waiting at most POLL_S at a time; none when that
    // slice passed without one.
    std::optional<CanMessage> receive(double left);
    // A broadcast request; the first self-consistent identity of `kind` is returned.
    Bytes discover(int function, uint8_t kind, bool brs, std::optional<double> timeout,
                   const char* timeout_text);
    void erase_pass(int page_count, const Progress& progress);
    void write_chunk(ByteView chunk, size_t offset, uint8_t sequence);

    std::shared_ptr<CanBus> bus_;
};
