/*
 * Builds the main window, joins its parts and routes what the bus worker reports. The parts do not
 * hold each other: init_ui hands them contexts of callbacks that reach the others through this
 * window's members, so such a callback may run only once the member it uses is set. Commands leave
 * through send_commander; answers come back as worker signals and pass along ordered route tables
 * until a route takes them. The connection bar leads connecting and disconnecting and calls back
 * here for the steps around them. Several parts share the status poll timer, which they stop while
 * they need the bus quiet and which is started again afterwards.
 */
#include "app/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <tuple>

#include "app/complete_recording.h"
#include "app/language.h"
#include "app/window_geometry.h"
#include "common/clock.h"
#include "common/error_texts.h"
#include "common/hex_text.h"
#include "common/real_text.h"
#include "control/bct_page.h"
#include "control/bus_panel.h"
#include "control/bus_scan.h"
#include "control/device_summary.h"
#include "control/motion_control.h"
#include "control/motion_panel.h"
#include "control/plot_page.h"
#include "control/release_guard.h"
#include "control/status_display.h"
#include "control/status_panel.h"
#include "control/wave_control.h"
#include "diagnostics/bct_capture.h"
#include "diagnostics/calibration.h"
#include "diagnostics/diag_trace.h"
#include "diagnostics/fault_snapshot.h"
#include "flash/flash_batch.h"
#include "flash/flash_page.h"
#include "monitor/frame_monitor.h"
#include "monitor/monitor_page.h"
#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "protocol/payloads.h"
#include "sim/sim_backend.h"
#include "ui/steady_group_box.h"
#include "ui/steady_tab_widget.h"
#include "ui/wheel_guard.h"
#include "ui/widget_helpers.h"
#include "upgrade/upgrade_page.h"

namespace {

// The live-control column scrolls only vertically; its content reflows down to a minimum
// width, and the column never gets narrower than that (plus the scroll bar), whatever the
// language or the texts the drive reports make it.
class LiveColumnScrollArea : public QScrollArea {
  public:
    // The width of the vertical bar is counted even while the bar is hidden, so its appearance
    // cannot cut into the content. Content of 300, a bar of 17 and a frame of 0 make 317. The
    // height stays the one QScrollArea gives.
    QSize minimumSizeHint() const override {
        QSize size = QScrollArea::minimumSizeHint();
        if (const QWidget* content = widget())
            size.setWidth(content->minimumSizeHint().width() +
                          verticalScrollBar()->sizeHint().width() + 2 * frameWidth());
        return size;
    }

  protected:
    // QScrollArea already filters the events of its content widget, so a LayoutRequest of the
    // content passes through here. It means the content's size hints may have changed;
    // updateGeometry makes the splitter ask for the minimum again. Comparing with the last width
    // keeps text changes that do not affect it from causing another layout round.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            const int width = minimumSizeHint().width();
            if (width != last_minimum_width_) {
                last_minimum_width_ = width;
                updateGeometry();
            }
        }
        // The base class must still see the event, because its own handling of the content's size
        // depends on this filter.
        return QScrollArea::eventFilter(watched, event);
    }

  private:
    // Starts at a value no computed width has, so the first layout request counts as a change.
    int last_minimum_width_ = -1;
};

}  // namespace

// The order of the steps matters. The worker and the status timer exist before init_ui, which
// connects to them and passes them on. init_language, init_stop_keys and build_routes use objects
// made in init_ui. The wheel guard comes after the widgets it is to find.
MainWindow::MainWindow(MainWindowOptions options, QWidget* parent)
    : QMainWindow(parent),
      presenter_(options.presenter),
      clock_(options.clock ? options.clock : monotonic_seconds),
      bct_folder_(options.bct_folder),
      qt_translations_folder_(options.qt_translations_folder) {
    // Messages, questions and file choosers go through the presenter, so a caller can supply its
    // own; without one, dialogs open with this window as parent.
    if (!presenter_) presenter_ = std::make_shared<DialogPresenter>(this);
    setWindowTitle(QStringLiteral("ORVA电机 Veltrane 上位机（三模式+Build84 R47 20260928）"));
    resize(1280, 760);
    // Background and font through the palette and the font system rather than a window-wide
    // style sheet: a style sheet without a selector restyles every child widget, and Qt then
    // repaints each styled button into a fresh pixmap-cache entry, so memory grows while the
    // monitor refreshes. Fields and tables keep their white base.
    QPalette window_palette = palette();
    window_palette.setColor(QPalette::Window, QColor(QStringLiteral("#f0f2f5")));
    setPalette(window_palette);
    QFont window_font = font();
    window_font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Microsoft YaHei")});
    setFont(window_font);

    // The root is settled before the journal opens in it. The trace's fall-back folder and
    // open_log_directory use the same value later.
    log_root = options.log_root.isEmpty() ? runtime_log_root() : options.log_root;
    event_logger = std::make_unique<EventJournal>(log_root, options.journal_max_bytes);
    event_log_path = event_logger->path();
    record_event(QStringLiteral("程序启动；版本=三模式+Build84 R47；日志目录=") + log_root);

    // The network is kept as a member because the default opener and the adapter list in init_ui
    // must speak of the same simulated bus.
    sim_network = options.network ? options.network : make_default_network();
    bus_opener_ = options.opener ? options.opener : make_bus_opener(sim_network);
    can_worker = new CanWorker(this, bus_opener_);
    connect(can_worker, &CanWorker::command_received, this, &MainWindow::update_command_ui);
    connect(can_worker, &CanWorker::param_received, this, &MainWindow::update_param_ui);
    connect(can_worker, &CanWorker::error_occurred, this, &MainWindow::show_error);

    // Created here and left stopped. It must exist before init_ui, since the diagnostics and the
    // capture there are handed the pointer itself rather than a callback.
    timer_status = new QTimer(this);
    connect(timer_status, &QTimer::timeout, this, [this] { request_status(); });

    init_ui();
    init_language();
    init_stop_keys();
    build_routes();
    // Every combo and spin box of the window and of the capture window it owns.
    (new WheelGuard(this))->guard(this);
    // Done last, when the objects that react to a change of interface are in place and the combo
    // still shows its Chinese entries, as the entry is chosen by its text.
    if (options.start_with_simulator)
        connection_bar->combo_interface->setCurrentText(SIMULATOR_ENTRY);
}

