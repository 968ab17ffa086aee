// One simulated drive: identity, parameter dictionary with flash, and a small physical model of
// a gear motor with two encoders, answering Commander requests as the firmware does. Requests
// are answered by handlers, one file per request family, found through one table by function.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/bootloader_layout.h"
#include "protocol/bytes.h"
#include "protocol/calibration_payloads.h"
#include "protocol/diagnostic_payloads.h"
#include "protocol/payloads.h"
#include "protocol/trace_payloads.h"

// How the drive answers the release-guard sub-command, for tests of the host's checks.
enum class SimGuardBehaviour {
    Normal,
    RefuseSet,       // the set answer reports a refusal
    IgnoreSet,       // the set is acknowledged but the state does not change
    BadQueryAnswer,  // the query answer is malformed
};

// A dynamometer on the output shaft playing one load test for a drive in direct-current mode.
// Its clock starts when the drive is enabled in that mode: free run, a brake torque ramped up
// until the shaft stalls, a hold at stall during which the drive's current collapses for a
// moment, then the brake lets go. The brake is a hysteresis-type brake: its torque opposes the
// motion whatever the speed and holds a standstill up to its value; it never drives the shaft.
// The defaults play a whole test in about 10 s at 2 A and a 6.8 rad/s current-mode speed limit.
struct SimDynoProfile {
    double free_seconds = 2.0;    // coupled, brake off: the shaft runs up to its free speed
    double ramp_seconds = 3.0;    // the brake torque rising from 0 to load_nm
    double hold_seconds = 3.0;    // the brake at load_nm; the load is let go at the end
    double load_nm = 2.5;         // N·m at the output; 2 A give about 1.15 N·m there
    double inertia = 0.2;         // kg·m² of the dynamometer's rotor and coupling, at the output
    double collapse_after = 1.2;  // s into the hold: the drive's current collapses
    double collapse_seconds = 0.6;    // and recovers after this long
    double collapse_fraction = 0.35;  // share of its target the drive delivers meanwhile

    // Brake torque at the output (N·m), `t` seconds after the test started.
    double load_at(double t) const;
    // Whether the drive's current is collapsed `t` seconds after the test started.
    bool collapsed_at(double t) const;
    // When the brake lets go, in seconds after the test started.
    double release_at() const { return free_seconds + ramp_seconds + hold_seconds; }
};

struct SimDriveConfig {
    std::array<uint8_t, 12> uid{};
    int node = 1;
    uint32_t version = 0x01040B4B;             // v1.4.11 build 75
    uint32_t bootloader_version = 0x01000000;  // v1.0.0
    bool in_bootloader = false;
    size_t status_bytes = 63;  // 15, 31 or 63, as older and newer firmware answer
    // Data phase the application listens and answers at; the bootloader always runs 1M/1M.
    int data_bitrate = 1000000;
    SimGuardBehaviour guard = SimGuardBehaviour::Normal;
    // Application variants
    // Acknowledges the first enter-bootloader request but keeps running (and answering the
    // probe as the application), as a firmware that missed the jump.
    bool ignore_first_enter_boot = false;
    // Bootloader variants
    bool legacy_manifest_only = false;  // knows only the 4-byte address form of SET_ADDR
    std::optional<int> node_after_go;   // the application comes back on another node
    bool silent_first_erase = false;    // the first erase request gets no answer at all
    bool late_previous_ack = false;  // every write answer follows a stale copy of the previous one
    std::optional<int> cursor_jump_at;  // the answer to this chunk reports a cursor 8 bytes ahead
    // Parameter variants
    std::set<int> silent_params;       // read requests for these numbers get no answer at all
    std::set<int> missing_params;      // unknown: reads answer attribute 255, writes RESULT_UNKNOWN
    std::set<int> refused_writes;      // writes answer RESULT_REFUSED_RUNNING and change nothing
    std::set<int> misnumbered_writes;  // write answers for these name the number after them
    bool refuse_save_and_reset = false;  // save and factory reset answer RESULT_REFUSED_RUNNING
    // Diagnostics
    int trace_samples = 400;  // samples the high-speed recorder freezes around a trigger
    int trace_protocol = 3;   // 1, 2 or 3: the sample and metadata layout
    int trace_period_us = 100;
    std::string calibration_word{CALIBRATION_WORD};  // the word a calibration start must carry
    std::optional<int> calibration_failure;          // the calibration fails with this detail code
    std::optional<int> calibration_quality;  // a finished calibration reports this, not 0x7F
    // A dynamometer on the output shaft: the drive plays its test at every fresh enable in
    // direct-current mode (see SimDrive::dyno_elapsed).
    std::optional<SimDynoProfile> dyno;
    // The motor-side encoder's error amplitude (degrees) with the BCT trimming at 0.
    double bct_error_deg = 0.8;
    // The gearbox-side encoder does not answer: every dual-encoder snapshot is marked invalid.
    bool bct_gearbox_encoder_silent = false;
};

