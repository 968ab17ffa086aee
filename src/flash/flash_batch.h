// The flash parameter operations: read all catalogue parameters one request at a time, write
// edited values (optionally followed by a save to flash), save alone, factory reset, and the
// calibration report. One request of these is in flight at a time, guarded by two single-shot
// timers. Holds the device values and the set of edited-but-unwritten numbers; the page shows
// them. No widgets: the page listens to the signals, and the operator's boxes go through the
// window's services.
#pragma once

#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/real_text.h"
#include "params/flash_catalogue.h"

// A parameter value as the flash page and its batches show it: seven significant digits.
inline QString g7(double value) {
    return QString::fromStdString(general_real_text(value, 7));
}

class QTimer;
class WindowServices;

// What the batch reads of the window around it.
struct FlashBatchContext {
    std::function<QString(int number)> editor_text;  // the page's editor, as typed
    std::function<bool()> motor_stopped;  // reported mode 0 and the operator's enable off
    std::function<bool()> phi25_selected;
    std::function<void(int number)> read_param;
    std::function<void(int number, double value)> write_param;
    // For the calibration report: the node's identity as last read, the latest temperature.
    std::function<std::optional<QString>()> device_uid;
    std::function<std::optional<QString>()> firmware_version;
    std::function<std::optional<double>()> temperature;
    // An imported value goes into the page's editor as if typed.
    std::function<void(int number, const QString& text)> set_editor_text;
};

class FlashBatch : public QObject {
    Q_OBJECT
  public:
    static constexpr int READ_TIMEOUT_MS = 700;
    static constexpr int READ_RETRIES = 2;
    static constexpr int READ_PAUSE_MS = 20;
    static constexpr int WRITE_TIMEOUT_MS = 1000;
    static constexpr int SAVE_TIMEOUT_MS = 8000;
    static constexpr int REREAD_DELAY_MS = 150;  // after a save or a factory reset
    static constexpr int NODE_CHANGE_DELAY_MS = 50;
    static constexpr double CALIBRATION_DONE = 126.5;

    static const QString STYLE_BLUE_BOLD, STYLE_BLUE, STYLE_GREEN_BOLD, STYLE_GREEN, STYLE_RED_BOLD,
        STYLE_AMBER_BOLD, STYLE_AMBER, STYLE_GREY;

    struct WriteItem {
        int number;
        double value;
        QString name;
    };

    FlashBatch(WindowServices& window, FlashBatchContext context, QObject* parent = nullptr);

    void read_all_flash_params();
    void write_all_flash_params(bool save_after);
    void write_and_save_flash_parameters();
    void save_flash_parameters();
    void restore_factory_parameters();
    void export_calibration_report();
    // The device values to a parameter file, and a file's values into the editors as edits;
    // the import itself writes nothing to the drive.
    void export_param_file();
    void import_param_file();

    // The operator typed into the editor of `number`.
    void mark_edited(int number);
    // Ends a running read-all without a completion text (a scan, a node change).
    void cancel_read_all();
    // The control node changed while the page is visible: a fresh read-all 50 ms later.
    void restart_read_all_for_new_node();
    // Drops every queue and timer without a status text.
    void on_disconnected();
    // The bus is back after a reconnect that left the read-all as it was: a read whose pause or
    // final time-out fell while the bus was closed is sent now.
    void on_connected();
    void stop_timers();

    bool read_all_running() const { return flash_read_current || !flash_read_pending.empty(); }
    // A batch or a read-all holds the bus: other parameter reads wait.
    bool busy() const { return flash_write_active || !flash_read_pending.empty(); }

    // Reply routing: a value for a catalogue number (whoever asked for it) and the read-all's
    // progression; an attribute-255 answer; the write, save and factory-reset results.
    void take_value(int number, double value);
    void take_missing(int number);
    bool handle_command_result(int function, int result, const QByteArray& payload);

    // State
    std::map<int, double> flash_device_values;
    std::set<int> flash_dirty_params;
    std::deque<int> flash_read_queue;
    std::set<int> flash_read_pending;
    std::optional<int> flash_read_current;
    int flash_read_retry_count = 0;
    std::vector<int> flash_read_failures;
    std::deque<WriteItem> flash_write_queue;
    std::optional<WriteItem> flash_write_current;
    int flash_write_total = 0;
    bool flash_write_active = false;
    bool flash_write_save_after = false;
    bool flash_save_pending = false;
    QTimer* flash_read_timer;
    QTimer* flash_command_timer;

  signals:
    // The status line; an empty style keeps the current one.
    void status_changed(const QString& text, const QString& style);
    // Device values or the edited set changed: editor colours and the change summary.
    void values_changed();
    // A device value arrived for `number`: the editor shows it.
    void value_read(int number, double value);
    void read_all_finished();

  private:
    void send_next_flash_read();
    void schedule_next_read();
    void flash_read_timeout();
    void send_next_flash_parameter();
    void abort_flash_write(const QString& reason);
    void flash_command_timeout();
    void end_batch();
    void start_read_all_later();
    // A save or factory-reset answer: result 0 reads everything back.
    void report_outcome(int result, const QString& done, const QString& done_event,
                        const QString& failed, const QString& failed_event);
    bool refuse(bool condition, bool warning, const QString& title, const QString& text);
    int node() const;

    WindowServices& window_;
    FlashBatchContext context_;
    int read_run_ = 0;  // counts read-all starts and cancels
};
