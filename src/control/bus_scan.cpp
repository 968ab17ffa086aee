#include "control/bus_scan.h"

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>
#include <vector>

#include "can/can_worker.h"
#include "control/bus_panel.h"
#include "control/motion_panel.h"
#include "protocol/commander.h"
#include "ui/widget_helpers.h"
#include "ui/window_services.h"

namespace {

const QString CONFLICT_COLOR = QStringLiteral("#b00020");
const QString CLEAR_COLOR = QStringLiteral("#155724");

}  // namespace

BusScan::BusScan(BusPanel& panel, MotionPanel& motion, QSpinBox& connect_node,
                 WindowServices& window, BusScanContext context, QObject* parent)
    : QObject(parent),
      node_id_timer(new QTimer(this)),
      panel_(panel),
      motion_(motion),
      connect_node_(connect_node),
      window_(window),
      context_(std::move(context)) {
    node_id_timer->setSingleShot(true);
    node_id_timer->setInterval(ASSIGN_TIMEOUT_MS);
    connect(node_id_timer, &QTimer::timeout, this, &BusScan::node_id_change_timeout);
    connect(panel_.btn_scan_motors, &QPushButton::clicked, this, &BusScan::scan_motors);
    connect(panel_.btn_assign_node, &QPushButton::clicked, this, &BusScan::assign_selected_node_id);
    connect(panel_.list_motors, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current) { on_motor_selection_changed(current); });
    connect(motion_.combo_control_node, &QComboBox::currentIndexChanged, this,
            &BusScan::on_control_node_changed);
}

void BusScan::set_scan_text(const QString& text, const QString& color) {
    panel_.lbl_motor_scan->setText(text);
    if (!color.isEmpty())
        panel_.lbl_motor_scan->setStyleSheet(QStringLiteral("color: %1;").arg(color));
}

std::map<int, int> BusScan::devices_per_node() const {
    std::map<int, int> count;
    for (const auto& [uid, device] : discovered_devices) ++count[device.node];
    return count;
}

void BusScan::scan_motors() {
    if (!window_.connected()) {
        window_.show_message(MessagePresenter::Kind::Warning, QStringLiteral("提示"),
                             QStringLiteral("请先连接CAN总线。"));
        return;
    }
    window_.record_event(QStringLiteral("开始扫描CAN总线电机"));
    context_.stop_status_poll();
    context_.cancel_flash_reads();
    discovered_devices.clear();
    {
        const QSignalBlocker block(panel_.list_motors);
        panel_.list_motors->clear();
    }
    set_scan_text(QStringLiteral("正在扫描总线设备……"));
    window_.worker().send_msg(commander_id(CAN_FUNC_ENUMERATE, CAN_NODE_BROADCAST),
                              pack_commander({}));
    // A scan started again inside the window ends only with its own window.
    const int generation = ++scan_generation_;
    QTimer::singleShot(SCAN_WINDOW_MS, this, [this, generation] {
        if (generation == scan_generation_) finish_motor_scan();
    });
}

void BusScan::finish_motor_scan() {
    const int count = int(discovered_devices.size());
    QStringList conflicts;
    for (const auto& [node, devices] : devices_per_node())
        if (devices > 1) conflicts << QString::number(node);
    const QString ids = conflicts.join(QStringLiteral(", "));
    if (!conflicts.isEmpty()) {
        set_scan_text(
            QStringLiteral("扫描到%1台电机；CAN ID冲突：%2。请按UID逐台改号。").arg(count).arg(ids),
            CONFLICT_COLOR);
        window_.record_event(
            QStringLiteral("总线扫描完成；电机数=%1；CAN ID冲突=%2").arg(count).arg(ids),
            EventLevel::Warning);
    } else {
        set_scan_text(QStringLiteral("扫描到%1台电机，无ID冲突。").arg(count), CLEAR_COLOR);
        window_.record_event(QStringLiteral("总线扫描完成；电机数=%1；无ID冲突").arg(count));
    }
    if (count > 0)
        QTimer::singleShot(MONITOR_DELAY_MS, this, [this, generation = scan_generation_] {
            if (generation == scan_generation_) start_scanned_motor_monitoring();
        });
}

