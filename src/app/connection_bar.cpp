/*
 * Builds the connection controls and drives the link's life cycle: choosing an adapter, scanning,
 * connecting, disconnecting, replaying a recording and changing the data rate. The chosen adapter
 * row decides how the channel field, scan button, replay controls and rate box behave, and it is
 * looked up again from the combo's item data whenever it is needed. The bus itself is opened and
 * closed through the worker, while the injected steps let the owner act around those moments.
 * is_connected ties the paths together and follows the worker calls. A rate change spans several
 * event-loop turns: command sent, reply handled, bus closed, then connect_now with the new rate.
 */
#include "app/connection_bar.h"

#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/language.h"
#include "can/can_worker.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "ui/window_services.h"

namespace {

const QString STYLE_DISCONNECTED = QStringLiteral("background-color: #e0e0e0; padding: 5px 15px;");
const QString STYLE_CONNECTED = QStringLiteral("background-color: #ffcccc; padding: 5px 15px;");
// Both widths are minimums: fit_channel_field widens the field when the placeholder needs more
// room.
constexpr int CHANNEL_WIDTH = 80;
constexpr int RECORDING_CHANNEL_WIDTH = 260;  // a file path

// The width that shows a placeholder whole in Chinese and in English.
int placeholder_width(const QLineEdit& edit, const QString& placeholder) {
    // Zero lets the caller's std::max fall back to its minimum width.
    if (placeholder.isEmpty()) return 0;
    // The frame and margins around the text, as the field paints it: its style's contents
    // rectangle, the text margins and the field's own 2 px on either side.
    QStyleOptionFrame option;
    option.initFrom(&edit);
    // The 200 px is only a probe width: what counts is how much of it the style takes away, not
    // the size itself.
    option.rect = QRect(0, 0, 200, edit.sizeHint().height());
    option.lineWidth = edit.hasFrame()
                           ? edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &edit)
                           : 0;
    const QRect contents =
        edit.style()->subElementRect(QStyle::SE_LineEditContents, &option, &edit);
    const QMargins margins = edit.textMargins();
    // For example, a contents width of 196 in the 200 px probe with no text margins gives 4 + 0 +
    // 0 + 4 = 8 px around the text.
    const int chrome =
        option.rect.width() - contents.width() + margins.left() + margins.right() + 2 * 2;
    const QFontMetrics metrics(edit.font());
    // One pixel more: the advance is rounded, the elision compares exact widths.
    return chrome + 1 +
           std::max(metrics.horizontalAdvance(placeholder),
                    metrics.horizontalAdvance(english_text(placeholder)));
}

}  // namespace