// The translation callback captures this window and reads `language`, so it is taken away before
// anything is destroyed; a text made later then cannot reach a dead window.
MainWindow::~MainWindow() {
    set_text_translation({});
    // The worker's threads end before any member they could report to is gone.
    can_worker->disconnect_bus();
}

void MainWindow::init_ui() {
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    // The window passes itself twice: as the services the bar uses and as the ConnectionSteps it
    // calls around connecting and disconnecting.
    connection_bar =
        new ConnectionBar(adapters_with_simulator(sim_network), *can_worker, *this, *this);
    layout->addWidget(connection_bar);
    connect(can_worker, &CanWorker::replay_finished, connection_bar, &ConnectionBar::end_replay);
    connect(can_worker, &CanWorker::replay_send_dropped, this, [this](const QString& text) {
        connection_bar->lbl_adapter_info->setText(text);
        record_event(text, EventLevel::Warning);
    });
    complete_recording = new CompleteRecording(*this);
    layout->addWidget(complete_recording->bar);

    middle_splitter = new QSplitter(Qt::Horizontal);
    // A column can be dragged down to its minimum width but not to nothing, so the live controls
    // cannot vanish by a slip of the handle.
    middle_splitter->setChildrenCollapsible(false);
    bus_panel = new BusPanel;
    bus_panel->setMinimumWidth(230);
    bus_panel->setMaximumWidth(280);

    auto* live = new SteadyGroupBox(QStringLiteral("Veltrane 实时控制"));
    auto* live_layout = new QVBoxLayout(live);
    motion_panel = new MotionPanel;
    status_panel = new StatusPanel;
    live_layout->addWidget(motion_panel);
    live_layout->addWidget(status_panel);
    pdo_scroll = new LiveColumnScrollArea;
    pdo_scroll->setFrameShape(QFrame::NoFrame);
    pdo_scroll->setWidgetResizable(true);
    // With no horizontal bar, content wider than the column would be out of reach; that is why
    // LiveColumnScrollArea reports the content's minimum width as its own.
    pdo_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pdo_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The scroll area takes ownership of `live` and starts filtering its events, on which the
    // width handling in LiveColumnScrollArea rests.
    pdo_scroll->setWidget(live);

    // These callbacks name objects that do not exist yet, such as flash_tab and status_display.
    // They capture `this` and look the member up when called, so building them now is fine but
    // calling them before init_ui has made those objects is not.
    FlashBatchContext flash_context;
    // A number without an editor on the flash page gives an empty text here, and the setter below
    // ignores it; find is used so that the lookup adds no empty entry.
    flash_context.editor_text = [this](int number) {
        const auto it = flash_tab->flash_edits.find(number);
        return it != flash_tab->flash_edits.end() ? it->second->text() : QString();
    };
    flash_context.set_editor_text = [this](int number, const QString& text) {
        if (const auto it = flash_tab->flash_edits.find(number); it != flash_tab->flash_edits.end())
            it->second->setText(text);
    };
    // Both conditions are needed: a last report of mode 0 does not count as stopped while motion
    // control still holds the motor enabled.
    flash_context.motor_stopped = [this] {
        return status_display->current_run_mode == 0 && !motion_control->enabled();
    };
    flash_context.phi25_selected = [this] {
        return connection_bar->combo_motor_model->currentData().toString() ==
               QLatin1String("phi25");
    };
    flash_context.read_param = [this](int number) { sdo_read_quick(number); };
    // The 0 fills a parameter that sdo_write_quick ignores; the value is the third argument.
    flash_context.write_param = [this](int number, double value) {
        sdo_write_quick(number, 0, value);
    };
    // Takes a pointer to a member, so one lambda serves both the uid and the version. An identity
    // not read yet stays nullopt and is thus told apart from an empty text.
    auto identity_text = [this](auto field) {
        const auto text = device_summary->identity().*field;
        return text ? std::optional<QString>(QString::fromStdString(*text)) : std::nullopt;
    };
    flash_context.device_uid = [identity_text] {
        return identity_text(&DeviceSummary::Identity::uid);
    };
    flash_context.firmware_version = [identity_text] {
        return identity_text(&DeviceSummary::Identity::version);
    };
    // Without a status snapshot there is no temperature to give, and nullopt says so instead of a
    // reading of 0.
    flash_context.temperature = [this]() -> std::optional<double> {
        if (!status_display->last_pdo_snapshot) return std::nullopt;
        return status_display->last_pdo_snapshot->record.temperature;
    };
    // Made ahead of the flash page, which takes a reference to it in its constructor.
    flash_batch = new FlashBatch(*this, flash_context, this);

    right_tabs = new SteadyTabWidget;
    right_tabs->tabBar()->setElideMode(Qt::ElideNone);
    log_tab = new MonitorPage(event_log_path);
    graph_tab = new PlotPage;
    UpgradeContext upgrade_context;
    // The upgrade uses the same test as flash writing, so both agree on when the motor counts as
    // stopped.
    upgrade_context.motor_stopped = flash_context.motor_stopped;
    upgrade_context.interface = [this] { return connection_bar->selected_interface(); };
    upgrade_context.channel = [this] { return connection_bar->edit_channel->text(); };
    upgrade_context.data_bitrate = [this] { return connection_bar->selected_data_bitrate(); };
    upgrade_context.selected_device = [this] { return bus_scan->selected_device(); };
    // The capture stops first, while the bus can still carry its last commands. The monitor queue
    // and the latest status are dropped after the close, because frames can arrive until then and
    // would otherwise be shown as if the connection still stood.
    upgrade_context.release_bus = [this] {
        bct_capture->stop_bct_capture();
        // The values of a read-all would mix the firmware being replaced with the new one.
        flash_batch->cancel_read_all();
        connection_bar->release_for_upgrade();
        frame_monitor->log_queue.clear();
        status_display->latest_pdo_data.reset();
    };
    upgrade_context.connect_bus = [this] { connection_bar->connect_now(); };
    upgrade_context.scan_bus = [this] { bus_scan->scan_motors(); };
    // Finds the rate by its item data, not by the text shown. findData gives -1 when the list has
    // no such rate, and the choice then stays as it is.
    upgrade_context.rate_to_1m = [this] {
        const int index = connection_bar->combo_bitrate->findData(1000000);
        if (index >= 0) connection_bar->combo_bitrate->setCurrentIndex(index);
    };
    // The same opener the worker has, so the upgrade reaches the same adapters or the same
    // simulated network.
    upgrade_context.open_bus = bus_opener_;
    ota_tab = new UpgradePage(*this, upgrade_context);
    flash_tab = new FlashPage(*flash_batch);
    // Later code recognises the pages by their widget rather than by index, so a page may be moved
    // here without touching on_right_tab_changed. The first page added becomes the current one.
    right_tabs->addTab(log_tab, QStringLiteral("CAN-FD 报文监控"));
    right_tabs->addTab(graph_tab, QStringLiteral("📈 速度/电流波形"));
    right_tabs->addTab(ota_tab, QStringLiteral("OTA 升级"));
    right_tabs->addTab(flash_tab, QStringLiteral("Flash 参数"));

    // Motion control takes a reference to the guard, so the guard is made first.
    release_guard = new ReleaseGuard(*motion_panel, *this, this);
    motion_control = new MotionControl(*motion_panel, *this, *release_guard, this);
    // After a change of the zero offsets both are read back, the gearbox zero after 100 ms and the
    // motor zero after 150 ms, so the two requests do not leave together. `number` is captured by
    // value because the loop is long over when the timers fire.
    connect(motion_control, &MotionControl::zero_offsets_changed, this, [this] {
        for (const auto& read :
             {std::pair{100, PARAM_GEARBOX_ZERO}, std::pair{150, PARAM_MOTOR_ZERO}}) {
            const int number = read.second;
            QTimer::singleShot(read.first, this, [this, number] { sdo_read_quick(number); });
        }
    });

    StatusContext context;
    // Status, waves, frame monitor and capture get the same clock, so their times can be compared
    // with each other, and a clock given in the options drives them together.
    context.now = clock_;
    context.is_connected = [this] { return connected(); };
    context.plot_page_visible = [this] { return right_tabs->currentWidget() == graph_tab; };
    context.target_position = [this] { return motion_control->target_pos; };
    context.target_velocity = [this] { return motion_control->target_vel; };
    context.phi16_dual = [this] { return phi16_dual(); };
    status_display = new StatusDisplay(*status_panel, *graph_tab, context, this);
    connect(can_worker, &CanWorker::pdo_received, status_display, &StatusDisplay::update_pdo_ui);
    connect(graph_tab->btn_clear_graph, &QPushButton::clicked, status_display,
            &StatusDisplay::clear_graph);
    BusScanContext scan_context;
    scan_context.stop_status_poll = [this] { timer_status->stop(); };
    // start on a running QTimer begins its interval anew, so repeated calls would keep pushing the
    // next poll back; hence the check.
    scan_context.start_status_poll = [this] {
        if (!timer_status->isActive()) timer_status->start(STATUS_POLL_MS);
    };
    scan_context.request_status = [this](std::optional<int> node) { request_status(node); };
    scan_context.run_mode = [this] { return status_display->current_run_mode; };
    scan_context.prepare_summary = [this](int node) { device_summary->prepare_for_node(node); };
    scan_context.refresh_summary = [this] { device_summary->refresh(); };
    scan_context.read_motion_defaults = [this] { device_summary->read_motion_defaults(); };
    scan_context.cancel_flash_reads = [this] { flash_batch->cancel_read_all(); };
    scan_context.device_seen = [this](const DeviceInfo& device) {
        ota_tab->chk_ota_boot->setChecked(device.in_bootloader);
    };
    // True says that the flash page has taken over reading the new node. With another page in
    // front, or during a flash write, it declines and leaves the batch untouched.
    scan_context.flash_page_reads_node = [this] {
        if (right_tabs->currentWidget() != flash_tab || flash_batch->flash_write_active)
            return false;
        flash_batch->restart_read_all_for_new_node();
        return true;
    };
    bus_scan = new BusScan(*bus_panel, *motion_panel, *connection_bar->spin_node_id, *this,
                           scan_context, this);
    connect(can_worker, &CanWorker::device_discovered, bus_scan, &BusScan::update_device_list);
    connect(can_worker, &CanWorker::node_id_changed, bus_scan, &BusScan::on_node_id_changed);

    DeviceSummaryContext summary_context;
    summary_context.device_for_node = [this](int node) { return bus_scan->device_for_node(node); };
    summary_context.data_bitrate = [this] { return connection_bar->selected_data_bitrate(); };
    summary_context.read_parameter = [this](int number) { sdo_read_quick(number); };
    summary_context.flash_busy = [this] { return flash_batch->busy(); };
    // Clearing the time lets the next status request through the limit in request_status at once:
    // with the clock at 50.0, 50.0 - 0.0 is well over 0.2.
    summary_context.reset_status_state = [this] {
        status_display->reset_stream_state(true);
        last_explicit_status_request_monotonic = 0.0;
    };
    device_summary = new DeviceSummary(*status_panel, *motion_panel, *status_display, *this,
                                       summary_context, this);
    connect(connection_bar->combo_bitrate, &QComboBox::currentIndexChanged, device_summary,
            &DeviceSummary::refresh);

    WaveContext wave_context;
    wave_context.now = clock_;
    wave_context.target_position = [this] { return motion_control->target_pos; };
    wave_context.target_velocity = [this] { return motion_control->target_vel; };
    wave_context.node = [this] { return can_worker->node_id(); };
    wave_context.firmware_version = [this] { return device_summary->identity().version; };
    wave_context.device_uid = [this] { return device_summary->identity().uid; };
    wave_control = new WaveControl(*graph_tab, *status_display, *this, wave_context, this);
    // Runs for a written wave row, so the statistics of a complete recording come from the same
    // samples as its file.
    wave_control->row_written = [this](const WaveSample& sample, const std::string& time) {
        complete_recording->update_stats(sample, time);
    };

    init_diagnostics();

    frame_monitor = new FrameMonitor(*log_tab, *this, clock_, this);
    connect(can_worker, &CanWorker::log_received, frame_monitor, &FrameMonitor::append_log);

    timer_ui = new QTimer(this);
    // Qt runs the slots of one signal in the order they were connected, so within a tick the
    // status display comes first and the complete recording last.
    connect(timer_ui, &QTimer::timeout, status_display, &StatusDisplay::refresh_ui);
    connect(timer_ui, &QTimer::timeout, frame_monitor, &FrameMonitor::refresh);
    connect(timer_ui, &QTimer::timeout, wave_control, &WaveControl::refresh);
    connect(timer_ui, &QTimer::timeout, complete_recording, &CompleteRecording::refresh);
    // The guard's state goes into the recording's metadata from two sides: the text given when the
    // motor is enabled, and below it the state bits and count read back from the board.
    connect(motion_control, &MotionControl::enabled_with_guard, complete_recording,
            [this](const QString& guard_text) {
                complete_recording->set_metadata(QStringLiteral("Build82释放保护_启动确认"),
                                                 guard_text);
            });
    connect(release_guard, &ReleaseGuard::state_read, complete_recording,
            [this](int state, quint32 count) {
                complete_recording->set_metadata(
                    QStringLiteral("Build82释放保护_板端状态位"),
                    QStringLiteral("0x") + QString::fromStdString(hex_word(uint32_t(state), 2)));
                complete_recording->set_metadata(QStringLiteral("Build82释放保护_动作次数_回读"),
                                                 QString::number(count));
            });
    // Started after its receivers are connected. 30 ms makes about 33 ticks a second, the pace of
    // the display however fast frames arrive.
    timer_ui->start(30);

    middle_splitter->addWidget(bus_panel);
    middle_splitter->addWidget(pdo_scroll);
    middle_splitter->addWidget(right_tabs);
    // With factor 0 the bus panel keeps its width when the window is resized, and the other two
    // columns take up the change. The starting widths are set in showEvent.
    middle_splitter->setStretchFactor(0, 0);
    middle_splitter->setStretchFactor(1, 1);
    middle_splitter->setStretchFactor(2, 2);
    layout->addWidget(middle_splitter, 1);
    setCentralWidget(central);

    // Connected after init_diagnostics, because on_motor_model_changed reads the settings of the
    // calibration made there.
    connect(connection_bar->combo_motor_model, &QComboBox::currentIndexChanged, this,
            &MainWindow::on_motor_model_changed);
    connect(log_tab->btn_open_log_dir, &QPushButton::clicked, this,
            &MainWindow::open_log_directory);
    connect(right_tabs, &QTabWidget::currentChanged, this, &MainWindow::on_right_tab_changed);
    // The first page became current before the signal was connected, so its handling is run by
    // hand; without it the frame monitor would not learn that its page is in front.
    on_right_tab_changed(right_tabs->currentIndex());
}

