// The simulated drive's parameter dictionary: every number the host program reads, with the
// value a freshly flashed drive of this family would hold.
#pragma once

#include <cstdint>
#include <vector>

enum class SimParamKind {
    Flash,    // stored setting: written, saved to flash, restored at power-up
    Fixed,    // read-only constant of the firmware or the motor model
    Session,  // read-only, set by this power cycle (calibration state and results)
    Live,     // read-only, computed by the drive model while it runs
    Runtime,  // writable RAM register: never saved, its default again after power-up
};

struct SimParamSpec {
    uint16_t number;
    const char* name;     // short English description
    float default_value;  // factory value (Flash), constant (Fixed, Session), initial (Live)
    bool writable;        // attribute 4 when true, 1 otherwise
    float min, max;       // inclusive write range, for writable entries
    SimParamKind kind;
};

// Read-only mirrors of the output-shaft speed and acceleration limits (260, 261).
inline constexpr int PARAM_ENVELOPE_MAX_VELOCITY = 783;  // rad/s
inline constexpr int PARAM_ENVELOPE_MAX_ACCEL = 784;     // rad/s²

// Every number a drive of this family answers; a number absent from the table answers with
// attribute 255.
const std::vector<SimParamSpec>& sim_param_specs();
// The entry of `number`, or null when the drive does not know it.
const SimParamSpec* find_sim_param_spec(int number);