void BusScan::start_scanned_motor_monitoring() {
    if (!window_.connected() || discovered_devices.empty()) return;
    set_scan_text(QStringLiteral("扫描到%1台电机；进入Flash参数页后读取参数。")
                      .arg(discovered_devices.size()));
    context_.start_status_poll();
}

void BusScan::update_device_list(const DeviceInfo& device) {
    discovered_devices[device.uid] = device;
    context_.device_seen(device);
    QListWidget* list = panel_.list_motors;
    const QListWidgetItem* current = list->currentItem();
    const std::optional<QString> current_uid =
        current ? std::optional<QString>(current->data(Qt::UserRole).toString()) : std::nullopt;

    std::vector<const DeviceInfo*> ordered;
    for (const auto& [uid, d] : discovered_devices) ordered.push_back(&d);
    std::stable_sort(ordered.begin(), ordered.end(), [](const DeviceInfo* a, const DeviceInfo* b) {
        return a->node != b->node ? a->node < b->node : a->uid < b->uid;
    });
    const std::map<int, int> per_node = devices_per_node();

    list->blockSignals(true);
    list->clear();
    QListWidgetItem* again = nullptr;
    for (const DeviceInfo* d : ordered) {
        const bool conflict = per_node.at(d->node) > 1;
        auto* item = new QListWidgetItem(
            QStringLiteral("节点 %1  %2%3\nUID %4")
                .arg(d->node)
                .arg(qtext(d->version), conflict ? QStringLiteral("  [ID冲突]") : QString(),
                     qtext(d->uid)),
            list);
        item->setData(Qt::UserRole, qtext(d->uid));
        if (conflict) item->setForeground(QColor(CONFLICT_COLOR));
        if (current_uid && *current_uid == qtext(d->uid)) again = item;
    }

    QComboBox* selector = motion_.combo_control_node;
    {
        const QSignalBlocker block(selector);
        const int node = selected_control_node();
        while (selector->count() > 1) selector->removeItem(1);
        for (const DeviceInfo* d : ordered)
            selector->addItem(
                QStringLiteral("节点 %1  UID %2…").arg(d->node).arg(qtext(d->uid.substr(0, 12))),
                d->node);
        const int index = selector->findData(node);
        if (index > 0) selector->setCurrentIndex(index);
    }
    const QVariant selected = selector->currentData();
    if (selected.isValid()) window_.worker().set_node_id(selected.toInt());

    list->blockSignals(false);
    if (again)
        list->setCurrentItem(again);
    else if (list->count() == 1)
        list->setCurrentRow(0);
    context_.refresh_summary();
}

std::optional<DeviceInfo> BusScan::selected_device() const {
    const QListWidgetItem* current = panel_.list_motors->currentItem();
    if (!current) return std::nullopt;
    const auto it = discovered_devices.find(current->data(Qt::UserRole).toString().toStdString());
    return it != discovered_devices.end() ? std::optional<DeviceInfo>(it->second) : std::nullopt;
}

std::optional<DeviceInfo> BusScan::device_for_node(int node) const {
    if (const auto selected = selected_device(); selected && selected->node == node)
        return selected;
    std::optional<DeviceInfo> found;
    for (const auto& [uid, device] : discovered_devices) {
        if (device.node != node) continue;
        if (found) return std::nullopt;
        found = device;
    }
    return found;
}

void BusScan::read_defaults_later() {
    QTimer::singleShot(DEFAULTS_DELAY_MS, this, [this] { context_.read_motion_defaults(); });
}

void BusScan::on_motor_selection_changed(QListWidgetItem* current) {
    if (!current) return;
    const auto it = discovered_devices.find(current->data(Qt::UserRole).toString().toStdString());
    if (it == discovered_devices.end()) return;
    const int node = it->second.node;
    context_.prepare_summary(node);
    connect_node_.setValue(node);
    panel_.spin_new_node_id->setValue(node);
    window_.worker().set_node_id(node);
    const int index = motion_.combo_control_node->findData(node);
    if (index > 0) motion_.combo_control_node->setCurrentIndex(index);
    if (window_.connected()) {
        context_.request_status(std::nullopt);
        read_defaults_later();
    }
}

