#include "control/status_display.h"
#include "ui/widget_helpers.h"

#include <QLabel>
#include <cmath>

#include "common/clock.h"
#include "control/plot_page.h"
#include "control/status_panel.h"
#include "protocol/param_numbers.h"

namespace {

QString fixed(double v, int decimals) {
    return QString::number(v, 'f', decimals);
}
QString signed_fixed(double v, int decimals) {
    return QString::asprintf("%+.*f", decimals, v);
}

QString mode_name(int mode) {
    switch (mode) {
        case 0:
            return QStringLiteral("待机");
        case 1:
            return QStringLiteral("速度衍生转矩");
        case 2:
            return QStringLiteral("速度");
        case 3:
            return QStringLiteral("位置");
        case 4:
            return QStringLiteral("直接电流");
        default:
            return QStringLiteral("未知");
    }
}

template <class T>
void keep_newest(T& buffer, qsizetype count) {
    if (buffer.size() > count) buffer.remove(0, buffer.size() - count);
}

}  // namespace

StatusDisplay::StatusDisplay(StatusPanel& panel, PlotPage& plots, StatusContext context,
                             QObject* parent)
    : QObject(parent), panel_(panel), plots_(plots), context_(std::move(context)) {}

void StatusDisplay::reset_stream_state(bool zero_error_counters) {
    last_status_received_monotonic.reset();
    status_rx_times.clear();
    current_status_rate_hz = 0.0;
    speed_diag_cache.reset();
    last_speed_diag_received_monotonic.reset();
    if (zero_error_counters) last_status_rec = last_status_tec = 0;
}

void StatusDisplay::update_pdo_ui(const StatusRecord& incoming) {
    const double now = context_.now();
    LiveStatus s;
    s.record = incoming;
    StatusRecord& r = s.record;
    const double received = r.received_monotonic.value_or(now);
    r.received_monotonic.reset();
    if (now - received > STALE_RECORD_SECONDS)
        return;  // a backlog drains without repainting old data

    last_status_received_monotonic = received;
    status_rx_times.push_back(received);
    if (status_rx_times.size() > RATE_WINDOW) status_rx_times.pop_front();
    if (status_rx_times.size() >= 2) {
        const double span = status_rx_times.back() - status_rx_times.front();
        current_status_rate_hz = span > 0 ? double(status_rx_times.size() - 1) / span : 0.0;
    }
    last_status_rec = r.rec;
    last_status_tec = r.tec;
    current_run_mode = r.mode;

    if (r.speed_diagnostics && r.speed_diagnostics->adc_foc_hz &&
        r.speed_diagnostics->encoder_sample_hz) {
        speed_diag_cache = r.speed_diagnostics;
        last_speed_diag_received_monotonic = received;
        s.speed_diag_source = QStringLiteral("实时状态帧");
    } else if (speed_diag_cache) {
        r.speed_diagnostics = speed_diag_cache;
        s.speed_diag_source = QStringLiteral("最近有效值");
    } else {
        s.speed_diag_source = QStringLiteral("尚未收到");
    }
    if (last_speed_diag_received_monotonic)
        s.speed_diag_age_ms = std::max(0.0, (now - *last_speed_diag_received_monotonic) * 1000.0);

    if (!r.motor_encoder_pos) r.motor_encoder_pos = diag_values[PARAM_MOTOR_ENCODER_POS];
    if (!r.gearbox_encoder_pos) r.gearbox_encoder_pos = diag_values[PARAM_GEARBOX_ENCODER_POS];
    if (!r.iq_actual) r.iq_actual = diag_values[PARAM_IQ_ACTUAL];
    if (!r.iq_target) r.iq_target = diag_values[PARAM_IQ_TARGET];
    if (std::fabs(r.torq) < 0.0005 && std::fabs(*r.iq_actual) >= 0.02)
        r.torq = *r.iq_actual * OUTPUT_TORQUE_MEASURED_PER_AMP_NM;

    const bool dual = context_.phi16_dual();
    s.diagnostics = build_status_diagnostics(r, active_gear_ratio,
                                             dual ? active_gearbox_offset : std::nullopt, dual);
    s.status_hz = current_status_rate_hz;
    s.status_age_ms = std::max(0.0, (now - received) * 1000.0);
    last_pdo_snapshot = s;
    latest_pdo_data = s;

    if (std::fabs(r.vel) > 10000.0 || std::fabs(r.torq) > 100.0) return;  // painted, never recorded
    emit record_accepted(s);
    if (!context_.plot_page_visible()) return;

    const std::string stamp = local_stamp_now().date_time;
    graph_sample_times << QString::fromStdString(stamp);
    pos_actual_data << r.pos;
    vel_target_data << context_.target_velocity();
    vel_actual_data << r.vel;
    torq_target_data << *r.iq_target;
    torq_actual_data << *r.iq_actual;
    if (graph_sample_times.size() > PLOT_POINTS) {
        graph_sample_times.remove(0, graph_sample_times.size() - PLOT_POINTS);
        for (auto* buffer : {&pos_actual_data, &vel_target_data, &vel_actual_data,
                             &torq_target_data, &torq_actual_data})
            keep_newest(*buffer, PLOT_POINTS);
    }
}

