#include "upgrade/upgrade_page.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "can/can_worker.h"
#include "ui/window_services.h"

UpgradePage::UpgradePage(WindowServices& window, UpgradeContext context, QWidget* parent)
    : QWidget(parent), window_(window), context_(std::move(context)) {
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    edit_ota_file = new QLineEdit;
    edit_ota_file->setPlaceholderText(QStringLiteral("选择偏移链接的 DRV_FOC.bin"));
    btn_ota_browse = new QPushButton(QStringLiteral("选择文件"));
    spin_ota_node = new QSpinBox;
    spin_ota_node->setRange(0, 254);
    spin_ota_node->setValue(1);
    chk_ota_boot = new QCheckBox(QStringLiteral("设备已在 Bootloader"));
    grid->addWidget(new QLabel(QStringLiteral("固件 BIN:")), 0, 0);
    grid->addWidget(edit_ota_file, 0, 1);
    grid->addWidget(btn_ota_browse, 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("升级节点:")), 1, 0);
    grid->addWidget(spin_ota_node, 1, 1);
    grid->addWidget(chk_ota_boot, 1, 2);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    btn_ota_start = new QPushButton(QStringLiteral("开始 OTA 升级"));
    progress_ota = new QProgressBar;
    progress_ota->setRange(0, 100);
    progress_ota->setValue(0);
    lbl_ota_status = new QLabel(QStringLiteral("升级前请停止电机；Bootloader固定使用1M/1M"));
    lbl_ota_status->setWordWrap(true);
    text_ota_log = new QPlainTextEdit;
    text_ota_log->setReadOnly(true);
    layout->addWidget(btn_ota_start);
    layout->addWidget(progress_ota);
    layout->addWidget(lbl_ota_status);
    layout->addWidget(text_ota_log, 1);

    connect(btn_ota_browse, &QPushButton::clicked, this, &UpgradePage::select_ota_file);
    connect(btn_ota_start, &QPushButton::clicked, this, &UpgradePage::start_ota);
}

UpgradePage::~UpgradePage() {
    stop_for_close();
}

void UpgradePage::log(const QString& line) {
    text_ota_log->appendPlainText(line);
}

void UpgradePage::select_ota_file() {
    const QString path = window_.ask_open_path(QStringLiteral("选择固件 BIN"), QString(),
                                               QStringLiteral("Firmware (*.bin);;All files (*)"));
    if (!path.isEmpty()) edit_ota_file->setText(path);
}

void UpgradePage::start_ota() {
    if (ota_thread) return;
    const QString path = edit_ota_file->text().trimmed();
    const QString refusal = start_refusal(path);
    if (!refusal.isEmpty())
        return window_.show_message(MessagePresenter::Kind::Warning, QStringLiteral("OTA"),
                                    refusal);

    const std::optional<DeviceInfo> device = context_.selected_device();
    const bool in_boot = device ? device->in_bootloader : chk_ota_boot->isChecked();
    const int node = device    ? device->node
                     : in_boot ? spin_ota_node->value()
                               : window_.selected_control_node();
    // One question before the drive is touched; the node is the one the upgrade then uses.
    const QFileInfo file(path);
    if (!window_.ask_yes_no(
            QStringLiteral("OTA"),
            QStringLiteral("确认升级固件？\n固件文件：%1\n"
                           "文件大小：%2 字节\n目标节点：%3")
                .arg(file.fileName(), QString::number(file.size()), QString::number(node))))
        return;
    // The window went on working while the question was open.
    if (const QString late = start_refusal(path); !late.isEmpty())
        return window_.show_message(MessagePresenter::Kind::Warning, QStringLiteral("OTA"), late);

    spin_ota_node->setValue(node);
    if (device) {
        chk_ota_boot->setChecked(in_boot);
        log(QStringLiteral("自动识别设备状态: %1，节点 %2")
                .arg(in_boot ? QStringLiteral("Bootloader") : QStringLiteral("正常应用"))
                .arg(node));
    }
    const QString interface = context_.interface();
    const int rate = context_.data_bitrate();
    // One arg() for all fields: a path may itself hold "%1".
    window_.record_event(
        QStringLiteral("开始OTA；固件=%1；接口=%2；节点=%3；数据速率=%4；已在Bootloader=%5")
            .arg(path, interface, QString::number(node), QString::number(rate),
                 in_boot ? QStringLiteral("True") : QStringLiteral("False")));

    context_.release_bus();
    // The closed bus's adapter needs a moment before the worker can open it again.
    QThread::msleep(RELEASE_WAIT_MS);

    btn_ota_start->setEnabled(false);
    progress_ota->setValue(0);
    log(QStringLiteral("开始 OTA..."));
    log(QStringLiteral("本次实际目标节点: %1 (%2)")
            .arg(node)
            .arg(in_boot ? QStringLiteral("Bootloader 恢复")
                         : QStringLiteral("应用进入 Bootloader")));

    OtaWorkerOptions options;
    options.firmware = path;
    options.interface = interface;
    options.channel = context_.channel().trimmed();
    options.node = node;
    options.app_data_bitrate = rate;
    options.already_in_boot = in_boot;
    options.open_bus = context_.open_bus;
    ota_thread = new QThread;
    ota_worker = new OtaWorker(options);
    ota_worker->moveToThread(ota_thread);
    connect(ota_thread, &QThread::started, ota_worker, &OtaWorker::run);
    connect(ota_worker, &OtaWorker::progress, progress_ota, &QProgressBar::setValue);
    connect(ota_worker, &OtaWorker::status, this, &UpgradePage::on_ota_status);
    connect(ota_worker, &OtaWorker::finished, this, &UpgradePage::on_ota_finished);
    connect(ota_worker, &OtaWorker::finished, ota_thread, &QThread::quit);
    connect(ota_thread, &QThread::finished, ota_worker, &QObject::deleteLater);
    connect(ota_thread, &QThread::finished, ota_thread, &QObject::deleteLater);
    ota_thread->start();
}

