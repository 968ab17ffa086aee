#include "recording/test_statistics.h"

#include <cmath>

#include "common/hex_text.h"
#include "common/real_text.h"

namespace {

// Every comparison below is written so that a NaN loses it: a NaN row changes no peak and no
// range, and the rows after it are judged as if it had not been there.

QString fixed(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

QString shortest(double value) {
    return QString::fromStdString(shortest_real_text(value));
}

QString optional_real(const std::optional<double>& value) {
    return value ? shortest(*value) : QStringLiteral("无数据");
}

QString currents(double iq, double iq_target) {
    return QStringLiteral("Iq=%1/%2A").arg(fixed(iq, 3), fixed(iq_target, 3));
}

}  // namespace

TestEvent TestStatistics::emit_event(const QString& name, const QString& row_time,
                                     const QString& details) {
    TestEvent event;
    event.name = name;
    event.text = QStringLiteral("自动判断；第%1轮；%2；%3").arg(record_.cycle).arg(name, details);
    event.line = row_time + QLatin1Char(' ') + event.text;
    record_.events.push_back(event);
    return event;
}

std::vector<TestEvent> TestStatistics::update(const StatusRecord& status, const QString& row_time) {
    TestStatisticsRecord& r = record_;
    const double iq = std::fabs(status.iq_actual.value_or(0.0));
    const double iq_target = std::fabs(status.iq_target.value_or(0.0));
    const double speed = std::fabs(status.vel);
    const double torque = std::fabs(status.torq);
    const double position = status.pos;

    if (!r.first_position) r.first_position = position;
    r.last_position = position;

    // Equal peaks move the time to the later row.
    if (iq >= r.peak_iq) {
        r.peak_iq = iq;
        r.peak_iq_time = row_time;
    }
    if (iq_target > r.peak_iq_target) r.peak_iq_target = iq_target;
    if (speed >= r.peak_speed) {
        r.peak_speed = speed;
        r.peak_speed_time = row_time;
    }
    if (torque > r.peak_torque) r.peak_torque = torque;

    if (status.temperature && !std::isnan(*status.temperature)) {
        const double t = *status.temperature;
        if (!r.highest_temperature || t > *r.highest_temperature) r.highest_temperature = t;
        if (!r.lowest_temperature || t < *r.lowest_temperature) r.lowest_temperature = t;
    }
    if (status.rec > r.max_rec) r.max_rec = status.rec;
    if (status.tec > r.max_tec) r.max_tec = status.tec;
    if (status.err != 0) r.fault_codes.insert(status.err);
    r.modes.insert(status.mode);

    if (speed > r.cycle_peak_speed) r.cycle_peak_speed = speed;

    std::vector<TestEvent> emitted;
    const bool loaded_cycle =
        iq_target >= AUTO_EVENT_MIN_IQ_TARGET && r.cycle_peak_speed >= AUTO_EVENT_MIN_CYCLE_PEAK;

    if (!r.load_latched && loaded_cycle && speed > AUTO_EVENT_STALL_SPEED &&
        speed <= AUTO_EVENT_LOAD_SPEED_RATIO * r.cycle_peak_speed) {
        r.load_latched = true;
        emitted.push_back(emit_event(
            AUTO_EVENT_LOAD, row_time,
            QStringLiteral("speed=%1rad/s, peak=%2rad/s, %3")
                .arg(fixed(speed, 3), fixed(r.cycle_peak_speed, 3), currents(iq, iq_target))));
    }

    const bool stalled = loaded_cycle && speed <= AUTO_EVENT_STALL_SPEED;
    r.stall_samples = stalled ? r.stall_samples + 1 : 0;
    if (!r.stall_latched && r.stall_samples >= AUTO_EVENT_STALL_ROWS) {
        r.stall_latched = true;
        emitted.push_back(emit_event(
            AUTO_EVENT_STALL, row_time,
            QStringLiteral("speed=%1rad/s, %2").arg(fixed(speed, 3), currents(iq, iq_target))));
    }

    const bool collapsed = stalled && iq_target >= AUTO_EVENT_COLLAPSE_IQ_TARGET &&
                           iq <= AUTO_EVENT_COLLAPSE_RATIO * iq_target;
    r.collapse_samples = collapsed ? r.collapse_samples + 1 : 0;
    if (!r.collapse_latched && r.collapse_samples >= AUTO_EVENT_COLLAPSE_ROWS) {
        r.collapse_latched = true;
        const double ratio = iq / (iq_target > 1e-6 ? iq_target : 1e-6);
        emitted.push_back(
            emit_event(AUTO_EVENT_COLLAPSE, row_time,
                       QStringLiteral("speed=%1rad/s, %2, ratio=%3")
                           .arg(fixed(speed, 3), currents(iq, iq_target), fixed(ratio, 3))));
    }

    if (r.stall_latched && speed >= AUTO_EVENT_RELEASE_SPEED) {
        // The release still belongs to the cycle it ends.
        emitted.push_back(emit_event(
            AUTO_EVENT_RELEASE, row_time,
            QStringLiteral("speed=%1rad/s, %2").arg(fixed(speed, 3), currents(iq, iq_target))));
        ++r.cycle;
        r.cycle_peak_speed = speed;
        r.load_latched = r.stall_latched = r.collapse_latched = false;
        r.stall_samples = r.collapse_samples = 0;
    }
    return emitted;
}

QStringList TestStatistics::statistics_lines() const {
    const TestStatisticsRecord& r = record_;
    QStringList faults;
    for (int code : r.fault_codes)
        faults << QStringLiteral("0x") +
                      QString::fromStdString(hex_word(uint32_t(code) & 0xFFFF, 4));
    QStringList modes;
    for (int mode : r.modes) modes << QString::number(mode);
    const QString position_change = r.first_position && r.last_position
                                        ? shortest(*r.last_position - *r.first_position)
                                        : QStringLiteral("无数据");
    return {
        QStringLiteral("实际Iq绝对值峰值_A: ") + fixed(r.peak_iq, 6),
        QStringLiteral("实际Iq峰值时间: ") + r.peak_iq_time,
        QStringLiteral("目标Iq绝对值峰值_A: ") + fixed(r.peak_iq_target, 6),
        QStringLiteral("输出速度绝对值峰值_rad_s: ") + fixed(r.peak_speed, 6),
        QStringLiteral("速度峰值时间: ") + r.peak_speed_time,
        QStringLiteral("模型估算输出转矩绝对值峰值_Nm: ") + fixed(r.peak_torque, 6),
        QStringLiteral("最高MCU温度_C: ") + optional_real(r.highest_temperature),
        QStringLiteral("最低MCU温度_C: ") + optional_real(r.lowest_temperature),
        QStringLiteral("最大REC/TEC: %1/%2").arg(r.max_rec).arg(r.max_tec),
        QStringLiteral("出现过的故障码: ") +
            (faults.isEmpty() ? QStringLiteral("无") : faults.join(QStringLiteral(", "))),
        QStringLiteral("出现过的运行模式: ") +
            (modes.isEmpty() ? QStringLiteral("无数据") : modes.join(QStringLiteral(", "))),
        QStringLiteral("记录期间位置变化_rad: ") + position_change,
    };
}

QStringList TestStatistics::event_lines() const {
    if (record_.events.empty()) return {QString::fromUtf8(AUTO_EVENTS_NONE)};
    QStringList lines;
    for (const TestEvent& event : record_.events) lines << event.line;
    return lines;
}
