// The drive's RAM-only release guard for dynamometer tests: written and read back before
// every enable in direct-current mode. It reports a read-back that matches the request with
// confirmed_for_start(); whoever asked then sends the enable.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <optional>

#include "protocol/bytes.h"

class MotionPanel;
class QTimer;
class WindowServices;

class ReleaseGuard : public QObject {
    Q_OBJECT
  public:
    enum class Action { None, SetForStart, VerifyForStart, QueryManual };
    static constexpr int TIMEOUT_MS = 1500;

    ReleaseGuard(MotionPanel& panel, WindowServices& window, QObject* parent = nullptr);

    bool pending() const { return pending_action != Action::None; }
    void request_state_for_start(bool enable);
    void query_dyno_release_guard();
    void on_checkbox_changed(bool ticked);
    // The guard's row of the command-result table: a diagnostic-trace answer while a request
    // is pending.
    bool handle_command_result(int function, int result, const QByteArray& payload);
    void handle_answer(ByteView payload);
    void request_timeout();
    // Disable: the request in flight is dropped. Disconnect: the guard's state is unknown too.
    void drop_pending();
    void on_disconnected();
    void forget_confirmation();

    Action pending_action = Action::None;
    bool desired_enabled = false;
    std::optional<bool> confirmed_enabled;
    int state = 0;

  signals:
    // The guard state was written and read back as requested: the enable may go out.
    void confirmed_for_start();
    // A valid state answer: the guard's state byte and its action count.
    void state_read(int state, quint32 action_count);

  private:
    void set_status(const QString& text, const QString& color = QStringLiteral("#286090"));
    void enable_buttons();

    MotionPanel& panel_;
    WindowServices& window_;

  public:
    QTimer* timeout_timer;
};
