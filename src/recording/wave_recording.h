// The wave recording: every accepted status record as one row of a wide CSV file with the raw
// status values, the operator's targets, the derived dashboard values and the speed
// diagnostics. The window writes it under "波形数据"; a complete test recording writes it as
// WAVE.csv and gets a hook per written row.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/payloads.h"
#include "protocol/status_diagnostics.h"

class BufferedFile;

// One accepted status record with everything its row shows.
struct WaveSample {
    StatusRecord record;  // torque already substituted from Iq where the display does so
    StatusDiagnostics diagnostics;
    int node = 0;
    double target_position = 0.0;
    double target_velocity = 0.0;
    std::optional<std::string> firmware_version, device_uid;
    double status_hz = 0.0;
    double status_age_ms = 0.0;
    std::optional<SpeedDiagnostics> speed;  // the record's own, or the last valid ones
    std::string speed_diag_source;  // "实时状态帧", "最近有效值" or "尚未收到"
    std::optional<double> speed_diag_age_ms;
};

inline constexpr size_t WAVE_COLUMNS = 44;
inline constexpr int WAVE_FLUSH_ROWS = 50;
inline constexpr double WAVE_FLUSH_SECONDS = 1.0;

const std::vector<std::string>& wave_csv_header();
// A real as the recordings write it: the shortest text that reads back the same, always with a
// decimal point or an exponent; empty when absent or not finite.
std::string wave_real(std::optional<double> value);
// The row's 44 fields; `time` is column 1.
std::vector<std::string> wave_csv_fields(const WaveSample& sample, const std::string& time);

class WaveRecorder {
  public:
    using Clock = std::function<double()>;  // monotonic seconds

    explicit WaveRecorder(Clock clock);
    ~WaveRecorder();

    // Creates the file and writes the header; the reason when it cannot.
    std::optional<std::string> start(const std::string& path);
    // Writes one row; false on a write failure, which ends the recording (error() says why,
    // the rows flushed before stay in the file).
    bool write(const WaveSample& sample, const std::string& time);
    // Flushes and closes; the rows the file holds. When that last flush fails, the rows it held
    // are not counted and `failure` (if given) gets the reason. Nothing happens when none runs.
    int stop(std::string* failure = nullptr);

    bool recording() const { return file_ != nullptr; }
    // Rows written: those on disk and those waiting for the next flush.
    int count() const { return count_; }
    // Rows known to be on disk.
    int flushed_count() const { return flushed_count_; }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

  private:
    Clock clock_;
    std::unique_ptr<BufferedFile> file_;
    std::string path_;
    std::string error_;
    int count_ = 0;
    int flushed_count_ = 0;  // rows known to be on disk
    double last_flush_ = 0.0;
};