void MainWindow::init_diagnostics() {
    fault_snapshot = new FaultSnapshot(*this, this);
    DiagTraceContext trace_context;
    // A poll timer is paired with a condition. The status poll has none; the parameter timer's
    // condition holds while a complete recording runs and is not being ended, so it is not revived
    // for a recording that is over.
    trace_context.polls = {{timer_status, {}}, {complete_recording->parameter_timer, [this] {
                                                    return complete_recording->recording() &&
                                                           !complete_recording->stopping();
                                                }}};
    // The folder of the latest complete recording of this run, also after it ended.
    trace_context.folder = [this] {
        return complete_recording->folder().isEmpty()
                   ? QDir(log_root).filePath(QStringLiteral("故障瞬态"))
                   : complete_recording->folder();
    };
    diag_trace = new DiagTrace(*this, trace_context, this);
    // The polled diagnostics bring the same text again and again: setting it anew would lay
    // the whole box out and restyle it each time.
    auto show_diagnosis = [this](const QString& text, const QString& colour, bool bold) {
        QPlainTextEdit* box = motion_panel->lbl_fault_snapshot;
        if (box->toPlainText() != text) box->setPlainText(text);
        const QString style =
            QStringLiteral("color: %1;%2 margin: 2px;")
                .arg(colour, bold ? QStringLiteral(" font-weight: bold;") : QString());
        set_style_sheet(box, style);
    };
    // Snapshot and trace write into the same box through the same function, so the later text
    // replaces the earlier one whichever of them it came from.
    connect(fault_snapshot, &FaultSnapshot::text_changed, this, show_diagnosis);
    connect(diag_trace, &DiagTrace::text_changed, this, show_diagnosis);
    connect(diag_trace, &DiagTrace::finished, complete_recording,
            &CompleteRecording::on_trace_finished);
    connect(diag_trace, &DiagTrace::busy_changed, motion_panel->btn_read_diag_trace,
            [this](bool busy) { motion_panel->btn_read_diag_trace->setEnabled(!busy); });
    // The reader returns false when it did not start, and the operator is then told to connect
    // first; the trace button below works the same way.
    connect(motion_panel->btn_read_fault_snapshot, &QPushButton::clicked, this, [this] {
        if (!fault_snapshot->read_fault_snapshot()) warn_not_connected();
    });
    connect(motion_panel->btn_read_diag_trace, &QPushButton::clicked, this, [this] {
        if (!diag_trace->read_diag_trace()) warn_not_connected();
    });

    CalibrationContext context;
    context.broadcast_motion = [this] { return motion_panel->chk_broadcast_motion->isChecked(); };
    context.warn = [this](const QString& title, const QString& text) {
        show_message(MessagePresenter::Kind::Warning, title, text);
    };
    context.confirm = [this](const QString& title, const QString& text) {
        return ask_yes_no(title, text);
    };
    context.english = [this] { return language->english(); };
    context.model_key = [this] {
        return connection_bar->combo_motor_model->currentData().toString();
    };
    context.status_poll_running = [this] { return timer_status->isActive(); };
    context.heartbeat_on = [this] { return motion_panel->chk_auto_pdo->isChecked(); };
    // The heartbeat and the poll go quiet first, so neither follows the disable. The control word
    // is set before the frame is sent, because the frame is what carries it to the drive.
    context.stop_motion = [this] {
        motion_panel->chk_auto_pdo->setChecked(false);
        timer_status->stop();
        motion_control->control_word = MotionControl::CONTROL_DISABLED;
        motion_control->send_pdo_frame_once();
    };
    // With no connection or no device found nothing would answer the poll, so it stays off in
    // those cases.
    context.restart_status_poll = [this] {
        if (connected() && !bus_scan->discovered_devices.empty())
            timer_status->start(STATUS_POLL_MS);
    };
    context.set_button_enabled = [this](bool enabled) {
        motion_panel->btn_start_calibration->setEnabled(enabled);
    };
    context.show_result = [this](const QString& text, const QString& style) {
        motion_panel->lbl_sdo_result->setText(text);
        motion_panel->lbl_sdo_result->setToolTip(text);
        set_style_sheet(motion_panel->lbl_sdo_result, style);
    };
    calibration = new Calibration(*this, context, {}, this);
    connect(motion_panel->btn_start_calibration, &QPushButton::clicked, calibration,
            &Calibration::start_calibration_from_pc);
    init_bct_capture();
}

