// The status group of the middle column: device identity, control and CAN health, speed
// diagnostics, sensor values and the values converted through the gear ratio.
#pragma once

#include "ui/steady_group_box.h"

class QLabel;

class StatusPanel : public SteadyGroupBox {
    Q_OBJECT
  public:
    explicit StatusPanel(QWidget* parent = nullptr);

    // Device identity and transmission
    QLabel *lbl_device_node, *lbl_device_firmware_summary, *lbl_device_uid_summary,
        *lbl_device_runtime_summary, *lbl_active_gear_ratio, *lbl_can_bitrate_summary,
        *lbl_encoder_zero_summary;
    // Control and CAN health
    QLabel *lbl_sw, *lbl_err, *lbl_mode, *lbl_can_health, *lbl_iq_target, *lbl_iq_error;
    // Speed diagnostics
    QLabel *lbl_speed_diag_rates, *lbl_speed_diag_physical, *lbl_speed_diag_estimator,
        *lbl_speed_diag_encoder;
    // Sensor measurements
    QLabel *lbl_motor_encoder_pos, *lbl_motor_turns, *lbl_gearbox_encoder_pos,
        *lbl_gearbox_raw_angle, *lbl_iq_actual, *lbl_temperature;
    // Calculated gearbox output
    QLabel *lbl_pos, *lbl_output_angle_turns, *lbl_vel, *lbl_motor_velocity, *lbl_torq,
        *lbl_gearbox_zeroed, *lbl_dual_encoder_error, *lbl_position_error;
};
