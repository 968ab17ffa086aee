#include "app/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "app/window_geometry.h"
#include "can/bus_factory.h"
#include "can/candle_api_bus.h"
#include "can/slcan_fd_bus.h"
#include "common/clock.h"
#include "control/bus_panel.h"
#include "control/motion_control.h"
#include "control/motion_panel.h"
#include "control/plot_page.h"
#include "control/release_guard.h"
#include "control/status_display.h"
#include "control/status_panel.h"
#include "monitor/monitor_page.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "sim/sim_backend.h"

namespace {

const QStringList LIBRARY_ENTRIES = {QStringLiteral("slcan"),     QStringLiteral("gs_usb"),
                                     QStringLiteral("pcan"),      QStringLiteral("vector"),
                                     QStringLiteral("socketcan"), QStringLiteral("serial"),
                                     QStringLiteral("virtualcan")};
const QString STYLE_DISCONNECTED = QStringLiteral("background-color: #e0e0e0; padding: 5px 15px;");
const QString STYLE_CONNECTED = QStringLiteral("background-color: #ffcccc; padding: 5px 15px;");

// Texts of local file failures: shown in a box, the connection is kept.
const char* const FILE_FAILURE_MARKERS[] = {
    "日志写入失败",         "导出CAN表格失败",  "导出波形失败",         "无法创建CAN报文日志",
    "无法创建波形日志",     "无法打开日志目录", "无法创建诊断参数日志", "无法创建完整测试记录目录",
    "无法打开本次记录目录", "导出校准报告失败",
};

QString hex4(unsigned v) {
    return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')).toUpper();
}

// The live-control column scrolls only vertically; its content reflows down to a minimum
// width, and the column never gets narrower than that (plus the scroll bar), whatever the
// language or the texts the drive reports make it.
class LiveColumnScrollArea : public QScrollArea {
  public:
    QSize minimumSizeHint() const override {
        QSize size = QScrollArea::minimumSizeHint();
        if (const QWidget* content = widget())
            size.setWidth(content->minimumSizeHint().width() +
                          verticalScrollBar()->sizeHint().width() + 2 * frameWidth());
        return size;
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            const int width = minimumSizeHint().width();
            if (width != last_minimum_width_) {
                last_minimum_width_ = width;
                updateGeometry();
            }
        }
        return QScrollArea::eventFilter(watched, event);
    }

  private:
    int last_minimum_width_ = -1;
};

}  // namespace

MainWindow::MainWindow(MainWindowOptions options, QWidget* parent)
    : QMainWindow(parent),
      presenter_(options.presenter),
      clock_(options.clock ? options.clock : monotonic_seconds) {
    if (!presenter_) presenter_ = std::make_shared<DialogPresenter>(this);
    setWindowTitle(QStringLiteral("ORVA电机 Veltrane 上位机（三模式+Build84 R47 20260928）"));
    resize(1280, 760);
    setStyleSheet(
        QStringLiteral("background-color: #f0f2f5; font-family: 'Segoe UI', Microsoft YaHei;"));

    log_root = options.log_root.isEmpty() ? runtime_log_root() : options.log_root;
    event_logger = std::make_unique<EventJournal>(log_root, options.journal_max_bytes);
    event_log_path = event_logger->path();
    record_event(QStringLiteral("程序启动；版本=三模式+Build84 R47；日志目录=") + log_root);

    sim_network = options.network ? options.network : make_default_network();
    can_worker = new CanWorker(this, make_bus_opener(sim_network));
    connect(can_worker, &CanWorker::command_received, this, &MainWindow::update_command_ui);
    connect(can_worker, &CanWorker::error_occurred, this, &MainWindow::show_error);

    timer_status = new QTimer(this);
    connect(timer_status, &QTimer::timeout, this, [this] { request_status(); });

    init_ui();
    if (options.start_with_simulator) combo_interface->setCurrentText(SIMULATOR_ENTRY);
}

MainWindow::~MainWindow() {
    // The worker's threads end before any member they could report to is gone.
    can_worker->disconnect_bus();
}