void MainWindow::init_bct_capture() {
    // The parent makes this window the owner and keeps the page inside its widget tree, so the
    // language pass and the wheel guard reach it. The Qt::Window flag still lets it open as a
    // window of its own.
    bct_tab = new BctPage(this);
    bct_tab->setWindowFlag(Qt::Window);
    bct_tab->setWindowTitle(QStringLiteral("BCT低速双编码器采集"));
    bct_tab->resize(820, 760);
    BctCaptureContext context;
    context.settings = [this] { return bct_tab->settings(); };
    // The opposite of the test used for flash writing: either a reported mode other than 0 or an
    // enabled motion control is enough to count as busy.
    context.drive_busy = [this] {
        return status_display->current_run_mode != 0 || motion_control->enabled();
    };
    context.warn = [this](const QString& title, const QString& text) {
        show_message(MessagePresenter::Kind::Warning, title, text);
    };
    context.confirm = [this](const QString& title, const QString& text) {
        return ask_yes_no(title, text);
    };
    context.status_poll = timer_status;
    context.status_poll_ms = STATUS_POLL_MS;
    context.clock = clock_;
    // The folder is worked out when asked for. A folder from the options wins over the one derived
    // from the program's and the user's directories.
    context.folder = [this] {
        return bct_folder_.isEmpty()
                   ? bct_capture_folder(QCoreApplication::applicationDirPath(), QDir::homePath())
                   : bct_folder_;
    };
    bct_capture = new BctCapture(*this, context, this);
    connect(bct_tab->btn_bct_start, &QPushButton::clicked, bct_capture,
            &BctCapture::start_bct_capture);
    connect(bct_tab->btn_bct_stop, &QPushButton::clicked, bct_capture,
            &BctCapture::stop_bct_capture);
    connect(bct_capture, &BctCapture::status_changed, bct_tab, &BctPage::show_status);
    connect(bct_capture, &BctCapture::controls_idle, bct_tab, &BctPage::set_idle);
    connect(bct_capture, &BctCapture::stop_enabled, bct_tab->btn_bct_stop,
            &QPushButton::setEnabled);
    connect(bct_capture, &BctCapture::curve_changed, bct_tab, &BctPage::show_curve);
    // show does nothing for a window that is already open, perhaps behind others, so raise and
    // activateWindow bring it to the front.
    connect(motion_panel->btn_open_bct_capture, &QPushButton::clicked, this, [this] {
        bct_tab->show();
        bct_tab->raise();
        bct_tab->activateWindow();
    });
}

