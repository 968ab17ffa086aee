// The serial SLCAN-FD adapter: CAN-FD frames as text lines over a serial port.
#pragma once

#include <QString>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "can/can_bus.h"

struct SerialPortRecord {
    QString device;       // what the connection bar passes as channel
    QString description;  // empty when the system gives none
    QString hwid;         // hardware identification, empty when none
};

// Every serial port of the system, without opening any.
std::vector<SerialPortRecord> scan_slcan_fd_ports();

class SlcanFdBus : public CanBus {
  public:
    static constexpr int BAUD_RATE = 1000000;
    static constexpr double READ_TIMEOUT = 0.02;
    static constexpr double WRITE_TIMEOUT = 0.5;

    // Opens `channel` (a serial device) for this bus alone and initialises the adapter. Throws
    // BusError; a port that another bus or program holds fails with "open device" in the text.
    SlcanFdBus(const QString& channel, int bitrate, int data_bitrate);
    ~SlcanFdBus() override;

    // The timeout is ignored: the port's write timeout applies.
    void send(const CanMessage& message, std::optional<double> timeout = std::nullopt) override;
    std::optional<CanMessage> recv(double timeout) override;
    void shutdown() override;

    // A frame as one line ending in CR. Throws BusError for a frame the adapter cannot carry.
    static std::string encode_message(const CanMessage& message);
    // One received line (without its CR); none for anything that is not a frame line.
    static std::optional<CanMessage> decode_line(std::string_view line);

  private:
    void write_line(std::string_view line);  // caller holds write_mutex_
    void clear_buffers();
    void release_port();  // gives up exclusive use and closes

    int fd_ = -1;
    std::atomic<bool> open_{false};
    std::mutex write_mutex_;  // every write, commands and frames alike
    std::mutex read_mutex_;   // the reader's hold on the port while it waits or reads
    std::string buffer_;      // received bytes not yet forming a complete line
};
