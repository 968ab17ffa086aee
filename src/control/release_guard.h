// The drive's RAM-only release guard for dynamometer tests: written and read back before
// every enable in direct-current mode; the enable goes out only when the read-back matches.
#pragma once

#include <QObject>
#include <QString>
#include <optional>

#include "protocol/bytes.h"

class MotionControl;
class MotionPanel;
class QTimer;
class WindowServices;

class ReleaseGuard : public QObject {
    Q_OBJECT
  public:
    enum class Action { None, SetForStart, VerifyForStart, QueryManual };
    static constexpr int TIMEOUT_MS = 1500;
    static constexpr uint8_t SUBCOMMAND = 3;

    ReleaseGuard(MotionPanel& panel, MotionControl& motion, WindowServices& window,
                 QObject* parent = nullptr);

    bool pending() const { return pending_action != Action::None; }
    void request_state_for_start(bool enable);
    void query_dyno_release_guard();
    void on_checkbox_changed(bool ticked);
    // An answer of the diagnostic-trace function while a request is pending.
    void handle_answer(ByteView payload);
    void request_timeout();
    void finish_motor_enable();
    // Disable: the request in flight is dropped. Disconnect: the guard's state is unknown too.
    void drop_pending();
    void on_disconnected();
    void forget_confirmation();

    Action pending_action = Action::None;
    bool desired_enabled = false;
    std::optional<bool> confirmed_enabled;
    int state = 0;

  private:
    void set_status(const QString& text, const QString& color = QStringLiteral("#286090"));
    void enable_buttons();

    MotionPanel& panel_;
    MotionControl& motion_;
    WindowServices& window_;

  public:
    QTimer* timeout_timer;
};
