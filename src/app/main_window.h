// The main window: owns the CAN worker, the shared timers, the journal, the connection bar and
// the features; routes every error text and every command and parameter reply through two
// ordered tables, and holds the steps of the connection and close sequences that touch several
// features.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/connection_bar.h"
#include "can/can_worker.h"
#include "recording/event_journal.h"
#include "ui/message_presenter.h"
#include "ui/window_services.h"

class BctCapture;
class BctPage;
class BusPanel;
class LanguageSwitch;
class Calibration;
class CompleteRecording;
class DiagTrace;
class FaultSnapshot;
class BusScan;
class DeviceSummary;
class FlashBatch;
class FlashPage;
class UpgradePage;
class WaveControl;
class FrameMonitor;
class MonitorPage;
class MotionControl;
class MotionPanel;
class ReleaseGuard;
class PlotPage;
class QScrollArea;
class QSplitter;
class QTabWidget;
class QTimer;
class SimNetwork;
class StatusDisplay;
class StatusPanel;

struct MainWindowOptions {
    QString log_root;  // empty: chosen by the usual rule
    qint64 journal_max_bytes = EventJournal::DEFAULT_MAX_BYTES;
    std::shared_ptr<SimNetwork> network;          // empty: one simulated drive at node 1
    std::shared_ptr<MessagePresenter> presenter;  // empty: modal message boxes
    bool start_with_simulator = false;
    std::function<double()> clock;   // monotonic seconds; empty: the system's
    CanWorker::BusOpener opener;     // empty: the adapter table with the simulator
    QString bct_folder;              // empty: "BCT采集数据" by the executable or in Documents
    QString qt_translations_folder;  // empty: where Qt keeps its own translations
};

class MainWindow : public QMainWindow, public WindowServices, public ConnectionSteps {
    Q_OBJECT
  public:
    // A row of a routing table: true when it took the reply, which ends the routing.
    using CommandRoute = std::function<bool(int function, int result, const QByteArray& payload)>;
    using ParamRoute = std::function<bool(int number, double value, int attribute)>;

    static constexpr int STATUS_POLL_MS = 50;
    static constexpr int CONNECT_DEFAULTS_DELAY_MS = 160;
    static constexpr int CONNECT_VERSION_DELAY_MS = 850;

    explicit MainWindow(MainWindowOptions options = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    // WindowServices
    bool connected() const override { return connection_bar->is_connected; }
    CanWorker& worker() override { return *can_worker; }
    int worker_node() const override { return can_worker->node_id(); }
    void record_event(const QString& message, EventLevel level = EventLevel::Info) override;
    void show_message(MessagePresenter::Kind kind, const QString& title,
                      const QString& text) override;
    bool phi16_dual() const override;
    void set_result_text(const QString& text) override;

    // ConnectionSteps
    void after_connect() override;
    void before_disconnect() override;
    void after_disconnect() override;
    void before_rate_reconnect() override;
    bool motor_stopped() const override;

    QString ask_save_path(const QString& title, const QString& default_path, const QString& filters,
                          QString* selected_filter) override;
    QString ask_open_path(const QString& title, const QString& folder,
                          const QString& filters) override;
    bool ask_yes_no(const QString& title, const QString& text) override;
    QString log_folder() const override { return log_root; }
    void show_error(const QString& text) override;
    void open_log_directory();
    void on_motor_model_changed();
    void send_commander(int function, const Bytes& payload = {}) override;
    int selected_control_node() override;
    // The two routing tables: every command result and every parameter reply passes the rows
    // in order until one takes it.
    void update_command_ui(int function, int result, const QByteArray& payload);
    void update_param_ui(int number, double value, int attribute);
    // One parameter read or write to the control node, with its waiting text; nothing while
    // disconnected. `sub` is a sub-index the protocol does not carry (always 0).
    void sdo_read_quick(int number, int sub = 0);
    void sdo_write_quick(int number, int sub, double value);
    std::vector<CommandRoute> command_routes;
    std::vector<ParamRoute> param_routes;
    void request_status(std::optional<int> node = std::nullopt);
    void on_right_tab_changed(int index);

    // State
    QString log_root;
    QString event_log_path;
    std::unique_ptr<EventJournal> event_logger;
    CanWorker* can_worker = nullptr;
    std::shared_ptr<SimNetwork> sim_network;

    ConnectionBar* connection_bar = nullptr;

    // Layout
    QSplitter* middle_splitter;
    BusPanel* bus_panel;
    QScrollArea* pdo_scroll;
    MotionPanel* motion_panel;
    StatusPanel* status_panel;
    QTabWidget* right_tabs;
    MonitorPage* log_tab;
    FrameMonitor* frame_monitor;
    PlotPage* graph_tab;
    UpgradePage* ota_tab;
    FlashPage* flash_tab;

    StatusDisplay* status_display;
    MotionControl* motion_control;
    BusScan* bus_scan;
    DeviceSummary* device_summary;
    FlashBatch* flash_batch;
    WaveControl* wave_control;
    ReleaseGuard* release_guard;
    FaultSnapshot* fault_snapshot;
    DiagTrace* diag_trace;
    Calibration* calibration;
    BctPage* bct_tab;  // a window of its own, opened from the diagnostics group
    BctCapture* bct_capture;
    LanguageSwitch* language = nullptr;
    CompleteRecording* complete_recording = nullptr;
    double last_explicit_status_request_monotonic = 0.0;

    QTimer* timer_status;
    QTimer* timer_ui;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void init_ui();
    void init_diagnostics();
    void init_bct_capture();
    void init_language();
    void init_stop_keys();
    void build_routes();
    // The warning box of an action that needs the bus.
    void warn_not_connected();

    bool initial_columns_applied_ = false;
    std::shared_ptr<MessagePresenter> presenter_;
    std::function<double()> clock_;
    CanWorker::BusOpener bus_opener_;
    QString bct_folder_;
    QString qt_translations_folder_;
};
