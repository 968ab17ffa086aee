// Motion targets and the enable state: the motion frame of the selected mode, sent on every
// change and repeated by the worker's heartbeat while the drive is enabled; enable, disable,
// fault clearing, encoder zero and the generic command results.
#pragma once

#include <QByteArray>
#include <QObject>
#include <array>
#include <functional>
#include <optional>

#include "protocol/bytes.h"

class MotionPanel;
class QLineEdit;
class ReleaseGuard;
class WindowServices;

inline constexpr double BUILD75_CONTINUOUS_MAX_A = 3.0;
inline constexpr double BUILD75_PEAK_MAX_A = 3.0;
inline constexpr double BUILD75_SPEED_MAX_RAD_S = 7.5;

struct MotionFrame {
    int function;
    int node;
    Bytes data;
};

class MotionControl : public QObject {
    Q_OBJECT
  public:
    static constexpr int CONTROL_DISABLED = 6;
    static constexpr int CONTROL_ENABLED = 15;

    MotionControl(MotionPanel& panel, WindowServices& window, ReleaseGuard& guard,
                  QObject* parent = nullptr);

    bool enabled() const { return (control_word & 15) == 15; }
    bool apply_pdo_targets();
    MotionFrame build_motion_frame();
    void send_pdo_frame();
    void send_pdo_frame_once();
    void toggle_auto_pdo(bool ticked);
    void motor_enable();
    // The enable itself, once the release guard (direct-current mode) has confirmed its state.
    void finish_motor_enable();
    void motor_disable();
    void motor_reset_fault();
    void zero_position();
    // A read of the output speed limit (260) or the acceleration limit (261) becomes the
    // motion targets it bounds, in their fields too. False for any other number.
    bool take_limit_parameter(int number, double value);
    // The generic step of the command-result table; false when the function has no name.
    bool handle_command_result(int function, int result, const QByteArray& payload = {});

    int control_word = CONTROL_DISABLED;
    double target_pos = 0.0, target_vel = 0.0, target_current = 0.0, torque_speed_limit = 6.8;
    double profile_velocity = 1.0, target_accel = 1.0, target_decel = 1.0;
    // Text of the flash page's peak-Iq editor, once that page exists.
    std::function<std::optional<QString>()> peak_limit_text;

  signals:
    // The encoder-zero answer asks for the two zero offsets again.
    void zero_offsets_changed();
    // The drive was enabled; the release guard's confirmation ("不适用" outside direct current).
    void enabled_with_guard(const QString& guard_text);

  private:
    void limit_targets();
    // The seven text fields in parsing order, with the target each one sets.
    std::array<std::pair<QLineEdit*, double*>, 7> target_fields();

    MotionPanel& panel_;
    WindowServices& window_;
    ReleaseGuard& guard_;
};
