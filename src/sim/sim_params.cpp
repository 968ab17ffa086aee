// Parameter dictionary of the simulated Φ16 dual-row gear motor (STM32G431, 24 V bus, 36:1).
#include "sim/sim_params.h"

#include <algorithm>

#include "protocol/param_numbers.h"

const std::vector<SimParamSpec>& sim_param_specs() {
    constexpr SimParamKind FLASH = SimParamKind::Flash;
    constexpr SimParamKind FIXED = SimParamKind::Fixed;
    constexpr SimParamKind SESSION = SimParamKind::Session;
    constexpr SimParamKind LIVE = SimParamKind::Live;
    constexpr SimParamKind RUNTIME = SimParamKind::Runtime;

    // Ascending by number, one entry each, so callers may binary-search.
    static const std::vector<SimParamSpec> specs = {
        // Nameplate hints compiled into the firmware.
        {1, "Rated current hint (A)", 2.0f, false, 0.0f, 0.0f, FIXED},
        {2, "Pole-pair hint", 5.0f, false, 0.0f, 0.0f, FIXED},
        {3, "Maximum speed hint (rad/s)", 7.5f, false, 0.0f, 0.0f, FIXED},

        // User settings. Stiffness and damping are the position and velocity gains at
        // scales 1/100 and 1/2, so 257/517 and 258/515 must agree.
        {PARAM_POSITION_STIFFNESS, "Position stiffness (position-loop Kp / 100)", 0.2f, true, 0.0f,
         1.0f, FLASH},
        {PARAM_DAMPING, "Damping (velocity-loop Kp / 2)", 0.025f, true, 0.0f, 1.0f, FLASH},
        {PARAM_CURRENT_LIMIT, "Current limit (A)", 2.0f, true, 0.0f, 3.0f, FLASH},
        {PARAM_SPEED_LIMIT, "Output-shaft speed limit (rad/s)", 6.0f, true, 0.0f, 100000.0f, FLASH},
        {PARAM_ACCEL_LIMIT, "Output-shaft acceleration limit (rad/s^2)", 20.0f, true, 0.0f,
         100000.0f, FLASH},
        {PARAM_GEAR_RATIO, "Gear ratio", 36.0f, true, 0.001f, 10000.0f, FLASH},
        // Stored but ignored by the control code of this firmware generation.
        {PARAM_ANTI_COGGING, "Anti-cogging enable", 0.0f, true, 0.0f, 1.0f, FLASH},
        // Off by default: it adds audible noise and heat.
        {PARAM_DITHER_AMPLITUDE, "Dither amplitude (A)", 0.0f, true, 0.0f, 100.0f, FLASH},
        {PARAM_BREAKAWAY_BOOST, "Breakaway boost", 0.0f, true, 0.0f, 1.0f, FLASH},
        {PARAM_GEARBOX_ZERO, "Gearbox encoder zero offset (rad)", 1.234f, true, -100000.0f,
         100000.0f, FLASH},
        {PARAM_MOTOR_ZERO, "Motor encoder zero offset (turn)", 0.0f, true, -1000000.0f, 1000000.0f,
         FLASH},
        {PARAM_CONTINUOUS_IQ, "Continuous Iq limit (A)", 1.2f, true, 0.3f, 3.0f, FLASH},
        {PARAM_PEAK_IQ, "Peak Iq limit (A)", 1.8f, true, 0.3f, 3.0f, FLASH},
        {PARAM_PEAK_IQ_TIME, "Peak Iq allowed time (s)", 2.0f, true, 0.2f, 3.0f, FLASH},

        // Control gains. Current-loop Ki/Kp equals R/L of the motor below (pole-zero
        // cancellation at about 1.2 krad/s), with Ki at the firmware's post-calibration 2240.
        {513, "Current-loop Kp", 0.448f, true, 0.01f, 2.0f, FLASH},
        {514, "Current-loop Ki", 2240.0f, true, 10.0f, 12000.0f, FLASH},
        {515, "Velocity-loop Kp (damping x 2)", 0.05f, true, 0.0f, 0.1f, FLASH},
        {516, "Velocity-loop Ki", 0.01f, true, 0.0f, 1.0f, FLASH},
        {517, "Position-loop Kp (stiffness x 100)", 20.0f, true, 0.0f, 200.0f, FLASH},
        {518, "High-speed current bandwidth factor", 1.0f, true, 0.5f, 2.5f, FLASH},
        {519, "Commutation frequency factor", 0.0f, false, 0.0f, 0.0f, FIXED},

        // Motor data: R and L are written by calibration and may be edited by hand.
        {769, "Phase resistance (ohm)", 1.6f, true, 0.001f, 20.0f, FLASH},
        {770, "Phase inductance (H)", 3.2e-4f, true, 1e-7f, 0.1f, FLASH},
        {771, "Configured pole pairs", 5.0f, false, 0.0f, 0.0f, FIXED},
        // Model placeholders, not identified by calibration. The flux linkage matches the
        // output torque constant of 0.337 N·m/A (1.5 x 5 pole pairs x 36:1).
        {772, "Flux linkage (Wb)", 0.00125f, false, 0.0f, 0.0f, FIXED},
        {773, "Rotor inertia (kg·m^2)", 1.0e-7f, false, 0.0f, 0.0f, FIXED},
        {774, "Coulomb friction (N·m)", 0.0f, false, 0.0f, 0.0f, FIXED},
        {775, "Viscous friction", 0.0f, false, 0.0f, 0.0f, FIXED},
        // Read-only mirrors of the output-shaft limits 260 and 261, following them.
        {PARAM_ENVELOPE_MAX_VELOCITY, "Envelope maximum velocity (rad/s)", 6.0f, false, 0.0f, 0.0f,
         LIVE},
        {PARAM_ENVELOPE_MAX_ACCEL, "Envelope maximum acceleration (rad/s^2)", 20.0f, false, 0.0f,
         0.0f, LIVE},
        {785, "Breakaway torque (N·m)", 0.0f, false, 0.0f, 0.0f, FIXED},

        // Results of the calibration run of this power cycle; the drive comes up calibrated.
        {800, "Calibrated phase resistance (ohm)", 1.6f, false, 0.0f, 0.0f, SESSION},
        {801, "Calibrated phase inductance (H)", 3.2e-4f, false, 0.0f, 0.0f, SESSION},
        {802, "Pole-pair diagnostic (configured value)", 5.0f, false, 0.0f, 0.0f, FIXED},
        {803, "Encoder motion error (%)", 1.8f, false, 0.0f, 0.0f, SESSION},
        // 127 marks a completed calibration, it is not a quality score.
        {804, "Calibration completed this boot (127 = done)", 127.0f, false, 0.0f, 0.0f, SESSION},
        {805, "Lowest bus voltage during calibration (V)", 23.7f, false, 0.0f, 0.0f, SESSION},
        {806, "Motor forward travel (turn)", 1.0f, false, 0.0f, 0.0f, SESSION},
        {807, "Motor reverse travel (turn)", 1.0f, false, 0.0f, 0.0f, SESSION},
        {808, "Motor net displacement (turn)", 0.002f, false, 0.0f, 0.0f, SESSION},
        {809, "Motor maximum excursion (turn)", 1.0f, false, 0.0f, 0.0f, SESSION},
        {810, "Larger-direction travel share (%)", 50.0f, false, 0.0f, 0.0f, SESSION},
        // Backlash and sampling make the gearbox side read slightly short of one motor turn.
        {811, "Output-encoder displacement in motor turns (turn)", 0.985f, false, 0.0f, 0.0f,
         SESSION},
        {812, "Forward dual-encoder difference (%)", 1.5f, false, 0.0f, 0.0f, SESSION},
        {813, "Forward/reverse angle difference, mean (count)", 18.5f, false, 0.0f, 0.0f, SESSION},
        {814, "Forward/reverse angle difference, max (count)", 42.0f, false, 0.0f, 0.0f, SESSION},
        {815, "Current zero offset max ripple (ADC count)", 6.0f, false, 0.0f, 0.0f, SESSION},
        {816, "MCU temperature at calibration start (°C)", 35.0f, false, 0.0f, 0.0f, SESSION},
        // The temperature ADC pauses during calibration, so the cached stop value equals the start.
        {817, "MCU temperature at calibration stop, cached (°C)", 35.0f, false, 0.0f, 0.0f,
         SESSION},
        {818, "Estimated pole pairs", 5.0f, false, 0.0f, 0.0f, SESSION},
        {819, "Output encoder data valid (0/1)", 1.0f, false, 0.0f, 0.0f, SESSION},

        // Status fall-backs for firmware whose status frame lacks the sensor fields.
        {PARAM_MOTOR_ENCODER_POS, "Motor encoder position (rad)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {PARAM_GEARBOX_ENCODER_POS, "Gearbox encoder position (rad)", 0.0f, false, 0.0f, 0.0f,
         LIVE},
        {PARAM_IQ_ACTUAL, "Actual Iq (A)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {PARAM_IQ_TARGET, "Target Iq (A)", 0.0f, false, 0.0f, 0.0f, LIVE},

        // Protective-fault snapshot: empty until the first protective stop latches one.
        {1040, "Fault snapshot valid", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1041, "Fault flags at fault", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1042, "Bus voltage at fault (V)", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1043, "Three-phase peak current at fault (A)", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1044, "Actual Iq at fault (A)", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1045, "Target Iq at fault (A)", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1046, "MA600 communication failures", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1047, "MA600 angle anomalies", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1048, "Last MA600 SPI word", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1049, "Last valid 14-bit angle", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1050, "Speed at fault (rad/s)", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1051, "Peak speed this run (rad/s)", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1052, "Stop source code", 0.0f, false, 0.0f, 0.0f, SESSION},
        // A cold power-up leaves the reset-pin and brown-out flags set.
        {1053, "Reset-cause flags of this boot", 65.0f, false, 0.0f, 0.0f, SESSION},
        {1054, "Consecutive nFAULT-low samples", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1055, "MA600 anomaly frames start tick (ms)", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1056, "Anomaly frame 1 SPI word", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1057, "Anomaly frame 1 14-bit angle", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1058, "Anomaly frame 1 angle difference (count)", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1059, "Anomaly frame 1 time after start (us)", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1060, "Anomaly frame 2 SPI word", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1061, "Anomaly frame 2 14-bit angle", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1062, "Anomaly frame 2 angle difference (count)", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1063, "Anomaly frame 2 time after start (us)", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1064, "Anomaly frame 3 SPI word", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1065, "Anomaly frame 3 14-bit angle", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1066, "Anomaly frame 3 angle difference (count)", 0.0f, false, 0.0f, 0.0f, SESSION},
        {1067, "Anomaly frame 3 time after start (us)", 0.0f, false, 0.0f, 0.0f, SESSION},

        // Runtime diagnostics: encoder health, current loop.
        {1072, "MA600 readings rejected", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1073, "Samples held for anomaly", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1074, "Encoder recoveries", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1075, "Largest rejected difference (count)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1076, "Anomaly hold active", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1077, "Requested modulation amplitude", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1078, "Voltage-vector scale factor", 1.0f, false, 0.0f, 0.0f, LIVE},
        {1079, "q-axis voltage command (V)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1080, "Largest phase current (A)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1081, "Effective current-PI Kp", 0.448f, false, 0.0f, 0.0f, LIVE},
        {1082, "Effective current-PI Ki", 2240.0f, false, 0.0f, 0.0f, LIVE},
        {1083, "Current-loop target Iq (A)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1084, "Filtered actual Iq (A)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1085, "Encoder tracking residual (count)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1086, "Encoder tracking residual peak (count)", 0.0f, false, 0.0f, 0.0f, LIVE},
        // Motor-shaft plausibility bound for encoder steps, with margin over 7.5 rad/s x 36.
        {1087, "Reference speed limit (rad/s)", 300.0f, false, 0.0f, 0.0f, LIVE},
        {1088, "Consecutive anomaly-hold samples", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1089, "Consecutive anomaly-hold samples, peak", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1090, "Anomaly-hold samples stop threshold", 3.0f, false, 0.0f, 0.0f, LIVE},

        // Speed measurement (1 s window at 20 kHz FOC), interrupt load, CAN health.
        // The motor encoder's BCT trimming (axis x 256 + value): a RAM register the host writes
        // for a capture; never saved, back to ETX with 0 at power-up.
        {1106, "BCT profile", 256.0f, true, 0.0f, 65535.0f, RUNTIME},

        {1110, "Limited-speed capture stop reason", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1111, "ADC/FOC interrupt rate (Hz)", 20000.0f, false, 0.0f, 0.0f, LIVE},
        {1112, "Encoder sample rate (Hz)", 10000.0f, false, 0.0f, 0.0f, LIVE},
        {1113, "Repeated encoder samples (%)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1114, "Motor speed from raw counts (rad/s)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1115, "Motor speed from position differences (rad/s)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1116, "Motor speed of the control estimator (rad/s)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1117, "Estimator to count speed ratio", 1.0f, false, 0.0f, 0.0f, LIVE},
        {1118, "Average absolute encoder step (count)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1119, "Largest encoder step since start (count)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1120, "Speed measurement window (ms)", 1000.0f, false, 0.0f, 0.0f, LIVE},
        {1121, "FOC interrupt duration (us)", 12.5f, false, 0.0f, 0.0f, LIVE},
        {1122, "FOC interrupt maximum duration (us)", 18.0f, false, 0.0f, 0.0f, LIVE},
        {1123, "FOC interrupt overrun count", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1124, "CAN controller recoveries", 0.0f, false, 0.0f, 0.0f, LIVE},
        // The FDCAN driver reports "busy" while started.
        {1125, "CAN driver state code", 2.0f, false, 0.0f, 0.0f, LIVE},
        {1126, "CAN error code", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1127, "CAN transmit frames dropped", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1128, "CAN receive read errors", 0.0f, false, 0.0f, 0.0f, LIVE},

        // Current envelope: the full peak budget is available after power-up.
        {PARAM_ALLOWED_IQ, "Allowed Iq now (A)", 1.8f, false, 0.0f, 0.0f, LIVE},
        {PARAM_I2T_USAGE, "I2t usage (%)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {PARAM_PEAK_TIME_REMAINING, "Equivalent full-peak time remaining (s)", 2.0f, false, 0.0f,
         0.0f, LIVE},
        {PARAM_DERATING_ACTIVE, "Automatic derating active (0/1)", 0.0f, false, 0.0f, 0.0f, LIVE},

        // Power stage and high-speed recorder state.
        {1143, "Bus voltage, filtered (V)", 24.0f, false, 0.0f, 0.0f, LIVE},
        {1144, "Bus voltage, raw (V)", 24.0f, false, 0.0f, 0.0f, LIVE},
        {1145, "Phase A current (A)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1146, "Phase B current (A)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1147, "Phase C current (A)", 0.0f, false, 0.0f, 0.0f, LIVE},
        // Zero current sits near mid-scale of the 12-bit ADC.
        {1148, "Phase A raw ADC (count)", 2047.0f, false, 0.0f, 0.0f, LIVE},
        {1149, "Phase B raw ADC (count)", 2049.0f, false, 0.0f, 0.0f, LIVE},
        {1150, "Phase C raw ADC (count)", 2045.0f, false, 0.0f, 0.0f, LIVE},
        {1151, "Current reconstruction and ADC flags", 0.0f, false, 0.0f, 0.0f, LIVE},
        // Standby: nSLEEP high and encoder ready, gate driver not enabled.
        {1152, "nFAULT/EN/nSLEEP and run state bits", 12.0f, false, 0.0f, 0.0f, LIVE},
        {1153, "PWM compare 1", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1154, "PWM compare 2", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1155, "PWM compare 3", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1156, "High-speed recorder trigger reasons", 0.0f, false, 0.0f, 0.0f, LIVE},
        // Armed, nothing captured yet.
        {1157, "High-speed recorder state", 1.0f, false, 0.0f, 0.0f, LIVE},
        {1158, "nFAULT edge count", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1159, "ADC rail samples", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1160, "Reconstructed current samples", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1161, "Multi-phase rail samples", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1162, "Lowest filtered bus voltage in window (V)", 24.0f, false, 0.0f, 0.0f, LIVE},
        {1163, "Lowest raw bus voltage in window (V)", 23.9f, false, 0.0f, 0.0f, LIVE},

        // Release guard: RAM only, off and without actions after every power-up.
        {1164, "Release guard status bits", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1165, "Release guard stall confirmation time (s)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1166, "Release guard protective output Iq (A)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1167, "Release guard action count", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1168, "Output speed at last guard action (rad/s)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1169, "Actual Iq at last guard action (A)", 0.0f, false, 0.0f, 0.0f, LIVE},
        {1170, "Bus voltage at last guard action (V)", 0.0f, false, 0.0f, 0.0f, LIVE},
    };
    return specs;
}

const SimParamSpec* find_sim_param_spec(int number) {
    const auto& specs = sim_param_specs();
    const auto it =
        std::lower_bound(specs.begin(), specs.end(), number,
                         [](const SimParamSpec& spec, int wanted) { return spec.number < wanted; });
    return it != specs.end() && it->number == number ? &*it : nullptr;
}