// What a request produces: zero, one or more response payloads, each sent from `node`.
struct SimReply {
    int function;  // the request's function; the response adds the response offset
    int node;
    Bytes payload;
};

class SimDrive {
  public:
    // The supply the simulated drive runs on, V.
    static constexpr double BUS_VOLTAGE = 24.0;
    // Fault codes the model raises.
    static constexpr int FAULT_OVER_CURRENT = 0x0002;
    static constexpr int FAULT_OVER_SPEED = 0x0004;
    static constexpr int FAULT_OVER_TEMPERATURE = 0x0010;
    // Sub-command of the diagnostic-trace function that sets and reads the release guard.
    static constexpr uint8_t GUARD_SUBCOMMAND = DIAG_SUBCOMMAND_RELEASE_GUARD;
    // The guard arms once a current of at least GUARD_STALL_CURRENT has held the output at or
    // under GUARD_STALL_SPEED (rad/s) for GUARD_STALL_CONFIRM_SECONDS, and acts when the load
    // then lets go and the shaft reaches the current-mode speed limit.
    static constexpr double GUARD_STALL_CURRENT = 1.0;
    static constexpr double GUARD_STALL_SPEED = 0.3;
    static constexpr double GUARD_STALL_CONFIRM_SECONDS = 0.2;
    // The trigger bit of the high-speed recorder for a release-guard action.
    static constexpr uint32_t TRACE_REASON_RELEASE_GUARD = 32;

    // Results of parameter and flash requests.
    static constexpr int RESULT_OK = 0;
    static constexpr int RESULT_REFUSED_RUNNING = 1;
    static constexpr int RESULT_OUT_OF_RANGE = 2;
    static constexpr int RESULT_READ_ONLY = 3;
    static constexpr int RESULT_UNKNOWN = 4;
    static constexpr int RESULT_BAD_REQUEST = 5;

    SimDrive(const SimDriveConfig& config, double now);

    // Advances the model to `now` (monotonic seconds).
    void advance(double now);
    // Handles one request addressed to `target_node` (the identifier's node byte).
    std::vector<SimReply> handle(int function, int target_node, ByteView payload, double now);
    // Power off and on: unsaved parameters are lost, motion stops, faults clear.
    void power_cycle(double now);

    static constexpr uint32_t APP_BASE = bootloader::APP_BASE;
    static constexpr uint32_t APP_SIZE = bootloader::APP_SIZE;
    static constexpr uint32_t PAGE_SIZE = bootloader::PAGE_SIZE;
    static constexpr int APP_FIRST_PAGE = bootloader::APP_FIRST_PAGE;

    int node() const { return node_; }
    bool in_bootloader() const { return in_bootloader_; }
    // The application area as the bootloader last wrote it, up to the manifest's length.
    Bytes written_image() const;
    // The data phase the drive listens at now: the bootloader's or the application's.
    int data_bitrate() const { return data_bitrate_; }
    const std::array<uint8_t, 12>& uid() const { return config_.uid; }
    std::string uid_text() const;