QString UpgradePage::start_refusal(const QString& path) const {
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return QStringLiteral("请先选择有效的固件 BIN 文件");
    // A recording played back has no drive to upgrade, and its bus sends nothing.
    if (window_.connected() && window_.worker().plays_recording()) return TEXT_DURING_REPLAY;
    if (!context_.motor_stopped()) return QStringLiteral("请先停止并失能电机，再开始升级");
    if (!window_.connected()) return QStringLiteral("请先连接 CAN-FD 总线");
    if (!OtaWorker::supports_interface(context_.interface()))
        return QStringLiteral("OTA当前只支持 candle/gs_usb CAN-FD接口");
    return {};
}

void UpgradePage::on_ota_status(const QString& text) {
    lbl_ota_status->setText(text);
    log(text);
    window_.record_event(QStringLiteral("OTA状态：") + text);
}

void UpgradePage::on_ota_finished(bool ok, const QString& text) {
    btn_ota_start->setEnabled(true);
    lbl_ota_status->setText(text);
    log((ok ? QStringLiteral("成功: ") : QStringLiteral("失败: ")) + text);
    window_.record_event(
        QStringLiteral("OTA%1：%2").arg(ok ? QStringLiteral("成功") : QStringLiteral("失败"), text),
        ok ? EventLevel::Info : EventLevel::Error);
    if (ok) {
        QTimer::singleShot(RECONNECT_AFTER_SUCCESS_MS, this,
                           &UpgradePage::reconnect_and_scan_after_ota);
        return;
    }
    window_.show_message(MessagePresenter::Kind::Critical, QStringLiteral("OTA失败"), text);
    context_.rate_to_1m();
    QTimer::singleShot(RECONNECT_AFTER_FAILURE_MS, this,
                       &UpgradePage::reconnect_and_scan_after_ota);
}

void UpgradePage::reconnect_and_scan_after_ota() {
    if (!window_.connected()) context_.connect_bus();
    if (window_.connected())
        QTimer::singleShot(SCAN_AFTER_RECONNECT_MS, this, [this] { context_.scan_bus(); });
}

void UpgradePage::stop_for_close() {
    if (!ota_thread) return;
    QThread* thread = ota_thread;
    thread->requestInterruption();
    thread->quit();
    if (!thread->wait(CLOSE_WAIT_MS)) {
        // Still busy on the bus: let it end on its own rather than destroy a running thread.
        disconnect(ota_worker, nullptr, this, nullptr);
    }
}
