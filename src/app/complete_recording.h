// The one-button complete test recording: a new folder with every frame, every status record,
// a rotation through the drive's internal diagnostic parameters, the events and state snapshots
// at start and end; after the operator's stop the fault snapshot and the high-speed trace are
// collected by themselves, then the summary is written. It only observes the drive. It touches
// the frame and wave recordings, the diagnostics and the flash page's values, so it lives with
// the window that owns them all.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "recording/complete_record_files.h"
#include "recording/test_statistics.h"
#include "ui/test_chart.h"

class MainWindow;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QWidget;
struct DiagTraceResult;
struct WaveSample;

class CompleteRecording : public QObject {
    Q_OBJECT
  public:
    inline static const QString RECORD_FOLDER = QStringLiteral("完整测试记录");
    // Why no recording starts while a trace download runs.
    inline static const QString TRACE_DOWNLOAD_RUNNING =
        QStringLiteral("高速故障瞬态正在下载。请等待下载结束后，再开始一键完整记录。");
    static constexpr int PARAMETER_POLL_MS = 50;
    static constexpr int STOP_FAILSAFE_MS = 45000;
    static constexpr int TRACE_STEP_DELAY_MS = 3000;
    static constexpr double TRACE_WAIT_SECONDS = 8.0;
    static constexpr int SNAPSHOT_RETRY_MS = 100;
    static constexpr int TRACE_BUSY_RETRY_MS = 250;

    explicit CompleteRecording(MainWindow& window);

    // The bar under the connection bar.
    QWidget* bar;
    QPushButton* btn_start;
    QPushButton* btn_mark_load;
    QPushButton* btn_mark_release;
    QLineEdit* edit_external_peak;
    QPushButton* btn_stop;
    QPushButton* btn_open;
    QLabel* lbl_status;

    void start_complete_recording();
    void stop_complete_recording(bool silent = false);
    void mark_complete_record_event(const QString& marker);
    void open_complete_record_directory();
    // Every parameter reply, first of all the routing; never ends the routing.
    void write_complete_parameter_record(int number, double value, int attribute);
    // Each row the wave recording wrote.
    void update_stats(const WaveSample& sample, const std::string& time);
    // Every event the window records, while a recording runs.
    void write_event(EventLevel level, const QString& message);
    // The window's 30 ms refresh: the live counts.
    void refresh();
    // A later change of the metadata while recording (a new key goes to the end).
    void set_metadata(const QString& key, const QString& value);
    // The trace download ended while the stop waits for it.
    void on_trace_finished(const DiagTraceResult& result);

    bool recording() const { return recording_; }
    bool stopping() const { return stopping_; }
    // The folder of the current or most recent recording of this run (empty before the first).
    const QString& folder() const { return folder_; }
    QTimer* parameter_timer;
    const TestStatistics& statistics() const { return stats_; }
    const QString& diagnostic_result() const { return diag_result_; }
    const QString& last_marker() const { return last_marker_; }

  private:
    void set_status(const QString& text, const QString& style);
    void set_buttons(bool recording);
    std::vector<std::pair<QString, QString>> metadata_at_start() const;
    void poll_parameter();
    void trace_step();
    void on_failsafe();
    void finalize(bool silent);
    void write_state(const QString& stage);

    MainWindow& w_;
    bool recording_ = false;
    bool stopping_ = false;
    QString folder_;
    QDateTime started_at_;
    std::optional<QDateTime> operator_stop_at_;
    double started_monotonic_ = 0.0;
    double trace_wait_deadline_ = 0.0;
    bool unanswered_warned_ = false;  // the snapshot's missing answers are journalled
    std::vector<std::pair<QString, QString>> metadata_;
    EventFile events_;
    ParameterLog parameters_;
    QString parameter_path_, can_path_, wave_path_;
    int parameter_index_ = 0;
    TestStatistics stats_;
    std::vector<ChartEvent> chart_events_;
    QString last_marker_;
    QString diag_result_ = QStringLiteral("未请求");
    std::optional<int> stopped_wave_points_;  // the wave recording as stopped by the operator
    QTimer* failsafe_timer_;
    quint64 generation_ = 0;  // cancels the delayed steps of an ended stop
};