    // Model state, for tests and tools.
    int mode() const { return mode_; }
    int fault() const { return fault_; }
    double output_position() const;
    double output_velocity() const { return motor_velocity_ / gear_ratio(); }
    double motor_angle() const { return motor_angle_; }
    double temperature() const { return temperature_; }
    double iq_actual() const { return iq_actual_; }
    std::optional<double> param(int number) const;
    std::optional<double> saved_param(int number) const;
    Bytes status_payload() const;
    bool guard_enabled() const { return guard_enabled_; }
    uint32_t guard_actions() const { return guard_actions_; }
    // The frozen high-speed trace, when a trigger has frozen one since the last re-arm.
    std::optional<TraceMetadata> trace_metadata() const;
    const std::vector<TraceSample>& trace_samples() const { return trace_samples_; }
    // Seconds one calibration stage takes; 18 stages make a calibration.
    static constexpr double CALIBRATION_STAGE_SECONDS = 0.15;
    // Seconds into the dynamometer's test; none while no test runs. A test starts at the first
    // direct-current command that enables the drive after power-up or after a disable command,
    // so the host's repeated motion frames and the frames that re-enable the drive after a
    // release-guard action do not restart it; the next disable ends it and lets the brake go.
    std::optional<double> dyno_elapsed() const { return dyno_elapsed_; }
    // Amplitude (degrees) of the motor-side encoder's error over the motor turn with this BCT
    // profile (axis x 256 + value): ETX with 86 leaves a quarter of it, ETY makes it worse.
    double bct_error_amplitude_deg(int profile) const;
    // As if the guard had already acted this many times since power-up.
    void set_guard_actions(uint32_t count) { guard_actions_ = count; }

  private:
    // One request as a handler sees it.
    struct Request {
        int function;
        ByteView payload;
        double now;
    };
    using Handler = std::vector<SimReply> (SimDrive::*)(const Request&);
    // Which firmware answers a function.
    enum class Firmware { Application, Bootloader, Both };
    // One row of the handler table.
    struct HandlerRow {
        int function;
        Handler handler;
        Firmware firmware = Firmware::Application;
        bool every_node = false;  // answered whatever node the request addresses
    };

    // The rows of each request family, each from its own file; gathered once into one table.
    static std::vector<HandlerRow> motion_rows();         // sim_motion.cpp
    static std::vector<HandlerRow> param_request_rows();  // sim_param_requests.cpp
    static std::vector<HandlerRow> identity_rows();       // sim_identity.cpp
    static std::vector<HandlerRow> bootloader_rows();     // sim_bootloader.cpp
    static std::vector<HandlerRow> debug_rows();          // sim_debug.cpp
    static std::vector<HandlerRow> diagnostic_rows();     // sim_diagnostics.cpp
    static std::vector<HandlerRow> calibration_rows();    // sim_calibration.cpp
    static std::vector<HandlerRow> bct_rows();            // sim_bct.cpp
    static const HandlerRow* find_handler(int function);

    // Motion commands, status, clear alarm, encoder zero.
    std::vector<SimReply> handle_motion(const Request& request);
    std::vector<SimReply> handle_status(const Request& request);
    std::vector<SimReply> handle_clear_alarm(const Request& request);
    std::vector<SimReply> handle_encoder_zero(const Request& request);
    // Parameter read and write, save, factory reset.
    std::vector<SimReply> handle_read_param(const Request& request);
    std::vector<SimReply> handle_write_param(const Request& request);
    std::vector<SimReply> handle_save_params(const Request& request);
    std::vector<SimReply> handle_factory_reset(const Request& request);
    // Enumerate and read version, assignment by UID, data-rate switch, enter bootloader.
    std::vector<SimReply> handle_identity(const Request& request);
    std::vector<SimReply> handle_assign_uid(const Request& request);
    std::vector<SimReply> handle_data_rate(const Request& request);
    std::vector<SimReply> handle_enter_bootloader(const Request& request);
    // The bootloader: erase, set address, write, verify, go.
    std::vector<SimReply> handle_erase(const Request& request);
    std::vector<SimReply> handle_set_address(const Request& request);
    std::vector<SimReply> handle_write(const Request& request);
    std::vector<SimReply> handle_verify(const Request& request);
    std::vector<SimReply> handle_go(const Request& request);
    // The debug-command bridge.
    std::vector<SimReply> handle_debug(const Request& request);
    // The diagnostic trace and its release-guard sub-command.
    std::vector<SimReply> handle_diag_trace(const Request& request);
    std::vector<SimReply> handle_guard(const Request& request, const GuardRequest& guard);
    // Calibration start and status.
    std::vector<SimReply> handle_calibration_start(const Request& request);
    std::vector<SimReply> handle_calibration_status(const Request& request);
    CalibrationStatus calibration_status(double now) const;
    // The dual-encoder snapshot of a BCT capture.
    std::vector<SimReply> handle_bct_snapshot(const Request& request);
    bool calibrating(double now) const;