// The table is taken over by value, but worker, window and steps are kept as references and must
// outlive the bar. The order inside matters: widgets are created and filled first, signals are
// connected next, and the first adapter is applied last, so no handler meets a control that does
// not exist yet.
ConnectionBar::ConnectionBar(AdapterTable adapters, CanWorker& worker, WindowServices& window,
                             ConnectionSteps& steps, QWidget* parent)
    : QWidget(parent),
      adapters_(std::move(adapters)),
      worker_(worker),
      window_(window),
      steps_(steps) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(4);
    grid->setColumnStretch(8, 1);
    outer->addLayout(grid);

    combo_interface = new QComboBox;
    // The entry rides along as item data: the shown text follows the interface language.
    for (const AdapterSpec& row : adapters_) combo_interface->addItem(row.display(), row.display());
    edit_channel = new QLineEdit(QStringLiteral("COM9"));
    edit_channel->setFixedWidth(CHANNEL_WIDTH);
    btn_scan_adapter = new QPushButton(QStringLiteral("扫描设备"));
    replay_controls = new QWidget;
    auto* replay_row = new QHBoxLayout(replay_controls);
    replay_row->setContentsMargins(0, 0, 0, 0);
    replay_row->setSpacing(6);
    btn_choose_recording = new QPushButton(QStringLiteral("选择文件…"));
    combo_replay_speed = new QComboBox;
    combo_replay_speed->addItem(QStringLiteral("1x"), 1.0);
    combo_replay_speed->addItem(QStringLiteral("10x"), 10.0);
    // The item data is the speed handed to the replay control; 0.0 is the entry for the fastest
    // playback, not a standstill.
    combo_replay_speed->addItem(QStringLiteral("最快"), 0.0);
    combo_replay_speed->setToolTip(QStringLiteral("回放速度"));
    btn_replay_pause = new QPushButton;
    // This looks up the current adapter and sets the button's text, so combo_interface must be
    // filled and btn_replay_pause created before it.
    set_replay_paused(false);
    replay_row->addWidget(btn_choose_recording);
    replay_row->addWidget(combo_replay_speed);
    replay_row->addWidget(btn_replay_pause);
    auto* channel_tools = new QHBoxLayout;
    channel_tools->setContentsMargins(0, 0, 0, 0);
    channel_tools->addWidget(btn_scan_adapter);
    channel_tools->addWidget(replay_controls);
    combo_bitrate = new QComboBox;
    // The item data is the data rate in bit/s. connect_now passes it to the worker, apply_bitrate
    // compares it with 5000000, and an adapter's fixed rate is found by it, so the numbers must
    // stay in step with those uses.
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
    // Given a parent here because it never enters the layout; hidden, it still supplies the node
    // number that connect_now reads.
    spin_node_id = new QSpinBox(this);
    spin_node_id->setRange(0, 254);
    spin_node_id->setValue(1);
    spin_node_id->hide();

    grid->addWidget(new QLabel(QStringLiteral("接口:")), 0, 0);
    grid->addWidget(combo_interface, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("通道:")), 0, 2);
    grid->addWidget(edit_channel, 0, 3);
    grid->addLayout(channel_tools, 0, 4);
    grid->addWidget(new QLabel(QStringLiteral("速率:")), 0, 5);
    grid->addWidget(combo_bitrate, 0, 6);
    grid->addWidget(btn_apply_bitrate, 0, 7);
    grid->addWidget(btn_connect, 0, 8, Qt::AlignLeft);
    grid->addWidget(new QLabel(QStringLiteral("电机型号:")), 1, 0);
    // Left-aligned: the replay's wider channel field and controls must not stretch them.
    grid->addWidget(combo_motor_model, 1, 1, 1, 3, Qt::AlignLeft);
    grid->addWidget(btn_language, 1, 4, Qt::AlignLeft);

    lbl_adapter_info = new QLabel;
    lbl_adapter_info->setStyleSheet(QStringLiteral("color: #555555;"));
    lbl_adapter_info->setWordWrap(true);
    outer->addWidget(lbl_adapter_info);

    // Connected only after the combo is filled, because adding the first item already changes the
    // current index.
    connect(combo_interface, &QComboBox::currentIndexChanged, this,
            [this] { on_interface_changed(interface_entry()); });
    connect(btn_scan_adapter, &QPushButton::clicked, this, &ConnectionBar::scan_adapter);
    connect(btn_choose_recording, &QPushButton::clicked, this, &ConnectionBar::choose_recording);
    connect(combo_replay_speed, &QComboBox::currentIndexChanged, this,
            &ConnectionBar::apply_replay_speed);
    connect(btn_replay_pause, &QPushButton::clicked, this, &ConnectionBar::toggle_replay_pause);
    connect(btn_apply_bitrate, &QPushButton::clicked, this, &ConnectionBar::apply_bitrate);
    connect(btn_connect, &QPushButton::clicked, this, &ConnectionBar::toggle_connection);
    // No signal reported the initial selection, so the controls are set up for it by hand.
    on_interface_changed(interface_entry());
}

// Reads the item data, not the shown text, so that lookups in the adapter table keep working after
// a language switch. An empty combo gives an empty string.
QString ConnectionBar::interface_entry() const {
    return combo_interface->currentData().toString();
}

void ConnectionBar::set_connect_button(bool connected) {
    btn_connect->setText(connected ? QStringLiteral("🔌 断开") : QStringLiteral("🔌 连接 CAN-FD"));
    btn_connect->setStyleSheet(connected ? STYLE_CONNECTED : STYLE_DISCONNECTED);
}

// Translates the displayed entry into the adapter name the worker expects; an entry without a row
// is passed on unchanged.
QString ConnectionBar::selected_interface() const {
    const QString text = interface_entry();
    const AdapterSpec* row = find_adapter(adapters_, text);
    return row ? row->name : text;
}

int ConnectionBar::selected_data_bitrate() const {
    return combo_bitrate->currentData().toInt();
}

void ConnectionBar::fit_channel_field() {
    const AdapterSpec* row = find_adapter(adapters_, interface_entry());
    const AdapterSpec fallback;
    if (!row) row = &fallback;
    // A recording's path, or the placeholder whole.
    edit_channel->setFixedWidth(
        std::max(row->replay ? RECORDING_CHANNEL_WIDTH : CHANNEL_WIDTH,
                 placeholder_width(*edit_channel, row->channel_placeholder)));
}