void MainWindow::init_language() {
    LanguageSwitch::Hooks hooks;
    // The motor-model hint is composed in the current language instead of being translated from a
    // shown text, so it is written again after a switch.
    hooks.language_changed = [this] { on_motor_model_changed(); };
    hooks.set_plot_titles = [this](bool english) {
        graph_tab->plot_pos_graph->set_title(english ? QStringLiteral("Live Position (rad)")
                                                     : QStringLiteral("实时位置监控 (rad)"));
        graph_tab->plot_vel_graph->set_title(english
                                                 ? QStringLiteral("Gearbox Velocity (rad/s)")
                                                 : QStringLiteral("减速器输出速度监控 (rad/s)"));
        graph_tab->plot_torq->set_title(english ? QStringLiteral("Actual / Target Iq (A)")
                                                : QStringLiteral("Iq 实际/理论监控 (A)"));
        // The legends follow their titles.
        for (auto [plot, curve, chinese] :
             {std::tuple{graph_tab->plot_pos_graph, graph_tab->curve_pos_actual, "实际位置"},
              std::tuple{graph_tab->plot_torq, graph_tab->curve_torq_actual, "实际 Iq"},
              std::tuple{graph_tab->plot_torq, graph_tab->curve_torq_target, "理论 Iq"}}) {
            // The name starts from the Chinese literal in both directions, so switching back needs
            // no remembered text.
            const QString name = QString::fromUtf8(chinese);
            plot->set_curve_name(curve, english ? english_text(name) : name);
        }
        bct_tab->bct_plot->set_title(english ? QStringLiteral("BCT dual-encoder phase error (deg)")
                                             : QStringLiteral("BCT双编码器相位误差 (deg)"));
        bct_tab->bct_plot->set_axis_label(Qt::BottomEdge,
                                          english
                                              ? QStringLiteral("Motor-side MA600 single-turn angle")
                                              : QStringLiteral("电机端MA600单圈角度"),
                                          QStringLiteral("deg"));
        bct_tab->bct_plot->set_axis_label(
            Qt::LeftEdge, english ? QStringLiteral("Error") : QStringLiteral("误差"),
            QStringLiteral("deg"));
        // English titles are wider: their tab bars take the room every title needs. Chinese ones
        // fit on the usual desktops and keep scroll arrows for the smallest.
        for (QTabWidget* tabs : {right_tabs, flash_tab->flash_pages})
            tabs->tabBar()->setUsesScrollButtons(!english);
        // The direction heading is wider in English than the column made for Chinese.
        log_tab->table_can_log->resizeColumnToContents(1);
    };
    language = new LanguageSwitch(*this, *connection_bar->btn_language, hooks, this);
    // Qt's own texts (standard buttons, file dialogs) follow the interface language; without
    // the translation they stay English and nothing else changes.
    const QString folder = qt_translations_folder_.isEmpty()
                               ? QLibraryInfo::path(QLibraryInfo::TranslationsPath)
                               : qt_translations_folder_;
    if (!language->load_qt_translation(folder))
        record_event(
            QStringLiteral("未找到Qt自带的中文翻译，标准按钮和文件对话框将显示英文；文件=") +
                QDir(folder).filePath(LanguageSwitch::QT_TRANSLATION_FILE),
            EventLevel::Warning);
    // The callback asks for the language at each call and so needs no renewal after a switch. It
    // reads `language` and is therefore set after that object exists; the destructor takes it
    // away.
    set_text_translation([this](const QString& chinese) {
        return language->english() ? english_text(chinese) : chinese;
    });
    connect(connection_bar->btn_language, &QPushButton::clicked, language,
            &LanguageSwitch::toggle_language);
}

