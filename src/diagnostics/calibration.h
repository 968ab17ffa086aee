// Motor calibration started from the host: the safety preconditions and the operator's
// confirmation, the start request with the firmware's confirmation word, then the stage,
// quality flags and probe values polled every 500 ms until success or a decoded failure. The
// results stay in the drive; nothing here writes a parameter.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

#include "protocol/calibration_payloads.h"

class DriveLink;
class QTimer;

struct CalibrationSettings {
    // Sent unchanged in every start request; it must be the word the drive's firmware checks.
    QByteArray confirmation_word =
        QByteArray(CALIBRATION_WORD.data(), qsizetype(CALIBRATION_WORD.size()));
};

// What the calibration reads of, and does to, the program around it.
struct CalibrationContext {
    std::function<bool()> broadcast_motion;  // the broadcast-motion box is ticked
    std::function<void(const QString& title, const QString& text)> warn;
    // A Yes/No question, No by default; true for Yes.
    std::function<bool(const QString& title, const QString& text)> confirm;
    std::function<bool()> english;       // the interface language
    std::function<QString()> model_key;  // "phi12_1204", "phi16_dual" or "phi25"
    std::function<bool()> status_poll_running;
    std::function<bool()> heartbeat_on;
    // Unticks the heartbeat box, stops the status poll, sets the control word to disabled and
    // sends one motion command with it.
    std::function<void()> stop_motion;
    // Restarts the status poll at 50 ms when a drive has been discovered on the bus.
    std::function<void()> restart_status_poll;
    std::function<void(bool enabled)> set_button_enabled;
    // The result line and its tool tip.
    std::function<void(const QString& text, const QString& style)> show_result;
};

class Calibration : public QObject {
    Q_OBJECT
  public:
    static constexpr int START_DELAY_MS = 150;
    static constexpr int START_TIMEOUT_MS = 1500;
    static constexpr int POLL_MS = 500;
    static constexpr int FIRST_STATUS_DELAY_MS = 100;
    static const QString STYLE_WAITING, STYLE_GREEN, STYLE_RED;

    Calibration(DriveLink& link, CalibrationContext context, CalibrationSettings settings = {},
                QObject* parent = nullptr);

    void start_calibration_from_pc();
    void request_calibration_status();
    // Takes every start and status answer (the generic command step never sees them).
    bool handle_command_result(int function, int result, const QByteArray& payload);
    // Timers stopped, nothing restored (closing).
    void stop_timers();
    bool polling() const;
    const CalibrationSettings& settings() const { return settings_; }

    bool calibration_restore_status_poll = false;

  signals:
    // The run ended: success, or a failure, refusal or time-out with its text. Also emitted,
    // with the warning's text, when a start is refused before anything is sent (no bus,
    // broadcast motion), and with an empty text when the operator answers No.
    void finished(bool success, const QString& text);

  private:
    void send_start();
    void on_start_timeout();
    void take_start_answer(int result);
    void take_status(const QByteArray& payload);
    void restore_polling();
    void start_polling();
    void stop_polling();
    void show(const QString& text, const QString& style);

    DriveLink& link_;
    CalibrationContext context_;
    CalibrationSettings settings_;
    QTimer* start_timer_;
    QTimer* poll_timer_;
    QTimer* send_delay_timer_;    // the 150 ms between stopping motion and the start request
    QTimer* first_status_timer_;  // the first status request after acceptance
};

// Texts of the decoding tables.
QString calibration_stage_name(int stage);
QString calibration_failure_text(int detail);
QString calibration_rejection_text(int code);
QString calibration_model_name(const QString& key, bool english);
