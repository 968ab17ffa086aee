// The plot tab's recording controls: the wave recording of every accepted status record
// (whichever tab is visible), its live count, and the export of the plotted points.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recording/wave_recording.h"

class PlotPage;
class StatusDisplay;
class WindowServices;
struct LiveStatus;

// What the recording reads of the window around it for each row.
struct WaveContext {
    std::function<double()> now;  // monotonic seconds
    std::function<double()> target_position;
    std::function<double()> target_velocity;
    std::function<int()> node;  // the CAN worker's node
    std::function<std::optional<std::string>()> firmware_version;
    std::function<std::optional<std::string>()> device_uid;
};

struct WaveRecordingResult {
    std::optional<QString> path;
    int count = 0;
};

class WaveControl : public QObject {
    Q_OBJECT
  public:
    inline static const QString RECORD_FOLDER = QStringLiteral("波形数据");

    WaveControl(PlotPage& page, StatusDisplay& display, WindowServices& window, WaveContext context,
                QObject* parent = nullptr);

    void start_wave_recording();
    // False when one runs already or the file cannot be made (reported).
    bool start_wave_recording_at(const QString& path);
    WaveRecordingResult stop_wave_recording(bool silent = false);
    // Every accepted status record; nothing unless a recording runs.
    void write_wave_record(const LiveStatus& status);
    // The window's 30 ms refresh: the live count.
    void refresh();
    void export_wave_buffer();

    bool wave_recording() const { return recorder_.recording(); }
    // Rows of the running recording, or of the last one (also one a write failure ended).
    int written_count() const { return recorder_.count(); }
    QString wave_record_path;
    int wave_record_displayed_count = -1;
    // Called with each row's record and time once the row is on disk (the complete recording's
    // statistics), so that rows a failed flush cuts off again never reach it.
    std::function<void(const WaveSample&, const std::string& time)> row_written;

  private:
    WaveSample sample_of(const LiveStatus& status) const;
    // The recording has ended with `count` rows: buttons, status line, journal, box.
    WaveRecordingResult finish(int count, bool silent);
    void set_status(const QString& text, const QString& style);
    // Hands the rows written so far to `row_written` once all of them are on disk.
    void hand_over_flushed_rows();

    PlotPage& page_;
    StatusDisplay& display_;
    WindowServices& window_;
    WaveContext context_;
    WaveRecorder recorder_;
    std::vector<std::pair<WaveSample, std::string>> unflushed_rows_;
};