QWidget* MainWindow::build_connection_bar() {
    auto* bar = new QWidget;
    auto* grid = new QGridLayout(bar);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(4);
    grid->setColumnStretch(8, 1);

    combo_interface = new QComboBox;
    combo_interface->addItems(QStringList{INTERFACE_CANDLE, INTERFACE_SLCAN_FD} + LIBRARY_ENTRIES);
    combo_interface->addItem(SIMULATOR_ENTRY);
    edit_channel = new QLineEdit(QStringLiteral("COM9"));
    edit_channel->setFixedWidth(80);
    btn_scan_adapter = new QPushButton(QStringLiteral("扫描设备"));
    combo_bitrate = new QComboBox;
    combo_bitrate->addItem(QStringLiteral("1M / 1M"), 1000000);
    combo_bitrate->addItem(QStringLiteral("1M / 5M"), 5000000);
    btn_apply_bitrate = new QPushButton(QStringLiteral("应用速率"));
    btn_connect = new QPushButton;
    set_connect_button(false);
    combo_motor_model = new QComboBox;
    combo_motor_model->addItem(QStringLiteral("Φ16 双排（16-14）"), QStringLiteral("phi16_dual"));
    combo_motor_model->addItem(QStringLiteral("Φ12（1204 / 4极对 / MP6540）"),
                               QStringLiteral("phi12_1204"));
    combo_motor_model->addItem(QStringLiteral("Φ25（7极对 / DRV8316）"), QStringLiteral("phi25"));
    btn_language = new QPushButton(QStringLiteral("English"));
    btn_language->setMinimumWidth(76);
    btn_language->setToolTip(QStringLiteral("Switch to English"));
    spin_node_id = new QSpinBox(this);
    spin_node_id->setRange(0, 254);
    spin_node_id->setValue(1);
    spin_node_id->hide();

    grid->addWidget(new QLabel(QStringLiteral("接口:")), 0, 0);
    grid->addWidget(combo_interface, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("通道:")), 0, 2);
    grid->addWidget(edit_channel, 0, 3);
    grid->addWidget(btn_scan_adapter, 0, 4);
    grid->addWidget(new QLabel(QStringLiteral("速率:")), 0, 5);
    grid->addWidget(combo_bitrate, 0, 6);
    grid->addWidget(btn_apply_bitrate, 0, 7);
    grid->addWidget(btn_connect, 0, 8, Qt::AlignLeft);
    grid->addWidget(new QLabel(QStringLiteral("电机型号:")), 1, 0);
    grid->addWidget(combo_motor_model, 1, 1, 1, 3);
    grid->addWidget(btn_language, 1, 4);

    connect(combo_interface, &QComboBox::currentTextChanged, this,
            &MainWindow::on_interface_changed);
    connect(btn_scan_adapter, &QPushButton::clicked, this, &MainWindow::scan_adapter);
    connect(btn_apply_bitrate, &QPushButton::clicked, this, &MainWindow::apply_bitrate);
    connect(btn_connect, &QPushButton::clicked, this, &MainWindow::toggle_connection);
    return bar;
}

