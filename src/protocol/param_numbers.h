// Parameter numbers the host and the simulated drive use by name rather than from a catalogue.
#pragma once

// User settings, stored in flash.
inline constexpr int PARAM_POSITION_STIFFNESS = 257;  // position-loop Kp / 100
inline constexpr int PARAM_DAMPING = 258;             // velocity-loop Kp / 2
inline constexpr int PARAM_CURRENT_LIMIT = 259;       // A
inline constexpr int PARAM_SPEED_LIMIT = 260;         // rad/s, output side
inline constexpr int PARAM_ACCEL_LIMIT = 261;         // rad/s², output side
inline constexpr int PARAM_GEAR_RATIO = 262;          // motor turns per output turn
inline constexpr int PARAM_ANTI_COGGING = 263;        // 0/1, stored but unused
inline constexpr int PARAM_DITHER_AMPLITUDE = 264;    // A
inline constexpr int PARAM_BREAKAWAY_BOOST = 265;     // 0..1
inline constexpr int PARAM_GEARBOX_ZERO = 266;        // rad, gearbox encoder zero offset
inline constexpr int PARAM_MOTOR_ZERO = 267;          // turns, motor encoder zero offset
inline constexpr int PARAM_CONTINUOUS_IQ = 268;       // A, torque-mode continuous current
inline constexpr int PARAM_PEAK_IQ = 269;             // A, torque-mode peak current
inline constexpr int PARAM_PEAK_IQ_TIME = 270;        // s, time the peak current is allowed

// Motor data, stored in flash (calibration results the operator may correct).
inline constexpr int PARAM_PHASE_RESISTANCE = 769;  // Ω
inline constexpr int PARAM_PHASE_INDUCTANCE = 770;  // H

// Live values, read-only: the fall-backs of a status reply without extension A.
inline constexpr int PARAM_MOTOR_ENCODER_POS = 1025;    // rad
inline constexpr int PARAM_GEARBOX_ENCODER_POS = 1026;  // rad
inline constexpr int PARAM_IQ_ACTUAL = 1027;            // A
inline constexpr int PARAM_IQ_TARGET = 1028;            // A

// Runtime register of the motor encoder's BCT trimming: axis × 256 + value, never saved.
inline constexpr int PARAM_BCT_PROFILE = 1106;

// Current envelope, read-only.
inline constexpr int PARAM_ALLOWED_IQ = 1139;           // A, allowed Iq now
inline constexpr int PARAM_I2T_USAGE = 1140;            // %
inline constexpr int PARAM_PEAK_TIME_REMAINING = 1141;  // s at full peak current
inline constexpr int PARAM_DERATING_ACTIVE = 1142;      // 0/1

// Protective-fault snapshot, latched by the firmware at its last protective stop.
inline constexpr int PARAM_SNAPSHOT_FIRST = 1040;
inline constexpr int PARAM_SNAPSHOT_VALID = 1040;
inline constexpr int PARAM_SNAPSHOT_FLAGS = 1041;
inline constexpr int PARAM_SNAPSHOT_VBUS = 1042;          // V
inline constexpr int PARAM_SNAPSHOT_PEAK_CURRENT = 1043;  // A, three-phase peak
inline constexpr int PARAM_SNAPSHOT_IQ_ACTUAL = 1044;     // A
inline constexpr int PARAM_SNAPSHOT_IQ_TARGET = 1045;     // A
inline constexpr int PARAM_SNAPSHOT_SPI_WORD = 1048;      // last raw SPI word of the MA600
inline constexpr int PARAM_SNAPSHOT_LAST_ANGLE = 1049;    // last valid 14-bit angle
inline constexpr int PARAM_SNAPSHOT_SPEED = 1050;         // rad/s at the fault
inline constexpr int PARAM_SNAPSHOT_PEAK_SPEED = 1051;    // rad/s, peak of this run
inline constexpr int PARAM_STOP_SOURCE = 1052;
inline constexpr int PARAM_RESET_CAUSE = 1053;
inline constexpr int PARAM_SNAPSHOT_NFAULT_LOW = 1054;  // consecutive nFAULT-low samples
inline constexpr int PARAM_SNAPSHOT_LAST = 1067;

// Stop sources of parameter 1052.
inline constexpr int STOP_SOURCE_NONE = 0;
inline constexpr int STOP_SOURCE_CAN_DISABLE = 1;
inline constexpr int STOP_SOURCE_PROTECTIVE = 3;

// Runtime diagnostics of the current loop and the speed measurement.
inline constexpr int PARAM_DIAG_MODULATION = 1077;
inline constexpr int PARAM_DIAG_VQ = 1079;           // V
inline constexpr int PARAM_DIAG_PHASE_PEAK = 1080;   // A, largest phase current now
inline constexpr int PARAM_DIAG_IQ_TARGET = 1083;    // A
inline constexpr int PARAM_DIAG_IQ_FILTERED = 1084;  // A
inline constexpr int PARAM_DIAG_REPEAT_PERCENT = 1113;
inline constexpr int PARAM_DIAG_RAW_SPEED = 1114;        // rad/s, motor shaft
inline constexpr int PARAM_DIAG_POSITION_SPEED = 1115;   // rad/s, motor shaft
inline constexpr int PARAM_DIAG_ESTIMATOR_SPEED = 1116;  // rad/s, motor shaft
inline constexpr int PARAM_DIAG_AVERAGE_STEP = 1118;     // counts
inline constexpr int PARAM_DIAG_LARGEST_STEP = 1119;     // counts

// Release-guard records of the drive (RAM only).
inline constexpr int PARAM_GUARD_STATUS = 1164;        // status bits, bit 0 = on
inline constexpr int PARAM_GUARD_ACTIONS = 1167;       // actions since power-up
inline constexpr int PARAM_GUARD_ACTION_SPEED = 1168;  // rad/s output at the last action
inline constexpr int PARAM_GUARD_ACTION_IQ = 1169;     // A at the last action
inline constexpr int PARAM_GUARD_ACTION_VBUS = 1170;   // V at the last action