void MainWindow::init_stop_keys() {
    // The stop button scrolls out of view with its column; its keys work wherever the focus is
    // in this window and whichever page is in front. A held key disables once.
    for (const QKeyCombination key : {MotionPanel::STOP_KEY, MotionPanel::STOP_MNEMONIC}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setAutoRepeat(false);
        connect(shortcut, &QShortcut::activated, motion_control, &MotionControl::motor_disable);
    }
}

void MainWindow::warn_not_connected() {
    show_message(MessagePresenter::Kind::Warning, QStringLiteral("提示"),
                 QStringLiteral("请先连接CAN总线。"));
}

// A show event also comes when the window is shown again after being hidden. The flag makes the
// sizes apply once, so widths the operator has dragged since then are kept.
void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (initial_columns_applied_) return;
    initial_columns_applied_ = true;
    // Only now does the splitter have its real width; later resizes follow the stretch factors.
    const ColumnWidths widths =
        initial_column_widths(middle_splitter->width() - 2 * middle_splitter->handleWidth());
    middle_splitter->setSizes({widths.left, widths.middle, widths.right});
}

// Ignores the index and compares the current widget. The monitor is told on each change whether
// its page is in front, and the curves start afresh when the wave page is entered.
void MainWindow::on_right_tab_changed(int) {
    frame_monitor->set_visible(right_tabs->currentWidget() == log_tab);
    if (right_tabs->currentWidget() == graph_tab) status_display->clear_graph();
    if (right_tabs->currentWidget() == flash_tab) {
        // Entering the flash page starts a read of its parameters. A write or a read-all already
        // running goes on undisturbed, and without a connection the page just shows the hint to
        // connect.
        if (!connected())
            flash_tab->set_status(QStringLiteral("请先连接CAN总线；连接后重新进入本页读取参数。"),
                                  FlashBatch::STYLE_GREY);
        else if (!flash_batch->flash_write_active && !flash_batch->read_all_running())
            flash_batch->read_all_flash_params();
    }
}

// The journal gets the entry in any case, a complete recording gets it too once that object
// exists. The null test matters at start-up, when the first entry is written before init_ui.
void MainWindow::record_event(const QString& message, EventLevel level) {
    event_logger->write(level, message);
    if (complete_recording) complete_recording->write_event(level, message);
}

void MainWindow::show_message(MessagePresenter::Kind kind, const QString& title,
                              const QString& text) {
    presenter_->show(kind, title, text);
}

// Runs on a change of model and after a language switch. The model is read from the item data,
// which stays the same whatever language the entries are shown in.
void MainWindow::on_motor_model_changed() {
    const QString model = connection_bar->combo_motor_model->currentData().toString();
    // `language` is made after init_ui has connected this function, so until then the hint is
    // built in Chinese.
    const bool english = language && language->english();
    const QString word = QString::fromLatin1(calibration->settings().confirmation_word);
    // The starting value doubles as the hint for a model that neither test below matches.
    QString hint = english ? QStringLiteral(
                                 "Φ16 dual-row selected: the Φ16 dual-row firmware "
                                 "controls the CAN calibration sequence.")
                           : QStringLiteral("已选择 Φ16 双排：使用 Φ16 双排固件的 CAN 标定流程。");
    if (model == QLatin1String("phi12_1204"))
        hint = english ? QStringLiteral(
                             "Φ12 (1204) selected: calibration uses the Φ12 firmware's own "
                             "MP6540/MA782 parameters; the PC tool does not write parameters "
                             "from another motor model.")
                       : QStringLiteral(
                             "已选择 Φ12（1204）：使用 Φ12 固件自身的 MP6540/MA782 "
                             "标定参数；上位机不会写入其他型号的电机参数。");
    else if (model == QLatin1String("phi25"))
        hint =
            (english
                 ? QStringLiteral("Φ25 selected: calibration can only be started over CAN "
                                  "(calibration-start command 0x122, firmware confirmation word "
                                  "\"%1\"); the PC tool does not write Φ16 parameters. Make sure "
                                  "the Φ25 firmware supports this calibration-start command.")
                 : QStringLiteral(
                       "已选择 Φ25：校准只能通过CAN启动（开始校准命令0x122，固件确认口令“%1”）；"
                       "上位机不会写入Φ16参数。请先确认Φ25固件支持该校准启动命令。"))
                .arg(word);
    motion_panel->lbl_sdo_result->setText(hint);
    motion_panel->lbl_sdo_result->setStyleSheet(
        QStringLiteral("color: #1d5fa7; font-weight: bold; margin-top: 4px;"));
}

bool MainWindow::phi16_dual() const {
    return connection_bar->combo_motor_model->currentData().toString() ==
           QLatin1String("phi16_dual");
}

void MainWindow::set_result_text(const QString& text) {
    motion_panel->lbl_sdo_result->setText(text);
}

// Called by the bar once the bus is open, also after the reconnect at a new data rate, so it must
// not assume that the state was cleared by a disconnect.
void MainWindow::after_connect() {
    // Forgotten before the call below, so that the summary is not taken as belonging to a node of
    // the earlier connection.
    device_summary->summary_parameter_node.reset();
    device_summary->prepare_for_node(connection_bar->spin_node_id->value());
    // A recording answers nothing: what it holds of status, identity and parameters comes by
    // itself.
    if (can_worker->plays_recording()) return;
    // A read-all survives a reconnect at a new data rate; what fell into the gap goes on.
    flash_batch->on_connected();
    // The connection can be closed again within the 80 ms, so it is checked when the timer fires.
    // Status, motion defaults and version have delays of their own, which keeps the first requests
    // from depending on one moment.
    QTimer::singleShot(ConnectionBar::CONNECT_STATUS_DELAY_MS, this, [this] {
        if (connected()) request_status();
    });
    QTimer::singleShot(CONNECT_DEFAULTS_DELAY_MS, device_summary,
                       &DeviceSummary::read_motion_defaults);
    QTimer::singleShot(CONNECT_VERSION_DELAY_MS, device_summary,
                       &DeviceSummary::read_firmware_version);
}