void StatusDisplay::clear_graph() {
    graph_sample_times.clear();
    for (auto* buffer : {&pos_actual_data, &vel_target_data, &vel_actual_data, &torq_target_data,
                         &torq_actual_data})
        buffer->clear();
    plots_.plot_pos_graph->set_curve_data(plots_.curve_pos_actual, {});
    plots_.plot_vel_graph->set_curve_data(plots_.curve_vel_actual, {});
    plots_.plot_torq->set_curve_data(plots_.curve_torq_actual, {});
    plots_.plot_torq->set_curve_data(plots_.curve_torq_target, {});
}

void StatusDisplay::refresh_ui() {
    update_can_health_display();
    if (!latest_pdo_data) return;
    const LiveStatus status = std::move(*latest_pdo_data);
    latest_pdo_data.reset();
    paint(status);
    if (context_.plot_page_visible()) {
        plots_.plot_pos_graph->set_curve_data(plots_.curve_pos_actual, pos_actual_data);
        plots_.plot_vel_graph->set_curve_data(plots_.curve_vel_actual, vel_actual_data);
        plots_.plot_torq->set_curve_data(plots_.curve_torq_actual, torq_actual_data);
        plots_.plot_torq->set_curve_data(plots_.curve_torq_target, torq_target_data);
    }
}

void StatusDisplay::update_can_health_display() {
    QLabel* label = panel_.lbl_can_health;
    if (!context_.is_connected()) {
        show_text(label, QStringLiteral("CAN未连接"));
        set_style_sheet(label, QStringLiteral("color: #666;"));
        return;
    }
    if (!last_status_received_monotonic) {
        show_text(label, QStringLiteral("等待状态报文……"));
        set_style_sheet(label, QStringLiteral("color: #b36b00;"));
        return;
    }
    const double age = std::max(0.0, (context_.now() - *last_status_received_monotonic) * 1000.0);
    show_text(label, QStringLiteral("%1 Hz；延迟%2 ms；REC=%3，TEC=%4")
                         .arg(fixed(current_status_rate_hz, 1), fixed(age, 0))
                         .arg(last_status_rec)
                         .arg(last_status_tec));
    const char* color = age > 1000                                        ? "#b00020"
                        : age > 250 || last_status_rec || last_status_tec ? "#b36b00"
                                                                          : "#155724";
    set_style_sheet(label,
                    QStringLiteral("color: %1; font-weight: bold;").arg(QLatin1String(color)));
}

void StatusDisplay::paint(const LiveStatus& s) {
    const StatusRecord& r = s.record;
    const StatusDiagnostics& d = s.diagnostics;
    StatusPanel& p = panel_;
    show_text(p.lbl_sw, QStringLiteral("0x") + hex4(uint32_t(r.sw)));
    if (r.err == 0) {
        show_text(p.lbl_err, QStringLiteral("0x0000 (正常)"));
        set_style_sheet(p.lbl_err, QStringLiteral("color: green; font-weight: bold;"));
    } else {
        show_text(p.lbl_err,
                  QStringLiteral("0x") + hex4(uint32_t(r.err)) + QStringLiteral(" (故障)"));
        set_style_sheet(p.lbl_err, QStringLiteral("color: red; font-weight: bold;"));
    }
    show_text(p.lbl_vel, fixed(r.vel, 3) + QStringLiteral(" rad/s"));
    show_text(p.lbl_pos, fixed(r.pos, 3) + QStringLiteral(" rad"));
    show_text(p.lbl_motor_encoder_pos, fixed(*r.motor_encoder_pos, 3) + QStringLiteral(" rad"));
    show_text(p.lbl_gearbox_encoder_pos, fixed(*r.gearbox_encoder_pos, 3) + QStringLiteral(" rad"));
    show_text(p.lbl_torq, fixed(r.torq, 3) + QStringLiteral(" N·m"));
    show_text(p.lbl_iq_target, fixed(*r.iq_target, 3) + QStringLiteral(" A"));
    show_text(p.lbl_iq_actual, fixed(*r.iq_actual, 3) + QStringLiteral(" A"));
    show_text(p.lbl_motor_turns, d.motor_turns ? fixed(*d.motor_turns, 4) + QStringLiteral(" 圈")
                                               : QStringLiteral("-- 圈"));
    show_text(p.lbl_gearbox_raw_angle,
              d.gearbox_raw_deg ? fixed(*d.gearbox_raw_deg, 2) + QStringLiteral("°（单圈）")
                                : QStringLiteral("--°（单圈）"));
    show_text(p.lbl_output_angle_turns,
              d.output_position_deg && d.output_turns
                  ? QStringLiteral("%1° / %2 圈")
                        .arg(fixed(*d.output_position_deg, 2), fixed(*d.output_turns, 4))
                  : QStringLiteral("--° / -- 圈"));
    show_text(p.lbl_motor_velocity,
              d.motor_velocity_rad_s ? fixed(*d.motor_velocity_rad_s, 3) + QStringLiteral(" rad/s")
                                     : QStringLiteral("减速比未读取"));
    show_text(p.lbl_gearbox_zeroed,
              d.gearbox_zeroed_rad && d.gearbox_zeroed_deg
                  ? QStringLiteral("%1 rad / %2°")
                        .arg(fixed(*d.gearbox_zeroed_rad, 4), fixed(*d.gearbox_zeroed_deg, 2))
                  : QStringLiteral("零点参数未读取"));
    show_text(p.lbl_dual_encoder_error, d.dual_encoder_error_rad && d.dual_encoder_error_deg
                                            ? QStringLiteral("%1 rad / %2°")
                                                  .arg(signed_fixed(*d.dual_encoder_error_rad, 4),
                                                       signed_fixed(*d.dual_encoder_error_deg, 2))
                                            : QStringLiteral("零点/减速比未读取"));
    show_text(p.lbl_iq_error, d.iq_error_a ? signed_fixed(*d.iq_error_a, 3) + QStringLiteral(" A")
                                           : QStringLiteral("-- A"));
    show_text(p.lbl_position_error,
              r.mode == 3
                  ? signed_fixed(context_.target_position() - r.pos, 4) + QStringLiteral(" rad")
                  : QStringLiteral("非位置模式"));
    show_text(p.lbl_mode, mode_name(r.mode));
    if (r.temperature) {
        show_text(p.lbl_temperature, fixed(*r.temperature, 1) + QStringLiteral(" °C"));
        set_style_sheet(p.lbl_temperature, QStringLiteral("font-weight: bold; color: #155724;"));
    } else {
        show_text(p.lbl_temperature, QStringLiteral("无传感器/无有效读数"));
        set_style_sheet(p.lbl_temperature, QStringLiteral("font-weight: bold; color: red;"));
    }
    paint_speed_diagnostics(s);
}

