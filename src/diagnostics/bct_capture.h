// The dual-encoder capture run: the BCT trimming written into the drive's runtime register,
// a slow velocity command repeated every 100 ms, five seconds of settling, then a
// dual-encoder snapshot every 50 ms for the chosen duration; at the stop the samples are
// analysed, saved as CSV and compared with the other trimming taken at the same axis,
// direction and speed. A snapshot failure or a refused velocity command aborts the run with
// the motor stopped and nothing saved.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "diagnostics/bct_analysis.h"

class DriveLink;
class QTimer;

// What the operator chose on the page; read once at the start.
struct BctCaptureSettings {
    int bct = 0;             // 0..255
    int axis = 1;            // 1 ETX, 2 ETY, 0 off
    double direction = 1.0;  // +1 or -1
    double speed = 0.05;     // rad/s at the output
    int duration_s = 30;     // of the capture proper, after settling
};

// What the capture reads of, and does to, the program around it.
struct BctCaptureContext {
    std::function<BctCaptureSettings()> settings;
    // The drive's last reported run mode is not 0, or the control word is enabled.
    std::function<bool()> drive_busy;
    std::function<void(const QString& title, const QString& text)> warn;
    // A Yes/No question, No by default; true for Yes.
    std::function<bool(const QString& title, const QString& text)> confirm;
    // The status poll, stopped for the capture and restarted afterwards at its interval.
    QTimer* status_poll = nullptr;
    int status_poll_ms = 50;
    std::function<double()> clock;    // monotonic seconds
    std::function<QString()> folder;  // where the CSV goes (made with its parents)
};

class BctCapture : public QObject {
    Q_OBJECT
  public:
    static constexpr int SAMPLE_MS = 50;
    static constexpr int MOTION_MS = 100;
    static constexpr int WRITE_TIMEOUT_MS = 1500;
    static constexpr int SETTLE_DELAY_MS = 300;  // after the register write, before motion
    static constexpr double SETTLE_SECONDS = 5.0;
    static constexpr double RESPONSE_WAIT_SECONDS = 0.2;  // then the snapshot is asked again
    static constexpr double MOTION_RAMP = 0.1;            // rad/s² both ways
    static constexpr int DISABLE_REPEATS = 3;

    enum class Phase { Idle, Settling, Capturing };

    static const QString STYLE_GREY, STYLE_BLUE, STYLE_BOLD_BLUE, STYLE_BOLD_RED, STYLE_RED,
        STYLE_BOLD_GREEN;

    BctCapture(DriveLink& link, BctCaptureContext context, QObject* parent = nullptr);

    void start_bct_capture();
    // The operator's stop, and what disconnecting, an upgrade start and closing call: a
    // pending register write is cancelled; a running capture stops the motor, is analysed
    // and saved.
    void stop_bct_capture();
    // Takes the register-write answer while it is awaited, and the snapshot and velocity
    // answers while a capture runs.
    bool handle_command_result(int function, int result, const QByteArray& payload);

    bool active() const { return phase_ != Phase::Idle; }
    bool write_pending() const { return write_pending_; }
    Phase phase() const { return phase_; }
    int missed_responses() const { return missed_responses_; }
    const std::vector<BctSample>& samples() const { return sampler_.samples(); }
    // The latest analysis per trimming, axis, direction and speed, for the window's life.
    const std::map<BctResultKey, BctResult>& results() const { return results_; }
    const QString& last_csv_path() const { return last_csv_path_; }

    QTimer* capture_timer;  // 50 ms: _request_bct_sample
    QTimer* motion_timer;   // 100 ms: _send_bct_motion_heartbeat

  signals:
    void status_changed(const QString& text, const QString& style);
    // Idle: start and the settings enabled, stop disabled. Busy: all disabled; the stop button
    // comes back with `stop_enabled` once the capture begins.
    void controls_idle(bool idle);
    void stop_enabled(bool enabled);
    // The phase points of the latest analysis; empty to clear the curve.
    void curve_changed(const std::vector<BctPhasePoint>& points);

  private:
    void take_write_answer(int result, const QByteArray& payload);
    void begin_capture();
    void request_sample();
    void send_motion();
    void send_disable();
    void take_snapshot(int result, const QByteArray& payload);
    void abort(const QString& reason);
    // Timers stopped, motor disabled, back to idle, the status poll restarted.
    void wind_down();
    void finish(std::vector<BctSample> samples);
    double now() const { return context_.clock(); }
    void show(const QString& text, const QString& style);

    DriveLink& link_;
    BctCaptureContext context_;
    QTimer* write_timer_;
    QTimer* begin_timer_;
    BctCaptureSettings run_;
    Phase phase_ = Phase::Idle;
    bool write_pending_ = false;
    bool sample_pending_ = false;
    double sample_request_time_ = 0.0;
    double settle_started_ = 0.0;
    double capture_started_ = 0.0;
    BctSampler sampler_;
    int missed_responses_ = 0;
    std::map<BctResultKey, BctResult> results_;
    QString last_csv_path_;
};