// Silences the senders while the bus is still open: the heartbeat, then the status poll. The guard
// and the flash batch are told last, so they can give up what they were waiting for.
void MainWindow::before_disconnect() {
    bct_capture->stop_bct_capture();  // while the bus is still there for the disable commands
    motion_panel->chk_auto_pdo->setChecked(false);
    timer_status->stop();
    release_guard->on_disconnected();
    flash_batch->on_disconnected();
}

// Clearing belongs after the close, because a status that came in before it would fill the cleared
// display again.
void MainWindow::after_disconnect() {
    status_display->reset_stream_state(false);
    last_explicit_status_request_monotonic = 0.0;
    device_summary->clear();
    status_display->update_can_health_display();
}

// Unlike before_disconnect, this does not tell the flash batch, so a running read-all outlives the
// gap and after_connect lets it go on. The guard drops what is pending along with its
// confirmation, so nothing confirmed on the old connection counts on the new one.
void MainWindow::before_rate_reconnect() {
    timer_status->stop();
    release_guard->drop_pending();
    release_guard->forget_confirmation();
    motion_panel->chk_auto_pdo->setChecked(false);
}

// Goes by the reported mode alone, as ConnectionSteps asks; the test handed to the flash batch and
// the upgrade also looks at motion control.
bool MainWindow::motor_stopped() const {
    return status_display->current_run_mode == 0;
}

// Without a node the request goes to the selected one; a scan can name another node without
// changing the selection. Both forms pass the trace check and the limit first.
void MainWindow::request_status(std::optional<int> node) {
    if (diag_trace->active()) return;  // the drive answers only the trace while it downloads
    if (motion_panel->chk_auto_pdo->isChecked()) {
        // The heartbeat's own answers carry status; explicit requests stay at five a second.
        const double now = clock_();
        // A request sent at 10.00 makes one at 10.15 return here, as 0.15 is under 0.2, while one
        // at 10.25 goes out. The time moves on just for requests that pass, so dropped ones do not
        // put the next one off.
        if (now - last_explicit_status_request_monotonic < 0.2) return;
        last_explicit_status_request_monotonic = now;
    }
    if (!node) {
        send_commander(CAN_FUNC_STATUS);
    } else if (connected()) {
        can_worker->send_msg(commander_id(CAN_FUNC_STATUS, *node), pack_commander({}));
    }
}

int MainWindow::selected_control_node() {
    return bus_scan->selected_control_node();
}

// Without a connection the command is dropped silently, so callers that owe the operator a message
// must check first. The node is read at sending time: a delayed read goes to whichever node is
// selected by then.
void MainWindow::send_commander(int function, const Bytes& payload) {
    if (!connected()) return;
    can_worker->send_msg(commander_id(function, selected_control_node()), pack_commander(payload));
}

// A route returns true to take an answer and end the routing, false to pass it on. The order
// therefore decides who gets an answer that several would accept, and an answer nobody takes is
// dropped without a message. The routes call through the members, so the objects must have been
// made by init_ui.
void MainWindow::build_routes() {
    // Command results, in this order; a later feature adds its row at its place.
    command_routes = {
        [this](int f, int r, const QByteArray& p) {
            return release_guard->handle_command_result(f, r, p);
        },
        [this](int f, int r, const QByteArray& p) {
            return diag_trace->handle_command_result(f, r, p);
        },
        // The capture's snapshot and velocity answers, and, ahead of the flash batch, its
        // register-write answer.
        [this](int f, int r, const QByteArray& p) {
            return bct_capture->handle_command_result(f, r, p);
        },
        [this](int f, int r, const QByteArray& p) {
            return connection_bar->handle_command_result(f, r, p);
        },
        [this](int f, int r, const QByteArray& p) {
            return flash_batch->handle_command_result(f, r, p);
        },
        [this](int f, int r, const QByteArray& p) {
            return device_summary->handle_command_result(f, r, p);
        },
        [this](int f, int r, const QByteArray& p) {
            return calibration->handle_command_result(f, r, p);
        },
        [this](int f, int r, const QByteArray& p) {
            return motion_control->handle_command_result(f, r, p);
        },
    };
    // Parameter replies, in this order.
    param_routes = {
        [this](int number, double value, int attribute) {
            // Stands first because later rows can end the routing: here the recording sees every
            // parameter reply, also one for a missing parameter. Returning false leaves the reply
            // to the others.
            complete_recording->write_complete_parameter_record(number, value, attribute);
            return false;
        },
        [this](int number, double value, int attribute) {
            // Ahead of the rows that write the result line, so a reply the snapshot takes does not
            // appear there as a quick read.
            return fault_snapshot->take_reply(number, value, attribute);
        },
        // Status fall-backs take a known value and end the routing.
        [this](int number, double value, int attribute) {
            // count is used because operator[] would add an unknown number to the table. A missing
            // parameter is passed on, so that the next row can report it and the old value stays.
            if (!status_display->diag_values.count(number) || attribute == PARAM_ATTR_MISSING)
                return false;
            status_display->diag_values[number] = value;
            return true;
        },
        [this](int number, double, int attribute) {
            // The value of a missing parameter means nothing, so the routing ends here and no
            // later row can store it. The flash batch is still told, as it may be waiting for this
            // number.
            if (attribute != PARAM_ATTR_MISSING) return false;
            set_result_text(QStringLiteral("⚠️ 固件不支持参数 0x%1").arg(hex4(number)));
            flash_batch->take_missing(number);
            return true;
        },
        [this](int number, double value, int attribute) {
            // Shows the value and passes it on: summary, limits and flash batch may each need the
            // same reply, so just the last of them ends the routing.
            set_result_text(QStringLiteral("✅ 参数 0x%1 = %2（%3，属性 0x%4）")
                                .arg(hex4(number), QString::fromStdString(general_real_text(value)),
                                     attribute == PARAM_ATTR_WRITABLE ? QStringLiteral("可写")
                                                                      : QStringLiteral("只读"),
                                     QString::fromStdString(hex_word(uint32_t(attribute), 2))));
            return false;
        },
        [this](int number, double value, int) {
            device_summary->take_parameter(number, value);
            return false;
        },
        [this](int number, double value, int) {
            motion_control->take_limit_parameter(number, value);
            return false;
        },
        [this](int number, double value, int) {
            flash_batch->take_value(number, value);
            return true;
        },
    };
}

