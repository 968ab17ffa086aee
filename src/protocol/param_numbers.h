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