void StatusDisplay::paint_speed_diagnostics(const LiveStatus& s) {
    StatusPanel& p = panel_;
    const auto& diag = s.record.speed_diagnostics;
    if (!diag || !diag->adc_foc_hz || !diag->encoder_sample_hz) {
        show_text(p.lbl_speed_diag_rates, QStringLiteral("等待完整测速诊断状态帧"));
        set_style_sheet(p.lbl_speed_diag_rates, QStringLiteral("color: #b36b00;"));
        show_text(p.lbl_speed_diag_physical, QStringLiteral("-- / -- rad/s（电机轴）"));
        show_text(p.lbl_speed_diag_estimator, QStringLiteral("-- rad/s / -- 倍"));
        show_text(p.lbl_speed_diag_encoder, QStringLiteral("-- % / -- count"));
        return;
    }
    auto v = [](const std::optional<double>& x) { return x.value_or(0.0); };
    QString age_text, color;
    if (!s.speed_diag_age_ms) {
        age_text = s.speed_diag_source;
        color = QStringLiteral("#b36b00");
    } else if (*s.speed_diag_age_ms > 2000) {
        age_text = QStringLiteral("数据已过期 %1s").arg(fixed(*s.speed_diag_age_ms / 1000.0, 1));
        color = QStringLiteral("#b00020");
    } else if (s.speed_diag_source == QStringLiteral("最近有效值")) {
        age_text = QStringLiteral("最近有效值 %1ms").arg(fixed(*s.speed_diag_age_ms, 0));
        color = *s.speed_diag_age_ms > 500 ? QStringLiteral("#b36b00") : QStringLiteral("#155724");
    } else {
        age_text = QStringLiteral("实时 %1ms").arg(fixed(*s.speed_diag_age_ms, 0));
        color = QStringLiteral("#155724");
    }
    show_text(p.lbl_speed_diag_rates, QStringLiteral("%1 / %2 Hz（%3）")
                                          .arg(fixed(v(diag->adc_foc_hz), 1),
                                               fixed(v(diag->encoder_sample_hz), 1), age_text));
    set_style_sheet(p.lbl_speed_diag_rates,
                    QStringLiteral("color: %1; font-weight: bold;").arg(color));
    show_text(p.lbl_speed_diag_physical, QStringLiteral("%1 / %2 rad/s（电机轴）")
                                             .arg(signed_fixed(v(diag->raw_count_speed_rad_s), 3),
                                                  signed_fixed(v(diag->position_speed_rad_s), 3)));
    const double ratio = v(diag->estimator_to_count_ratio);
    show_text(p.lbl_speed_diag_estimator,
              QStringLiteral("%1 rad/s / %2 倍")
                  .arg(signed_fixed(v(diag->estimator_speed_rad_s), 3), fixed(ratio, 3)));
    const bool suspicious =
        std::fabs(v(diag->raw_count_speed_rad_s)) >= 1.0 && std::fabs(ratio - 1.0) > 0.1;
    set_style_sheet(p.lbl_speed_diag_estimator,
                    suspicious ? QStringLiteral("color: #b00020; font-weight: bold;")
                               : QStringLiteral("color: #155724;"));
    show_text(p.lbl_speed_diag_encoder, QStringLiteral("%1 % / %2 count")
                                            .arg(fixed(v(diag->encoder_repeat_percent), 2),
                                                 fixed(v(diag->average_abs_delta), 3)));
}
