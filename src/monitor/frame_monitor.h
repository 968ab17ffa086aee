// The frame monitor: the display queue and the table it feeds on the window's refresh, the
// frame recording's controls and status line, the export of the visible table, and the bus
// statistics line. The CAN worker formats the rows and writes the recording itself.
#pragma once

#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "can/bus_statistics.h"
#include "can/can_worker.h"
#include "monitor/frame_table_model.h"

class MonitorPage;
class WindowServices;

class FrameMonitor : public QObject {
    Q_OBJECT
  public:
    static constexpr int QUEUE_LIMIT = CanWorker::DISPLAY_QUEUE_LIMIT;
    static constexpr double STATS_INTERVAL = 1.0;  // seconds between statistics updates
    inline static const QString RECORD_FOLDER = QStringLiteral("CAN原始报文");

    FrameMonitor(MonitorPage& page, WindowServices& window, std::function<double()> clock,
                 QObject* parent = nullptr);

    bool start_can_recording();
    // False when a recording runs already or the file cannot be made (reported).
    bool start_can_recording_at(const QString& path);
    // The file and its row count; no path when nothing was recording.
    FrameRecordingResult stop_can_recording(bool silent = false);
    void export_can_table();

    // Display rows from the worker.
    void append_log(const FrameRowBatch& batch);
    // The window's 30 ms refresh: the rows the worker logged since the last one, queued rows
    // into the table, the live row count, statistics.
    void refresh();
    // The right-hand tab changed: rows are made and kept only while the monitor is visible.
    void set_visible(bool visible);
    // Holds the table as it is: rows that arrive meanwhile are counted as not shown, while the
    // recording, the statistics and the filter over the kept rows go on.
    void set_display_paused(bool paused);

    // The worker's write failure: the recording has ended; the status line and journal say so.
    void on_write_failure();

    bool can_recording = false;
    QString can_record_path;
    int can_record_displayed_count = 0;
    std::deque<FrameRow> log_queue;
    // Display rows that reached the queue's limit before a refresh took them, or that arrived
    // while the display was paused.
    quint64 dropped_rows = 0;
    bool display_paused = false;

  private:
    void set_status(const QString& text, const QString& style);
    void update_statistics();
    void write_export(const QString& path, const std::vector<FrameRow>& rows, bool candump);

    MonitorPage& page_;
    WindowServices& window_;
    std::function<double()> clock_;
    std::optional<double> stats_time_;
    BusCounts stats_counts_;
};