// The bar is made before it is placed in the window, whose font it then takes: the field is
// measured again in that font.
void ConnectionBar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) fit_channel_field();
}

void ConnectionBar::on_interface_changed(const QString& interface) {
    const AdapterSpec* row = find_adapter(adapters_, interface);
    const AdapterSpec fallback;
    if (!row) row = &fallback;
    // The hook receives the text of the previous interface and returns what the field should hold
    // now; without a hook the text stays.
    if (row->channel_on_select) edit_channel->setText(row->channel_on_select(edit_channel->text()));
    edit_channel->setPlaceholderText(row->channel_placeholder);
    edit_channel->setEnabled(row->needs_channel);
    fit_channel_field();
    btn_scan_adapter->setVisible(!row->replay);
    replay_controls->setVisible(bool(row->replay));
    // The fixed rate must be among the combo's item values: findData returns -1 otherwise, which
    // clears the selection and makes selected_data_bitrate return 0.
    if (row->fixed_data_bitrate)
        combo_bitrate->setCurrentIndex(combo_bitrate->findData(*row->fixed_data_bitrate));
    combo_bitrate->setEnabled(!row->fixed_data_bitrate);
    lbl_adapter_info->setText(row->info ? row->info() : QString());
}

void ConnectionBar::scan_adapter() {
    const QString interface = interface_entry();
    window_.record_event(QStringLiteral("扫描适配器；接口=") + interface);
    const AdapterSpec* row = find_adapter(adapters_, interface);
    if (!row || !row->scan) {
        lbl_adapter_info->setText(QStringLiteral("当前接口不需要gs_usb扫描。"));
        return;
    }
    AdapterScan scan;
    // A failed scan is reported by exception. The return in the handler leaves the channel field
    // as it was.
    try {
        scan = row->scan();
    } catch (const std::exception& e) {
        lbl_adapter_info->setText(QString::fromUtf8(e.what()));
        window_.show_message(MessagePresenter::Kind::Warning, row->scan_failure_title,
                             QString::fromUtf8(e.what()));
        return;
    }
    // A scan may succeed without proposing a channel; the operator's own entry then remains.
    if (scan.channel) edit_channel->setText(*scan.channel);
    lbl_adapter_info->setText(scan.summary);
}

// The pointer is borrowed from the adapter row, and null means the selected interface is not a
// replay. Callers change speed and pause directly on that shared object.
ReplayControl* ConnectionBar::replay_control() const {
    const AdapterSpec* row = find_adapter(adapters_, interface_entry());
    return row ? row->replay.get() : nullptr;
}

void ConnectionBar::choose_recording() {
    const QString current = edit_channel->text().trimmed();
    // The dialog opens beside the current file: with /logs/a.csv in the field it starts in /logs,
    // and with an empty field in the log folder.
    const QString folder =
        current.isEmpty() ? window_.log_folder() : QFileInfo(current).absolutePath();
    const QString path = window_.ask_open_path(
        QStringLiteral("选择要回放的记录文件"), folder,
        QStringLiteral("帧记录或candump日志 (*.csv *.log *.txt);;所有文件 (*)"));
    if (path.isEmpty()) return;
    edit_channel->setText(path);
    edit_channel->setToolTip(path);
}

void ConnectionBar::apply_replay_speed() {
    if (ReplayControl* control = replay_control())
        control->speed = combo_replay_speed->currentData().toDouble();
}

// The button text is set even without a replay control, which keeps it defined while another
// interface is selected.
void ConnectionBar::set_replay_paused(bool paused) {
    if (ReplayControl* control = replay_control()) control->paused = paused;
    btn_replay_pause->setText(paused ? QStringLiteral("▶ 继续") : QStringLiteral("⏸ 暂停"));
}

void ConnectionBar::toggle_replay_pause() {
    const ReplayControl* control = replay_control();
    if (!control) return;
    // The control's own flag decides the new state, so the button text is never read back.
    const bool paused = !control->paused;
    set_replay_paused(paused);
    window_.record_event(paused ? QStringLiteral("记录回放暂停") : QStringLiteral("记录回放继续"));
}

void ConnectionBar::end_replay(const QString& text) {
    window_.record_event(text);
    // Passing false keeps the journal from recording an operator request for a disconnect that the
    // replay's end caused.
    if (is_connected) disconnect_now(false);
    lbl_adapter_info->setText(text);
}

void ConnectionBar::toggle_connection() {
    if (is_connected)
        disconnect_now();
    else
        connect_now();
}

