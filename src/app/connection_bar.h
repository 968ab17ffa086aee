// The connection bar at the top of the window: interface, channel, adapter scan, data rate,
// connect and disconnect, motor model and language button, and the connection sequences with
// the data-rate handshake. The window adds its own steps to those sequences through
// ConnectionSteps.
#pragma once

#include <QWidget>
#include <functional>

#include "can/adapter_table.h"
#include "protocol/bytes.h"

class CanWorker;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class WindowServices;

// What the window does around the bar's own steps of connecting and disconnecting.
class ConnectionSteps {
  public:
    virtual ~ConnectionSteps() = default;
    virtual void after_connect() = 0;
    // Before the worker closes the bus, and after, when the operator disconnects.
    virtual void before_disconnect() = 0;
    virtual void after_disconnect() = 0;
    // Before the worker closes the bus for a reconnect at the new data rate.
    virtual void before_rate_reconnect() = 0;
    // The drive's last reported mode is 0: the data rate may change.
    virtual bool motor_stopped() const = 0;
};

class ConnectionBar : public QWidget {
    Q_OBJECT
  public:
    static constexpr int NOMINAL_BITRATE = 1000000;
    static constexpr int CONNECT_STATUS_DELAY_MS = 80;
    static constexpr int RATE_RECONNECT_DELAY_MS = 100;
    static constexpr int RATE_RECONNECT_WAIT_MS = 1200;

    ConnectionBar(AdapterTable adapters, CanWorker& worker, WindowServices& window,
                  ConnectionSteps& steps, QWidget* parent = nullptr);

    void on_interface_changed(const QString& interface);
    // The chosen entry as the adapter table names it, whatever the language shows.
    QString interface_entry() const;
    void scan_adapter();
    // The file chooser of the replay's channel.
    void choose_recording();
    // The replay's speed and pause as the operator set them.
    void apply_replay_speed();
    void toggle_replay_pause();
    // The end of the recording played back: the connection closes and the line says why.
    void end_replay(const QString& text);
    void toggle_connection();
    void connect_now();
    // `by_operator`: the journal says the operator asked for it.
    void disconnect_now(bool by_operator = true);
    void apply_bitrate();
    // The data-rate answer of the command-result table; false for any other function.
    bool handle_command_result(int function, int result, const QByteArray& payload);
    void reconnect_after_bitrate_change();
    // Hands the adapter to an upgrade: the window's own users of the bus stop and the bus
    // closes, without the journal lines of an operator's disconnect.
    void release_for_upgrade();

    // The interface name the worker opens for the current list entry.
    QString selected_interface() const;
    int selected_data_bitrate() const;

    bool is_connected = false;

    QComboBox* combo_interface;
    QLineEdit* edit_channel;
    QPushButton* btn_scan_adapter;
    // Shown instead of the scan button while the replay is the interface.
    QWidget* replay_controls;
    QPushButton* btn_choose_recording;
    QComboBox* combo_replay_speed;  // recorded seconds per second as item data; 0: fastest
    QPushButton* btn_replay_pause;
    QComboBox* combo_bitrate;
    QPushButton* btn_apply_bitrate;
    QPushButton* btn_connect;
    QComboBox* combo_motor_model;
    QPushButton* btn_language;
    QSpinBox* spin_node_id;    // not placed: set through the bus list
    QLabel* lbl_adapter_info;  // below the grid, full width

  protected:
    void changeEvent(QEvent* event) override;

  private:
    // The channel field as wide as the chosen interface needs, in the field's current font.
    void fit_channel_field();
    void set_connect_button(bool connected);
    void set_replay_paused(bool paused);
    // The replay control of the chosen interface; null unless it plays a recording.
    ReplayControl* replay_control() const;

    AdapterTable adapters_;
    CanWorker& worker_;
    WindowServices& window_;
    ConnectionSteps& steps_;
};