void MainWindow::init_ui() {
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(build_connection_bar());
    lbl_adapter_info = new QLabel;
    lbl_adapter_info->setStyleSheet(QStringLiteral("color: #555555;"));
    lbl_adapter_info->setWordWrap(true);
    layout->addWidget(lbl_adapter_info);
    on_interface_changed(combo_interface->currentText());

    middle_splitter = new QSplitter(Qt::Horizontal);
    middle_splitter->setChildrenCollapsible(false);
    bus_panel = new BusPanel;
    bus_panel->setMinimumWidth(230);
    bus_panel->setMaximumWidth(280);

    auto* live = new QGroupBox(QStringLiteral("Veltrane 实时控制"));
    auto* live_layout = new QVBoxLayout(live);
    motion_panel = new MotionPanel;
    status_panel = new StatusPanel;
    live_layout->addWidget(motion_panel);
    live_layout->addWidget(status_panel);
    pdo_scroll = new LiveColumnScrollArea;
    pdo_scroll->setFrameShape(QFrame::NoFrame);
    pdo_scroll->setWidgetResizable(true);
    pdo_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pdo_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    pdo_scroll->setWidget(live);

    right_tabs = new QTabWidget;
    log_tab = new MonitorPage(event_log_path);
    graph_tab = new PlotPage;
    ota_tab = new QWidget;
    flash_tab = new QWidget;
    right_tabs->addTab(log_tab, QStringLiteral("CAN-FD 报文监控"));
    right_tabs->addTab(graph_tab, QStringLiteral("📈 速度/电流波形"));
    right_tabs->addTab(ota_tab, QStringLiteral("OTA 升级"));
    right_tabs->addTab(flash_tab, QStringLiteral("Flash 参数"));

    motion_control = new MotionControl(*motion_panel, *this, this);
    release_guard = new ReleaseGuard(*motion_panel, *motion_control, *this, this);
    motion_control->set_release_guard(release_guard);
    connect(motion_control, &MotionControl::zero_offsets_changed, this, [this] {
        for (const auto& read : {std::pair{100, 266}, std::pair{150, 267}}) {
            const int number = read.second;
            QTimer::singleShot(read.first, this, [this, number] {
                send_commander(CAN_FUNC_READ_PARAM, param_read_payload(number));
            });
        }
    });

    StatusContext context;
    context.now = clock_;
    context.is_connected = [this] { return is_connected; };
    context.plot_page_visible = [this] { return right_tabs->currentWidget() == graph_tab; };
    context.target_position = [this] { return motion_control->target_pos; };
    context.target_velocity = [this] { return motion_control->target_vel; };
    context.phi16_dual = [this] { return phi16_dual(); };
    status_display = new StatusDisplay(*status_panel, *graph_tab, context, this);
    connect(can_worker, &CanWorker::pdo_received, status_display, &StatusDisplay::update_pdo_ui);
    connect(graph_tab->btn_clear_graph, &QPushButton::clicked, status_display,
            &StatusDisplay::clear_graph);
    timer_ui = new QTimer(this);
    connect(timer_ui, &QTimer::timeout, status_display, &StatusDisplay::refresh_ui);
    timer_ui->start(30);

    middle_splitter->addWidget(bus_panel);
    middle_splitter->addWidget(pdo_scroll);
    middle_splitter->addWidget(right_tabs);
    middle_splitter->setStretchFactor(0, 0);
    middle_splitter->setStretchFactor(1, 1);
    middle_splitter->setStretchFactor(2, 2);
    layout->addWidget(middle_splitter, 1);
    setCentralWidget(central);

    connect(combo_motor_model, &QComboBox::currentIndexChanged, this,
            &MainWindow::on_motor_model_changed);
    connect(log_tab->btn_open_log_dir, &QPushButton::clicked, this,
            &MainWindow::open_log_directory);
    connect(right_tabs, &QTabWidget::currentChanged, this, &MainWindow::on_right_tab_changed);
    on_right_tab_changed(right_tabs->currentIndex());
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (initial_columns_applied_) return;
    initial_columns_applied_ = true;
    // Only now does the splitter have its real width; later resizes follow the stretch factors.
    const ColumnWidths widths =
        initial_column_widths(middle_splitter->width() - 2 * middle_splitter->handleWidth());
    middle_splitter->setSizes({widths.left, widths.middle, widths.right});
}

void MainWindow::on_right_tab_changed(int) {
    if (right_tabs->currentWidget() == graph_tab) status_display->clear_graph();
}

void MainWindow::record_event(const QString& message, EventLevel level) {
    event_logger->write(level, message);
}

void MainWindow::show_message(MessagePresenter::Kind kind, const QString& title,
                              const QString& text) {
    presenter_->show(kind, title, text);
}

void MainWindow::on_motor_model_changed() {
    const QString model = combo_motor_model->currentData().toString();
    QString hint = QStringLiteral("已选择 Φ16 双排：使用 Φ16 双排固件的 CAN 标定流程。");
    if (model == QLatin1String("phi12_1204"))
        hint = QStringLiteral(
            "已选择 Φ12（1204）：使用 Φ12 固件自身的 MP6540/MA782 "
            "标定参数；上位机不会写入其他型号的电机参数。");
    else if (model == QLatin1String("phi25"))
        hint = QStringLiteral(
            "已选择 "
            "Φ25：校准只能通过CAN启动（开始校准命令0x122，需固件确认口令）；上位机不会写入Φ16参数。"
            "请先确认Φ25固件支持该校准启动命令。");
    motion_panel->lbl_sdo_result->setText(hint);
    motion_panel->lbl_sdo_result->setStyleSheet(
        QStringLiteral("color: #1d5fa7; font-weight: bold; margin-top: 4px;"));
}

bool MainWindow::phi16_dual() const {
    return combo_motor_model->currentData().toString() == QLatin1String("phi16_dual");
}

void MainWindow::set_result_text(const QString& text) {
    motion_panel->lbl_sdo_result->setText(text);
}

void MainWindow::set_connect_button(bool connected) {
    btn_connect->setText(connected ? QStringLiteral("🔌 断开") : QStringLiteral("🔌 连接 CAN-FD"));
    btn_connect->setStyleSheet(connected ? STYLE_CONNECTED : STYLE_DISCONNECTED);
}

