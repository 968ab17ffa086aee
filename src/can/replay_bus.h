// A recorded session played back as a bus: frame CSV recordings and candump logs read line by
// line, their frames handed out with their recorded spacing at a speed the operator chooses.
#pragma once

#include <QFile>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "can/can_bus.h"

// A frame of a recording is a CanMessage whose timestamp is when it was recorded (seconds since
// the Unix epoch) and whose is_rx is false when the program itself had sent it.

// One frame CSV row without its line end. The recording keeps neither the identifier type nor
// the frame kind: every frame is an extended CAN-FD frame, with BRS when the meaning text holds
// "BRS:1". None when the row is malformed or its time is outside the recorded times
// (is_recorded_time).
std::optional<CanMessage> parse_frame_csv_row(std::string_view line);

// One candump log line without its line end: "(sec.usec) iface frame", optionally followed by
// " R" or " T" (the direction "candump -x" adds; T is a transmission). The frame is "ID#data"
// (classic, up to 8 bytes) or "ID##Fdata" (CAN-FD, a length the bus carries: 0 to 8, 12, 16,
// 20, 24, 32, 48 or 64 bytes; F the flags digit: 1 = BRS, 2 = ESI), with 3 hex digits for a
// standard and 8 for an extended ID, the data as hex digit pairs optionally separated by '.'.
// None for anything else, remote and error frames and times outside the recorded times
// included.
std::optional<CanMessage> parse_candump_line(std::string_view line);

// Reads a recording front to back, one line in memory at a time.
class ReplayReader {
  public:
    enum class Format { FrameCsv, Candump };

    // Opens the file and tells its format from the first non-empty line: the frame CSV header
    // (with or without the byte-order mark) or a candump line (starting with "("). Throws
    // BusError naming the path when the file cannot be opened or read, holds nothing or is
    // neither.
    explicit ReplayReader(const QString& path);

    // The next frame; lines that do not parse, and lines longer than MAX_RECORDING_LINE_BYTES,
    // are skipped and counted. None at the end of the file. Throws BusError when the file cannot
    // be read.
    std::optional<CanMessage> next();

    Format format() const { return format_; }
    uint64_t frames() const { return frames_; }    // frames returned so far
    uint64_t skipped() const { return skipped_; }  // lines that did not parse

  private:
    enum class Line { Text, TooLong, End };
    Line read_line(std::string_view& line);

    QString path_;
    QFile file_;
    Format format_ = Format::FrameCsv;
    std::string buffer_;  // read ahead; the unread part starts at `start_`
    size_t start_ = 0;
    size_t scanned_ = 0;  // no line end in buffer_[start_, scanned_)
    bool end_of_file_ = false;
    bool overlong_ = false;                  // dropping the rest of a line too long for any frame
    std::optional<std::string> first_line_;  // the candump line the format was told from
    uint64_t frames_ = 0;
    uint64_t skipped_ = 0;
};

// The operator's choice, shared between the bus and whoever controls the replay.
struct ReplayControl {
    // Recorded seconds per real second; 0 (or anything but a positive finite number): as fast
    // as possible.
    std::atomic<double> speed{1.0};
    std::atomic<bool> paused{false};
};

// The end of the recording, thrown by recv once every frame has been handed out.
class ReplayFinished : public BusError {
  public:
    ReplayFinished(uint64_t frames, uint64_t skipped);
    uint64_t frames;   // frames replayed
    uint64_t skipped;  // lines that did not parse
};

// A read-only bus whose received frames come from a recording. The first frame comes out at
// once; each later one when the replay time, which runs at `speed` times the clock and stands
// still while paused, has advanced by its recorded distance from the one before (a step back in
// the recorded times counts as none). TX rows come out as the program's own transmissions
// (is_rx false).
class ReplayBus : public CanBus {
  public:
    // `clock` gives monotonic seconds (the steady clock when empty). Throws BusError as the
    // reader does.
    ReplayBus(const QString& path, std::shared_ptr<ReplayControl> control,
              std::function<double()> clock = {});

    // Always throws BusError: a replay sends nothing.
    void send(const CanMessage& message, std::optional<double> timeout = std::nullopt) override;
    // The next frame once it is due; nothing when it is not due within `timeout` real seconds.
    // Throws ReplayFinished at the end of the recording and BusError after shutdown.
    std::optional<CanMessage> recv(double timeout) override;
    void shutdown() override;
    bool plays_recording() const override { return true; }

  private:
    void advance_replay_time();

    // Touched by the receiving thread only.
    ReplayReader reader_;
    const std::shared_ptr<ReplayControl> control_;
    const std::function<double()> clock_;
    std::optional<CanMessage> next_;  // read, not yet due
    double next_due_ = 0.0;           // replay time at which next_ is due
    double last_due_ = 0.0;           // ... at which the frame before it was
    double last_recorded_ = 0.0;      // the recorded time of the frame before
    bool started_ = false;
    bool finished_ = false;
    double replay_time_ = 0.0;  // recorded seconds played since the first frame
    double last_clock_ = 0.0;   // the clock when replay_time_ was last brought forward

    std::mutex mutex_;
    std::condition_variable wake_;
    bool closed_ = false;  // guarded by mutex_
};