// Sends the request and returns; the reply comes later through update_param_ui, where a route
// replaces the waiting text. Without a connection neither the request nor the text appears. The
// unnamed second argument is ignored.
void MainWindow::sdo_read_quick(int number, int) {
    if (!connected()) return;
    send_commander(CAN_FUNC_READ_PARAM, param_read_payload(number));
    set_result_text(QStringLiteral("⏳ 正在等待参数 0x%1 读取响应...").arg(hex4(number)));
}

// The value goes out as given, so its range is the caller's concern. The waiting text stays until
// an answer or another message replaces it.
void MainWindow::sdo_write_quick(int number, int, double value) {
    if (!connected()) return;
    send_commander(CAN_FUNC_WRITE_PARAM, param_write_payload(number, value));
    set_result_text(QStringLiteral("⏳ 正在等待参数 0x%1 写入响应...").arg(hex4(number)));
}

void MainWindow::update_command_ui(int function, int result, const QByteArray& payload) {
    for (const CommandRoute& route : command_routes)
        if (route(function, result, payload)) return;
}

void MainWindow::update_param_ui(int number, double value, int attribute) {
    for (const ParamRoute& route : param_routes)
        if (route(number, value, attribute)) return;
}

QString MainWindow::ask_open_path(const QString& title, const QString& folder,
                                  const QString& filters) {
    return presenter_->ask_open_path(title, folder, filters);
}

bool MainWindow::ask_yes_no(const QString& title, const QString& text) {
    return presenter_->ask_yes_no(title, text);
}

QString MainWindow::ask_save_path(const QString& title, const QString& default_path,
                                  const QString& filters, QString* selected_filter) {
    return presenter_->ask_save_path(title, default_path, filters, selected_filter);
}

// Journals the error first and then decides by its text how far it reaches. A file failure ends
// the recording concerned and is reported, a failed send is noted in the result line, and what
// remains closes the connection.
void MainWindow::show_error(const QString& text) {
    record_event(text, EventLevel::Error);
    // The errors begin with a fixed text and may go on with details, so the start is compared, not
    // the whole.
    const bool recording_file_failed =
        text.startsWith(qtext(ERR_FRAME_LOG_WRITE)) || text.startsWith(qtext(ERR_WAVE_LOG_WRITE));
    // A complete recording is of use with all its files, so losing the frame or the wave log ends
    // it as a whole. Outside one, a failed frame log concerns the monitor alone.
    if (complete_recording->recording() && recording_file_failed)
        complete_recording->stop_complete_recording(true);
    else if (text.startsWith(qtext(ERR_FRAME_LOG_WRITE)))
        frame_monitor->on_write_failure();
    // The marker may stand anywhere in the text. Returning here keeps the connection up, since a
    // disk problem says nothing about the bus.
    for (std::string_view marker : FILE_FAILURE_MARKERS)
        if (text.contains(qtext(marker))) {
            show_message(MessagePresenter::Kind::Critical, QStringLiteral("文件操作错误"), text);
            return;
        }
    // A lost read of a read-all runs into its own time-out and retries.
    if (text.startsWith(qtext(ERR_SEND_FAILED)) && flash_batch->read_all_running()) return;
    // No dialog here: with polls and heartbeat running, failed sends can follow each other quickly
    // and would stack up messages. The connection stays, and the next send tries again.
    if (text.startsWith(qtext(ERR_SEND_FAILED))) {
        motion_panel->lbl_sdo_result->setText(QStringLiteral("⚠️ ") + text);
        motion_panel->lbl_sdo_result->setStyleSheet(
            QStringLiteral("color: #b36b00; font-weight: bold; margin-top: 4px;"));
        return;
    }
    // The connection is checked after the message, because it can have ended while the message was
    // open.
    show_message(MessagePresenter::Kind::Critical, QStringLiteral("错误"), text);
    if (connected()) connection_bar->disconnect_now();
}

void MainWindow::open_log_directory() {
    // mkpath also succeeds for a folder that already exists, so the error stands for one that
    // could not be made or opened. The second test runs only after the first has succeeded.
    if (!QDir().mkpath(log_root) || !QDesktopServices::openUrl(QUrl::fromLocalFile(log_root))) {
        show_error(qtext(ERR_OPEN_LOG_DIR) + QStringLiteral("：") + log_root);
        return;
    }
    record_event(QStringLiteral("打开日志目录；目录=") + log_root);
}

// Does not go through the bar, so before_disconnect and after_disconnect are not called; the
// timers and jobs they would end are stopped here one by one before the bus closes.
void MainWindow::closeEvent(QCloseEvent* event) {
    // A complete recording ends through its own function; otherwise the frame and the wave
    // recordings are ended separately. Both come first, while the journal and the connection are
    // still there.
    if (complete_recording->recording()) {
        complete_recording->stop_complete_recording(true);
    } else {
        frame_monitor->stop_can_recording(true);
        wave_control->stop_wave_recording(true);
    }
    record_event(QStringLiteral("程序退出"));
    timer_status->stop();
    release_guard->timeout_timer->stop();
    flash_batch->stop_timers();
    calibration->stop_timers();
    // Before the bus closes, for the same reason as in before_disconnect: the capture still has
    // disable commands to send.
    bct_capture->stop_bct_capture();
    bct_tab->close();  // a window of its own would keep the program running
    // The destructor calls this again, which also covers a window destroyed without being closed,
    // so it has to bear a second call.
    can_worker->disconnect_bus();
    ota_tab->stop_for_close();
    // Closed after the steps that may still record something, such as the end of the recordings,
    // the capture and the upgrade page.
    event_logger->close();
    event->accept();
}