QString MainWindow::selected_interface() const {
    const QString text = combo_interface->currentText();
    return text == SIMULATOR_ENTRY ? INTERFACE_SIMULATOR : text;
}

int MainWindow::selected_data_bitrate() const {
    return combo_bitrate->currentData().toInt();
}

void MainWindow::on_interface_changed(const QString& interface) {
    edit_channel->setEnabled(true);
    combo_bitrate->setEnabled(true);
    QString info;
    if (interface == INTERFACE_CANDLE) {
        edit_channel->clear();
        edit_channel->setPlaceholderText(QStringLiteral("设备序列号:0"));
        info = QStringLiteral(
            "低延迟模式：使用canable2/gs_usb "
            "FD适配器的原生CAN-FD后端；请先点击“扫描设备”选择适配器。");
    } else if (interface == INTERFACE_SLCAN_FD) {
        // Serial device names: COMn on Windows, device paths elsewhere.
        const QString channel = edit_channel->text().trimmed().toUpper();
        if (!channel.startsWith(QStringLiteral("COM")) &&
            !channel.startsWith(QStringLiteral("/DEV/")))
            edit_channel->setText(QStringLiteral("COM9"));
        edit_channel->setPlaceholderText(QStringLiteral("例如COM9"));
        combo_bitrate->setCurrentIndex(0);
        combo_bitrate->setEnabled(false);
        info = QStringLiteral(
            "使用Veltrane兼容的COM口SLCAN-FD协议，串口波特率1,000,000，CAN速率1M/1M。");
    } else if (interface == QLatin1String("gs_usb")) {
        edit_channel->setText(QStringLiteral("0"));
        edit_channel->setPlaceholderText(QStringLiteral("设备索引"));
        combo_bitrate->setCurrentIndex(0);
        combo_bitrate->setEnabled(false);
        info = QStringLiteral(
            "gs_usb使用设备索引；标准固件仅支持经典CAN，不能连接当前CAN-FD电机协议。");
    } else if (interface == SIMULATOR_ENTRY) {
        edit_channel->clear();
        edit_channel->setPlaceholderText(QStringLiteral("无需通道"));
        edit_channel->setEnabled(false);
        info =
            QStringLiteral("内置模拟驱动器：无需硬件，模拟总线上有%1台驱动器；点击“扫描设备”查看。")
                .arg(sim_network->drive_count());
    } else {
        edit_channel->setPlaceholderText(QStringLiteral("通道"));
    }
    lbl_adapter_info->setText(info);
}