    // One reply from this drive's node to the request's function.
    std::vector<SimReply> reply(const Request& request, Bytes payload) const {
        return {{request.function, node_, std::move(payload)}};
    }
    std::vector<SimReply> result(const Request& request, int code) const {
        return reply(request, pack_result_reply(code));
    }
    StatusRecord status_record() const;
    DeviceInfo device_info() const;

    double gear_ratio() const;
    double p(int number) const { return params_.at(number); }
    // A protective stop: the fault latched, its snapshot and a frozen trace taken. `iq_command`
    // is the current the refused command asked for, when one did.
    void raise_fault(int code, std::optional<double> iq_command = std::nullopt);
    void latch_fault_snapshot(int code, double iq_target);
    // Freezes the recorder around now for these trigger reasons (bits of the trace metadata).
    void freeze_trace(uint32_t reasons, double iq_at_trigger);
    void rearm_trace();
    // The stop source the firmware reports (parameter 1052) when the drive stops.
    void note_stop(int source);
    void step(double dt);
    void step_position(double dt);
    void step_velocity_target(double target, double accel, double decel, double dt);
    // Inertia at the motor, the dynamometer's included (kg·m²).
    double inertia() const;
    // The dynamometer's brake torque now, as the motor feels it through the gearbox (N·m).
    double brake_at_motor() const;
    // The motor's velocity after `dt` under `torque` at the motor (friction included) and the
    // brake, which opposes the motion and holds a standstill up to its torque.
    double next_velocity(double torque, double dt) const;
    // The part of a current target the drive delivers now: all of it but in a collapse.
    double deliverable(double iq) const;
    void update_live_params();
    void update_runtime_diagnostics();
    bool running() const { return mode_ != 0; }

    static constexpr int BOOTLOADER_DATA_BITRATE = 1000000;
    static constexpr double OVER_TEMPERATURE = 90.0;  // °C
    static constexpr double FAULT_CLEAR_TEMPERATURE = 80.0;

    SimDriveConfig config_;
    int node_;
    int data_bitrate_;
    int app_data_bitrate_;          // restored when the bootloader starts the application
    std::map<int, double> params_;  // current values
    std::map<int, double> saved_;   // flash contents, restored at power-up
    double model_time_;

    // Physics on the motor side (rad, rad/s); the output is motor / gear ratio.
    double motor_angle_ = 0.0;
    double motor_velocity_ = 0.0;
    double iq_actual_ = 0.0;
    double iq_target_ = 0.0;
    double temperature_ = 30.0;
    double gearbox_mount_angle_ = 0.0;  // where the output encoder's magnet sits
    int mode_ = 0;
    int fault_ = 0;
    bool guard_enabled_ = false;        // RAM only: off after every power cycle
    double guard_stall_seconds_ = 0.0;  // how long the guard has seen the present stall
    std::optional<double> dyno_elapsed_;
    // Bootloader
    bool in_bootloader_;
    Bytes flash_ = Bytes(APP_SIZE, 0xFF);
    uint32_t manifest_length_ = 0;
    std::optional<uint32_t> manifest_crc_;
    bool manifest_set_ = false;
    uint32_t cursor_ = APP_BASE;
    uint8_t next_sequence_ = 0;
    bool verified_ = false;
    int erase_requests_ = 0;
    int enter_boot_requests_ = 0;
    // Debug-command bridge
    int fsm_state_ = 0;
    int calibration_step_ = 0;
    uint32_t guard_actions_ = 0;
    // Diagnostics: the recorder's frozen window, the run's peak speed, the calibration run.
    std::optional<TraceMetadata> trace_meta_;
    std::vector<TraceSample> trace_samples_;
    double peak_speed_ = 0.0;  // |output speed| since the drive last started moving
    std::optional<double> calibration_started_;
    uint32_t bct_noise_state_ = 1;

    // Active command, output side.
    double target_position_ = 0.0;
    double target_velocity_ = 0.0;
    double profile_velocity_ = 1.0;
    double accel_ = 1.0;
    double decel_ = 1.0;
    double target_iq_ = 0.0;
    double current_speed_limit_ = 2.0;
};
