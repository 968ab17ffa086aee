#include "control/release_guard.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "common/hex_text.h"
#include "control/motion_panel.h"
#include "protocol/commander.h"
#include "protocol/diagnostic_payloads.h"
#include "ui/window_services.h"

namespace {

QString on_off(bool on) {
    return on ? QStringLiteral("启用") : QStringLiteral("关闭");
}

QString payload_hex(ByteView payload) {
    return QString::fromStdString(hex_bytes(payload, "", HexCase::Lower));
}

const char* action_name(ReleaseGuard::Action action) {
    switch (action) {
        case ReleaseGuard::Action::SetForStart:
            return "set_for_start";
        case ReleaseGuard::Action::VerifyForStart:
            return "verify_for_start";
        case ReleaseGuard::Action::QueryManual:
            return "query_manual";
        default:
            return "none";
    }
}

}  // namespace

ReleaseGuard::ReleaseGuard(MotionPanel& panel, WindowServices& window, QObject* parent)
    : QObject(parent), panel_(panel), window_(window), timeout_timer(new QTimer(this)) {
    timeout_timer->setSingleShot(true);
    timeout_timer->setInterval(TIMEOUT_MS);
    connect(timeout_timer, &QTimer::timeout, this, &ReleaseGuard::request_timeout);
    connect(panel_.chk_dyno_release_guard, &QCheckBox::toggled, this,
            &ReleaseGuard::on_checkbox_changed);
    connect(panel_.btn_read_dyno_release_guard, &QPushButton::clicked, this,
            &ReleaseGuard::query_dyno_release_guard);
}

void ReleaseGuard::set_status(const QString& text, const QString& color) {
    panel_.lbl_dyno_release_guard->setText(text);
    panel_.lbl_dyno_release_guard->setStyleSheet(
        QStringLiteral("color: %1; font-weight: bold;").arg(color));
}

void ReleaseGuard::enable_buttons() {
    panel_.btn_enable->setEnabled(true);
    panel_.btn_read_dyno_release_guard->setEnabled(true);
}

void ReleaseGuard::on_checkbox_changed(bool ticked) {
    set_status(QStringLiteral("待下次直接Iq启动时写入并确认：") + on_off(ticked),
               QStringLiteral("#9a6500"));
}

void ReleaseGuard::request_state_for_start(bool enable) {
    desired_enabled = enable;
    pending_action = Action::SetForStart;
    panel_.btn_enable->setEnabled(false);
    set_status(QStringLiteral("正在写入RAM保护状态：%1……").arg(on_off(enable)),
               QStringLiteral("#9a6500"));
    window_.record_event(QStringLiteral("启动前写入Build82释放保护；请求=") + on_off(enable));
    window_.send_commander(CAN_FUNC_DIAG_TRACE, pack_guard_set_request(enable));
    timeout_timer->start();
}

void ReleaseGuard::query_dyno_release_guard() {
    if (!window_.connected()) {
        window_.show_message(MessagePresenter::Kind::Warning, QStringLiteral("提示"),
                             QStringLiteral("请先连接CAN总线。"));
        return;
    }
    if (pending()) return;
    pending_action = Action::QueryManual;
    panel_.btn_read_dyno_release_guard->setEnabled(false);
    set_status(QStringLiteral("正在读取板端RAM保护状态……"), QStringLiteral("#9a6500"));
    window_.send_commander(CAN_FUNC_DIAG_TRACE, pack_guard_query_request());
    timeout_timer->start();
}

bool ReleaseGuard::handle_command_result(int function, int, const QByteArray& payload) {
    if (function != CAN_FUNC_DIAG_TRACE || !pending()) return false;
    handle_answer(
        ByteView(reinterpret_cast<const uint8_t*>(payload.constData()), size_t(payload.size())));
    return true;
}