void MainWindow::scan_adapter() {
    const QString interface = combo_interface->currentText();
    record_event(QStringLiteral("扫描适配器；接口=") + interface);
    if (interface == INTERFACE_CANDLE) {
        std::vector<CandleDeviceRecord> devices;
        try {
            devices = scan_candle_devices();
        } catch (const std::exception& e) {
            lbl_adapter_info->setText(QString::fromUtf8(e.what()));
            show_message(MessagePresenter::Kind::Warning, QStringLiteral("canable2扫描失败"),
                         QString::fromUtf8(e.what()));
            return;
        }
        if (devices.empty()) {
            lbl_adapter_info->setText(
                QStringLiteral("没有发现canable2/gs_usb设备，请检查USB连接和设备驱动。"));
            return;
        }
        QStringList details;
        for (const auto& d : devices)
            details << QStringLiteral("#%1 %2 VID:PID=%3:%4 SN=%5")
                               .arg(d.index)
                               .arg(d.product, hex4(d.vid), hex4(d.pid), d.serial) +
                           (d.note.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(d.note));
        // Offer the first adapter that is free; a held one would only fail to open.
        const auto free = std::find_if(devices.begin(), devices.end(),
                                       [](const auto& d) { return d.note.isEmpty(); });
        edit_channel->setText((free != devices.end() ? *free : devices.front()).serial +
                              QStringLiteral(":0"));
        lbl_adapter_info->setText(
            QStringLiteral("发现%1个CAN-FD设备：%2。").arg(devices.size()).arg(details.join(", ")));
    } else if (interface == INTERFACE_SLCAN_FD) {
        const auto ports = scan_slcan_fd_ports();
        if (ports.empty()) {
            lbl_adapter_info->setText(
                QStringLiteral("没有发现串口设备。请确认适配器已插入且其虚拟串口驱动已正确安装。"));
            return;
        }
        const SerialPortRecord* chosen = &ports.front();
        for (const auto& p : ports)
            if (!p.description.contains(QStringLiteral("bluetooth"), Qt::CaseInsensitive) &&
                !p.description.contains(QStringLiteral("蓝牙"))) {
                chosen = &p;
                break;
            }
        QStringList details;
        for (const auto& p : ports)
            details << QStringLiteral("%1 (%2)").arg(p.device, p.description);
        edit_channel->setText(chosen->device);
        lbl_adapter_info->setText(QStringLiteral("发现%1个串口：%2。已选择%3。")
                                      .arg(ports.size())
                                      .arg(details.join(", "), chosen->device));
    } else if (interface == QLatin1String("gs_usb")) {
        std::vector<GsUsbDeviceRecord> devices;
        try {
            devices = scan_gs_usb_devices();
        } catch (const std::exception& e) {
            lbl_adapter_info->setText(QString::fromUtf8(e.what()));
            show_message(MessagePresenter::Kind::Warning, QStringLiteral("gs_usb扫描失败"),
                         QString::fromUtf8(e.what()));
            return;
        }
        if (devices.empty()) {
            lbl_adapter_info->setText(QStringLiteral(
                "没有发现gs_usb设备。请确认设备已插入，并使用Zadig将驱动绑定为WinUSB或libusbK。"));
            return;
        }
        QStringList details;
        for (const auto& d : devices)
            details << QStringLiteral("#%1 VID:PID=%2:%3 USB=%4:%5")
                           .arg(d.index)
                           .arg(hex4(d.vid), hex4(d.pid))
                           .arg(d.bus)
                           .arg(d.address);
        edit_channel->setText(QString::number(devices.front().index));
        lbl_adapter_info->setText(
            QStringLiteral("发现%1个经典CAN gs_usb设备：%2。这些设备不支持当前CAN-FD协议。")
                .arg(devices.size())
                .arg(details.join(", ")));
    } else if (interface == SIMULATOR_ENTRY) {
        QStringList details;
        for (size_t i = 0; i < sim_network->drive_count(); ++i)
            sim_network->with_drive(i, [&](SimDrive& drive) {
                details << QStringLiteral("节点%1 UID %2")
                               .arg(drive.node())
                               .arg(QString::fromStdString(drive.uid_text()));
            });
        lbl_adapter_info->setText(QStringLiteral("内置模拟总线上有%1台模拟驱动器：%2。")
                                      .arg(details.size())
                                      .arg(details.join(", ")));
    } else {
        lbl_adapter_info->setText(QStringLiteral("当前接口不需要gs_usb扫描。"));
    }
}

void MainWindow::toggle_connection() {
    if (is_connected)
        disconnect_now();
    else
        connect_now();
}

void MainWindow::connect_now() {
    const QString interface = selected_interface();
    const QString channel = edit_channel->text().trimmed();
    const int node = spin_node_id->value();
    const int rate = selected_data_bitrate();
    record_event(
        QStringLiteral("尝试连接CAN；接口=%1；通道=%2；仲裁速率=1000000；数据速率=%3；节点=%4")
            .arg(interface, channel)
            .arg(rate)
            .arg(node));
    if (!can_worker->connect_bus(interface, channel, NOMINAL_BITRATE, rate, node)) return;
    is_connected = true;
    set_connect_button(true);
    record_event(QStringLiteral("CAN连接成功；接口=%1；通道=%2；数据速率=%3；节点=%4")
                     .arg(interface, channel)
                     .arg(rate)
                     .arg(node));
    QTimer::singleShot(80, this, [this] {
        if (is_connected) request_status();
    });
}

void MainWindow::disconnect_now() {
    record_event(QStringLiteral("操作员请求断开CAN"));
    motion_panel->chk_auto_pdo->setChecked(false);
    timer_status->stop();
    release_guard->on_disconnected();
    can_worker->disconnect_bus();
    is_connected = false;
    status_display->reset_stream_state(false);
    last_explicit_status_request_monotonic = 0.0;
    status_display->update_can_health_display();
    set_connect_button(false);
    record_event(QStringLiteral("CAN已断开"));
}

