// Bus scan and node-ID assignment: one broadcast enumeration lists the drives by node and UID
// with their ID conflicts, the operator picks the control node, and a drive's node ID is
// changed through its UID, which works while several drives share a node.
#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "protocol/payloads.h"

class BusPanel;
class MotionPanel;
class QListWidgetItem;
class QSpinBox;
class QTimer;
class WindowServices;

// What the scan needs of the window around it.
struct BusScanContext {
    std::function<void()> stop_status_poll;
    std::function<void()> start_status_poll;  // at 50 ms, unless running
    std::function<void(std::optional<int> node)> request_status;
    std::function<int()> run_mode;  // the drive's last reported mode
    // The device summary follows the node the operator picks.
    std::function<void(int node)> prepare_summary;
    std::function<void()> refresh_summary;
    std::function<void()> read_motion_defaults;
    // Flash reads make way for a scan; with the flash page visible and no batch running, a new
    // control node is read in full there (true) instead of its motion defaults.
    std::function<void()> cancel_flash_reads;
    std::function<bool()> flash_page_reads_node;
    // Every record taken in, for the upgrade page's bootloader check box.
    std::function<void(const DeviceInfo&)> device_seen;
};

class BusScan : public QObject {
    Q_OBJECT
  public:
    static constexpr int SCAN_WINDOW_MS = 500;
    static constexpr int MONITOR_DELAY_MS = 80;
    static constexpr int ASSIGN_TIMEOUT_MS = 1200;
    static constexpr int RESCAN_DELAY_MS = 150;
    static constexpr int DEFAULTS_DELAY_MS = 80;

    BusScan(BusPanel& panel, MotionPanel& motion, QSpinBox& connect_node, WindowServices& window,
            BusScanContext context, QObject* parent = nullptr);

    void scan_motors();
    void finish_motor_scan();
    void start_scanned_motor_monitoring();
    void update_device_list(const DeviceInfo& device);
    void on_motor_selection_changed(QListWidgetItem* current);
    void on_control_node_changed(int index);
    void assign_selected_node_id();
    void on_node_id_changed(int node, int result);
    void node_id_change_timeout();
    // The node commands go to: the selector's node, stored into the worker's node ID, or the
    // worker's node ID while "当前节点" is selected.
    int selected_control_node();
    // The record of `node`: the current list entry's when it has that node, else the only
    // discovered one with it; none when there are none or several.
    std::optional<DeviceInfo> device_for_node(int node) const;
    // The record of the current list entry, if it is still known.
    std::optional<DeviceInfo> selected_device() const;

    std::map<std::string, DeviceInfo> discovered_devices;  // by UID text
    std::optional<std::string> pending_node_uid;
    QTimer* node_id_timer;

  private:
    void read_defaults_later();
    // Node IDs that more than one discovered UID reports.
    std::map<int, int> devices_per_node() const;
    // The scan line; its colour changes only when one is given.
    void set_scan_text(const QString& text, const QString& color = {});

    BusPanel& panel_;
    MotionPanel& motion_;
    QSpinBox& connect_node_;
    WindowServices& window_;
    BusScanContext context_;
    int scan_generation_ = 0;  // the newest scan's
};
