// The main window: owns the CAN worker, the timers, the journal, the connection bar and the
// panels; routes every error text and runs the connect, disconnect, rate-change and close
// sequences.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "can/can_worker.h"
#include "recording/event_journal.h"
#include "ui/message_presenter.h"
#include "ui/window_services.h"

class BusPanel;
class MonitorPage;
class MotionControl;
class MotionPanel;
class ReleaseGuard;
class PlotPage;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QSplitter;
class QTabWidget;
class QTimer;
class SimNetwork;
class StatusDisplay;
class StatusPanel;

// Display text of the built-in simulator in the interface list.
inline const QString SIMULATOR_ENTRY = QStringLiteral("内置模拟驱动器");

struct MainWindowOptions {
    QString log_root;  // empty: chosen by the usual rule
    qint64 journal_max_bytes = EventJournal::DEFAULT_MAX_BYTES;
    std::shared_ptr<SimNetwork> network;          // empty: one simulated drive at node 1
    std::shared_ptr<MessagePresenter> presenter;  // empty: modal message boxes
    bool start_with_simulator = false;
    std::function<double()> clock;  // monotonic seconds; empty: the system's
};

class MainWindow : public QMainWindow, public WindowServices {
    Q_OBJECT
  public:
    static constexpr int NOMINAL_BITRATE = 1000000;

    explicit MainWindow(MainWindowOptions options = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    // WindowServices
    bool connected() const override { return is_connected; }
    CanWorker& worker() override { return *can_worker; }
    void record_event(const QString& message, EventLevel level = EventLevel::Info) override;
    void show_message(MessagePresenter::Kind kind, const QString& title,
                      const QString& text) override;
    bool phi16_dual() const override;
    void set_result_text(const QString& text) override;

    void show_error(const QString& text);
    void on_interface_changed(const QString& interface);
    void scan_adapter();
    void toggle_connection();
    void apply_bitrate();
    void reconnect_after_bitrate_change();
    void open_log_directory();
    void on_motor_model_changed();
    void send_commander(int function, const Bytes& payload = {}) override;
    int selected_control_node() override;
    void update_command_ui(int function, int result, const QByteArray& payload);
    void request_status(std::optional<int> node = std::nullopt);
    void on_right_tab_changed(int index);

    // The interface name the worker opens for the current selector entry.
    QString selected_interface() const;
    int selected_data_bitrate() const;

    // State
    bool is_connected = false;
    QString log_root;
    QString event_log_path;
    std::unique_ptr<EventJournal> event_logger;
    CanWorker* can_worker = nullptr;
    std::shared_ptr<SimNetwork> sim_network;

    // Connection bar
    QComboBox* combo_interface;
    QLineEdit* edit_channel;
    QPushButton* btn_scan_adapter;
    QComboBox* combo_bitrate;
    QPushButton* btn_apply_bitrate;
    QPushButton* btn_connect;
    QComboBox* combo_motor_model;
    QPushButton* btn_language;
    QLabel* lbl_adapter_info;
    QSpinBox* spin_node_id;  // not placed: set through the bus list

    // Layout
    QSplitter* middle_splitter;
    BusPanel* bus_panel;
    QScrollArea* pdo_scroll;
    MotionPanel* motion_panel;
    StatusPanel* status_panel;
    QTabWidget* right_tabs;
    MonitorPage* log_tab;
    PlotPage* graph_tab;
    QWidget* ota_tab;
    QWidget* flash_tab;

    StatusDisplay* status_display;
    MotionControl* motion_control;
    ReleaseGuard* release_guard;
    double last_explicit_status_request_monotonic = 0.0;

    QTimer* timer_status;
    QTimer* timer_ui;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void init_ui();
    QWidget* build_connection_bar();
    void connect_now();
    void disconnect_now();
    void set_connect_button(bool connected);

    bool initial_columns_applied_ = false;
    std::shared_ptr<MessagePresenter> presenter_;
    std::function<double()> clock_;
};