void BusScan::on_control_node_changed(int) {
    const QVariant data = motion_.combo_control_node->currentData();
    if (data.isValid()) {
        window_.worker().set_node_id(data.toInt());
        panel_.spin_new_node_id->setValue(data.toInt());
    }
    const int node = selected_control_node();
    context_.prepare_summary(node);
    if (window_.connected()) {
        context_.request_status(node);
        if (!context_.flash_page_reads_node()) read_defaults_later();
    }
}

int BusScan::selected_control_node() {
    const QVariant data = motion_.combo_control_node->currentData();
    if (!data.isValid()) return window_.worker().node_id();
    window_.worker().set_node_id(data.toInt());
    return data.toInt();
}

void BusScan::assign_selected_node_id() {
    auto warn = [this](MessagePresenter::Kind kind, const QString& title, const QString& text) {
        window_.show_message(kind, title, text);
    };
    if (!window_.connected())
        return warn(MessagePresenter::Kind::Warning, QStringLiteral("提示"),
                    QStringLiteral("请先连接CAN总线。"));
    const QListWidgetItem* current = panel_.list_motors->currentItem();
    if (!current)
        return warn(MessagePresenter::Kind::Warning, QStringLiteral("提示"),
                    QStringLiteral("请先在设备列表中选择一台电机。"));
    if (context_.run_mode() != 0)
        return warn(MessagePresenter::Kind::Warning, QStringLiteral("电机未停止"),
                    QStringLiteral("修改CAN ID前必须先停止电机。"));
    const std::string uid = current->data(Qt::UserRole).toString().toStdString();
    const auto it = discovered_devices.find(uid);
    if (it == discovered_devices.end()) return;
    const int wanted = panel_.spin_new_node_id->value();
    if (wanted == it->second.node)
        return warn(MessagePresenter::Kind::Information, QStringLiteral("提示"),
                    QStringLiteral("新CAN ID与当前ID相同。"));
    for (const auto& [other_uid, other] : discovered_devices)
        if (other_uid != uid && other.node == wanted)
            return warn(MessagePresenter::Kind::Warning, QStringLiteral("CAN ID已占用"),
                        QStringLiteral("节点%1已被其他电机使用，请选择未占用的ID。").arg(wanted));
    pending_node_uid = uid;
    panel_.btn_assign_node->setEnabled(false);
    set_scan_text(QStringLiteral("正在将UID %1 的CAN ID修改为%2……").arg(qtext(uid)).arg(wanted));
    window_.worker().send_msg(commander_id(CAN_FUNC_ASSIGN_UID, CAN_NODE_BROADCAST),
                              pack_commander(assign_uid_payload(uid, wanted)));
    node_id_timer->start();
}

void BusScan::on_node_id_changed(int node, int result) {
    if (!pending_node_uid) return;
    const std::string uid = *pending_node_uid;
    pending_node_uid.reset();
    node_id_timer->stop();
    panel_.btn_assign_node->setEnabled(true);
    if (result != 0) {
        set_scan_text(QStringLiteral("修改CAN ID失败，结果码%1。").arg(result), CONFLICT_COLOR);
        return;
    }
    if (auto it = discovered_devices.find(uid); it != discovered_devices.end())
        it->second.node = node;
    window_.worker().set_node_id(node);
    connect_node_.setValue(node);
    set_scan_text(QStringLiteral("CAN ID已修改为%1，正在重新扫描……").arg(node));
    QTimer::singleShot(RESCAN_DELAY_MS, this, &BusScan::scan_motors);
}

void BusScan::node_id_change_timeout() {
    if (!pending_node_uid) return;
    pending_node_uid.reset();
    panel_.btn_assign_node->setEnabled(true);
    set_scan_text(QStringLiteral("修改CAN ID未收到响应，请重新扫描确认。"), CONFLICT_COLOR);
}
