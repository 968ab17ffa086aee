// The device summary: which drive the window talks to (node, firmware version, UID, bootloader
// or application) and the transmission values it really uses (gear ratio, both encoder zero
// offsets). Everything cached belongs to one node; a node change drops it, and reads scheduled
// for an older node or an older request are cancelled through a generation counter.
#pragma once

#include <QByteArray>
#include <QObject>
#include <functional>
#include <optional>
#include <string>

#include "protocol/payloads.h"

class MotionPanel;
class StatusDisplay;
class StatusPanel;
class WindowServices;

// What the summary needs of the window around it.
struct DeviceSummaryContext {
    // The discovered record that belongs to `node`, if exactly one can be told apart.
    std::function<std::optional<DeviceInfo>(int node)> device_for_node;
    // A flash write batch is running or flash reads are pending: the defaults wait.
    std::function<bool()> flash_busy;
    std::function<int()> data_bitrate;  // the connection bar's selection; 0 without one
    std::function<void(int number)> read_parameter;
    // Forgets the status stream of the old node (rate, freshness, counters, limiter).
    std::function<void()> reset_status_state;
};

class DeviceSummary : public QObject {
    Q_OBJECT
  public:
    static constexpr int DEFAULTS_SPACING_MS = 120;
    static constexpr double RATIO_MIN = 0.001;
    static constexpr double RATIO_CHANGE = 0.000001;

    DeviceSummary(StatusPanel& panel, MotionPanel& motion, StatusDisplay& display,
                  WindowServices& window, DeviceSummaryContext context, QObject* parent = nullptr);

    // Speed and acceleration limits, gear ratio, gearbox and motor zero, 120 ms apart.
    void read_motion_defaults();
    void read_firmware_version();
    void prepare_for_node(int node);
    // Drops the node and every cached value (disconnect) and cancels scheduled reads.
    void clear();
    void refresh();
    // The version answer of the command-result table; false for any other reply.
    bool handle_command_result(int function, int result, const QByteArray& payload);
    // Gear ratio and zero offsets from a supported parameter reply; never ends the routing.
    void take_parameter(int number, double value);

    // The summary node's identity as the panel shows it: the last version answer, replaced by
    // the discovered record that belongs to the node.
    struct Identity {
        std::optional<std::string> version, uid;
        std::optional<bool> in_bootloader;
    };
    Identity identity() const;

    std::optional<int> summary_parameter_node;
    int summary_read_generation = 0;
    std::optional<double> active_motor_encoder_offset;
    std::optional<std::string> summary_device_version;
    std::optional<std::string> summary_device_uid;
    std::optional<bool> summary_device_in_bootloader;
    // The gear ratio and the gearbox zero offset live in the status display, whose arithmetic
    // uses them.
    std::optional<double>& active_gear_ratio();
    std::optional<double>& active_gearbox_offset();

  private:
    void read_summary_parameter(int number, int node, int generation);
    void forget_values();

    StatusPanel& panel_;
    MotionPanel& motion_;
    StatusDisplay& display_;
    WindowServices& window_;
    DeviceSummaryContext context_;
};