void ReleaseGuard::handle_answer(ByteView p) {
    timeout_timer->stop();
    if (pending_action == Action::SetForStart) {
        const auto answer = unpack_guard_set_answer(p);
        const bool accepted = answer && answer->result == 0 && answer->enabled == desired_enabled;
        if (!accepted) {
            pending_action = Action::None;
            confirmed_enabled.reset();
            enable_buttons();
            set_status(QStringLiteral("❌ 板端拒绝保护设置；未发送电机使能"),
                       QStringLiteral("#b00020"));
            window_.record_event(
                QStringLiteral("Build82释放保护设置失败；请求=%1；响应=%2；电机未使能")
                    .arg(on_off(desired_enabled), payload_hex(p)),
                EventLevel::Error);
            return;
        }
        pending_action = Action::VerifyForStart;
        set_status(QStringLiteral("设置已确认，正在独立回读板端状态……"), QStringLiteral("#9a6500"));
        window_.send_commander(CAN_FUNC_DIAG_TRACE, pack_guard_query_request());
        timeout_timer->start();
        return;
    }
    const Action action = pending_action;
    pending_action = Action::None;
    enable_buttons();
    const auto answer = unpack_guard_query_answer(p);
    if (!answer || !answer->valid()) {
        confirmed_enabled.reset();
        set_status(QStringLiteral("❌ 无法读取Build82保护状态；未发送电机使能"),
                   QStringLiteral("#b00020"));
        window_.record_event(
            QStringLiteral("Build82释放保护状态响应无效；响应=%1；电机未使能").arg(payload_hex(p)),
            EventLevel::Error);
        return;
    }
    state = answer->state;
    confirmed_enabled = answer->enabled();
    const uint32_t count = answer->action_count.value_or(0);
    emit state_read(state, count);
    const QString state_hex = QString::fromStdString(hex_word(uint32_t(state), 2));
    set_status(QStringLiteral("板端RAM状态：%1；状态位=0x%2；动作次数=%3")
                   .arg(*confirmed_enabled ? QStringLiteral("已启用") : QStringLiteral("已关闭"),
                        state_hex)
                   .arg(count),
               *confirmed_enabled ? QStringLiteral("#138a36") : QStringLiteral("#555555"));
    window_.record_event(
        QStringLiteral("读取Build82释放保护状态；enabled=%1；state=0x%2；动作次数=%3")
            .arg(*confirmed_enabled ? 1 : 0)
            .arg(state_hex)
            .arg(count));
    if (action != Action::VerifyForStart) return;
    if (*confirmed_enabled != desired_enabled) {
        set_status(QStringLiteral("❌ 保护回读与请求不一致；未发送电机使能"),
                   QStringLiteral("#b00020"));
        window_.record_event(
            QStringLiteral("Build82释放保护回读不一致；请求=%1；实际=%2；电机未使能")
                .arg(desired_enabled ? 1 : 0)
                .arg(*confirmed_enabled ? 1 : 0),
            EventLevel::Error);
        return;
    }
    emit confirmed_for_start();
}

void ReleaseGuard::request_timeout() {
    if (!pending()) return;
    const Action action = pending_action;
    pending_action = Action::None;
    confirmed_enabled.reset();
    enable_buttons();
    set_status(QStringLiteral("❌ Build82保护命令超时；未发送电机使能"), QStringLiteral("#b00020"));
    window_.record_event(QStringLiteral("Build82释放保护命令超时；阶段=%1；电机未使能")
                             .arg(QLatin1String(action_name(action))),
                         EventLevel::Error);
}

void ReleaseGuard::drop_pending() {
    timeout_timer->stop();
    pending_action = Action::None;
}

void ReleaseGuard::forget_confirmation() {
    confirmed_enabled.reset();
}

void ReleaseGuard::on_disconnected() {
    drop_pending();
    confirmed_enabled.reset();
    state = 0;
    enable_buttons();
    set_status(QStringLiteral("CAN已断开；RAM保护状态未知"), QStringLiteral("#666666"));
}