void MainWindow::request_status(std::optional<int> node) {
    if (motion_panel->chk_auto_pdo->isChecked()) {
        // The heartbeat's own answers carry status; explicit requests stay at five a second.
        const double now = clock_();
        if (now - last_explicit_status_request_monotonic < 0.2) return;
        last_explicit_status_request_monotonic = now;
    }
    if (!node) {
        send_commander(CAN_FUNC_STATUS);
    } else if (is_connected) {
        can_worker->send_msg(commander_id(CAN_FUNC_STATUS, *node), pack_commander({}));
    }
}

int MainWindow::selected_control_node() {
    const QVariant data = motion_panel->combo_control_node->currentData();
    if (!data.isValid()) return can_worker->node_id();
    can_worker->set_node_id(data.toInt());
    return data.toInt();
}

void MainWindow::send_commander(int function, const Bytes& payload) {
    if (!is_connected) return;
    can_worker->send_msg(commander_id(function, selected_control_node()), pack_commander(payload));
}

void MainWindow::apply_bitrate() {
    if (!is_connected) {
        show_message(MessagePresenter::Kind::Information, QStringLiteral("提示"),
                     QStringLiteral("请先按驱动器当前速率连接。"));
        return;
    }
    if (status_display->current_run_mode != 0) {
        show_message(MessagePresenter::Kind::Warning, QStringLiteral("电机未停止"),
                     QStringLiteral("切换CAN速率前必须停止电机。"));
        return;
    }
    const bool fast = selected_data_bitrate() == 5000000;
    record_event(QStringLiteral("请求修改CAN数据速率；目标=") +
                 (fast ? QStringLiteral("5M") : QStringLiteral("1M")));
    send_commander(CAN_FUNC_DATA_BITRATE, data_rate_payload(fast));
}

void MainWindow::update_command_ui(int function, int result, const QByteArray& payload) {
    if (function == CAN_FUNC_DIAG_TRACE && release_guard->pending()) {
        release_guard->handle_answer(ByteView(reinterpret_cast<const uint8_t*>(payload.constData()),
                                              size_t(payload.size())));
        return;
    }
    if (function == CAN_FUNC_DATA_BITRATE) {
        if (result == 0) {
            motion_panel->lbl_sdo_result->setText(
                QStringLiteral("✅ CAN-FD速率已保存，正在按新速率重新连接……"));
            record_event(QStringLiteral("CAN数据速率修改成功；准备重新连接"));
            QTimer::singleShot(100, this, &MainWindow::reconnect_after_bitrate_change);
        } else {
            motion_panel->lbl_sdo_result->setText(
                QStringLiteral("❌ 速率切换失败：请先停止电机，并确认速率档位有效。"));
            record_event(QStringLiteral("CAN数据速率修改失败；结果码=%1").arg(result),
                         EventLevel::Error);
        }
        return;
    }
    motion_control->handle_command_result(function, result);
}

void MainWindow::reconnect_after_bitrate_change() {
    if (!is_connected) return;
    timer_status->stop();
    release_guard->drop_pending();
    release_guard->forget_confirmation();
    motion_panel->chk_auto_pdo->setChecked(false);
    can_worker->disconnect_bus();
    is_connected = false;
    set_connect_button(false);
    QTimer::singleShot(1200, this, [this] {
        if (!is_connected) connect_now();
    });
}

void MainWindow::show_error(const QString& text) {
    record_event(text, EventLevel::Error);
    for (const char* marker : FILE_FAILURE_MARKERS)
        if (text.contains(QString::fromUtf8(marker))) {
            show_message(MessagePresenter::Kind::Critical, QStringLiteral("文件操作错误"), text);
            return;
        }
    if (text.startsWith(QStringLiteral("发送异常"))) {
        motion_panel->lbl_sdo_result->setText(QStringLiteral("⚠️ ") + text);
        motion_panel->lbl_sdo_result->setStyleSheet(
            QStringLiteral("color: #b36b00; font-weight: bold; margin-top: 4px;"));
        return;
    }
    show_message(MessagePresenter::Kind::Critical, QStringLiteral("错误"), text);
    if (is_connected) disconnect_now();
}

void MainWindow::open_log_directory() {
    if (!QDir().mkpath(log_root) || !QDesktopServices::openUrl(QUrl::fromLocalFile(log_root))) {
        show_error(QStringLiteral("无法打开日志目录：") + log_root);
        return;
    }
    record_event(QStringLiteral("打开日志目录；目录=") + log_root);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    record_event(QStringLiteral("程序退出"));
    timer_status->stop();
    release_guard->timeout_timer->stop();
    can_worker->disconnect_bus();
    event_logger->close();
    event->accept();
}
