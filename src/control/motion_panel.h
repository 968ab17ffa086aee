// The live-control groups of the middle column: motion targets, control buttons, release
// guard, diagnostics and the two motion check boxes.
#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class MotionPanel : public QWidget {
    Q_OBJECT
  public:
    // Selector entries 0, 1, 2 stand for these operating modes.
    static constexpr int MODE_OF_ENTRY[3] = {5, 0, 2};
    // The keys that stop and disable the drive as "停止 (失能)" does, wherever the focus is in
    // the window; its tool tip names them.
    static constexpr QKeyCombination STOP_KEY{Qt::Key_Escape};
    static constexpr QKeyCombination STOP_MNEMONIC{Qt::ALT | Qt::Key_S};

    explicit MotionPanel(QWidget* parent = nullptr);

    // Enables and styles the target fields for selector entry `index`.
    void on_mode_changed(int index);
    int op_mode() const { return op_mode_; }

    // Motion group
    QComboBox* combo_mode;
    QLineEdit* edit_pos;
    QLineEdit* edit_vel;
    QLineEdit* edit_current;
    QLineEdit* edit_torque_speed_limit;
    QLineEdit* edit_profile_velocity;
    QLineEdit* edit_accel;
    QLineEdit* edit_decel;
    QPushButton* btn_apply_targets;
    QComboBox* combo_control_node;
    QLabel* lbl_firmware_version;
    QLabel* lbl_sdo_result;
    QPushButton* btn_read_firmware_version;
    QPushButton* btn_zero_position;
    QPushButton* btn_start_calibration;
    // Control group
    QPushButton* btn_enable;
    QPushButton* btn_disable;
    QPushButton* btn_reset_fault;
    // Release guard
    QCheckBox* chk_dyno_release_guard;
    QLabel* lbl_dyno_release_guard;
    QPushButton* btn_read_dyno_release_guard;
    // Diagnostics
    QPushButton* btn_read_fault_snapshot;
    QPushButton* btn_read_diag_trace;
    QPushButton* btn_open_bct_capture;  // the dual-encoder capture window
    QPlainTextEdit* lbl_fault_snapshot;
    // Check boxes
    QCheckBox* chk_auto_pdo;
    QCheckBox* chk_broadcast_motion;

  signals:
    void mode_changed(int op_mode);

  private:
    int op_mode_ = 2;
};