void ConnectionBar::connect_now() {
    const QString interface = selected_interface();
    const QString channel = edit_channel->text().trimmed();
    const int node = spin_node_id->value();
    const int rate = selected_data_bitrate();
    // A replay starts at the chosen speed and runs.
    apply_replay_speed();
    // The control outlives a connection, so a pause left from the previous run would otherwise
    // hold the new one.
    set_replay_paused(false);
    window_.record_event(
        QStringLiteral("尝试连接CAN；接口=%1；通道=%2；仲裁速率=1000000；数据速率=%3；节点=%4")
            .arg(interface, channel, QString::number(rate), QString::number(node)));
    // On failure nothing has been marked as connected, so the button still offers to connect and
    // after_connect does not run.
    if (!worker_.connect_bus(interface, channel, NOMINAL_BITRATE, rate, node)) return;
    is_connected = true;
    set_connect_button(true);
    window_.record_event(
        QStringLiteral("CAN连接成功；接口=%1；通道=%2；数据速率=%3；节点=%4")
            .arg(interface, channel, QString::number(rate), QString::number(node)));
    steps_.after_connect();
}

void ConnectionBar::disconnect_now(bool by_operator) {
    if (by_operator) window_.record_event(QStringLiteral("操作员请求断开CAN"));
    // Runs while the bus is still open and is_connected is still true; after_disconnect runs once
    // both have changed. Swapping them would take the open link away from the first step.
    steps_.before_disconnect();
    worker_.disconnect_bus();
    is_connected = false;
    steps_.after_disconnect();
    set_connect_button(false);
    window_.record_event(QStringLiteral("CAN已断开"));
}

void ConnectionBar::apply_bitrate() {
    if (!is_connected) {
        window_.show_message(MessagePresenter::Kind::Information, QStringLiteral("提示"),
                             QStringLiteral("请先按驱动器当前速率连接。"));
        return;
    }
    if (!steps_.motor_stopped()) {
        window_.show_message(MessagePresenter::Kind::Warning, QStringLiteral("电机未停止"),
                             QStringLiteral("切换CAN速率前必须停止电机。"));
        return;
    }
    // The combo holds the target rate here, while the command itself still travels over the link
    // as currently opened.
    const bool fast = selected_data_bitrate() == 5000000;
    window_.record_event(QStringLiteral("请求修改CAN数据速率；目标=") +
                         (fast ? QStringLiteral("5M") : QStringLiteral("1M")));
    window_.send_commander(CAN_FUNC_DATA_BITRATE, data_rate_payload(fast));
}

// Returns false for replies to other functions, leaving them to the caller, and true for a rate
// reply whether it succeeded or failed. A failure leaves the connection open at its present rate.
bool ConnectionBar::handle_command_result(int function, int result, const QByteArray&) {
    if (function != CAN_FUNC_DATA_BITRATE) return false;
    if (result == 0) {
        window_.set_result_text(QStringLiteral("✅ CAN-FD速率已保存，正在按新速率重新连接……"));
        window_.record_event(QStringLiteral("CAN数据速率修改成功；准备重新连接"));
        // The timer is bound to this object, so destroying the bar cancels the pending reconnect.
        QTimer::singleShot(RATE_RECONNECT_DELAY_MS, this,
                           &ConnectionBar::reconnect_after_bitrate_change);
    } else {
        window_.set_result_text(
            QStringLiteral("❌ 速率切换失败：请先停止电机，并确认速率档位有效。"));
        window_.record_event(QStringLiteral("CAN数据速率修改失败；结果码=%1").arg(result),
                             EventLevel::Error);
    }
    return true;
}

// Closes the bus with the same sequence as a rate change but schedules no reconnect; the
// before_disconnect and after_disconnect steps are not run.
void ConnectionBar::release_for_upgrade() {
    steps_.before_rate_reconnect();
    worker_.disconnect_bus();
    is_connected = false;
    set_connect_button(false);
}

void ConnectionBar::reconnect_after_bitrate_change() {
    // The link may have been closed during the delay; reconnecting then would undo that.
    if (!is_connected) return;
    steps_.before_rate_reconnect();
    worker_.disconnect_bus();
    is_connected = false;
    set_connect_button(false);
    QTimer::singleShot(RATE_RECONNECT_WAIT_MS, this, [this] {
        // The operator may have connected by hand during the wait, and a second connect must not
        // follow. Otherwise connect_now reads the combo again and opens the bus at the rate
        // selected there.
        if (!is_connected) connect_now();
    });
}
