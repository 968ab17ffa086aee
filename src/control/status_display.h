// Live status: takes in every status record on the interface thread, measures rate and
// freshness, keeps the last speed diagnostics, fills the plot buffers, and paints the newest
// record on the 30 ms tick.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "protocol/param_numbers.h"
#include "protocol/payloads.h"
#include "protocol/status_diagnostics.h"

class PlotPage;
class StatusPanel;

// A status record as the window holds it, with the values derived on taking it in.
struct LiveStatus {
    StatusRecord record;
    QString speed_diag_source;
    std::optional<double> speed_diag_age_ms;
    StatusDiagnostics diagnostics;
    double status_hz = 0.0;
    double status_age_ms = 0.0;
};

// What the display reads from the rest of the window.
struct StatusContext {
    std::function<double()> now;  // monotonic seconds
    std::function<bool()> is_connected;
    std::function<bool()> plot_page_visible;
    std::function<double()> target_position;  // the window's motion targets
    std::function<double()> target_velocity;
    std::function<bool()> phi16_dual;  // the selected motor model
};

inline constexpr double OUTPUT_TORQUE_MEASURED_PER_AMP_NM = 0.337;

class StatusDisplay : public QObject {
    Q_OBJECT
  public:
    static constexpr double STALE_RECORD_SECONDS = 0.25;
    static constexpr size_t RATE_WINDOW = 80;
    static constexpr qsizetype PLOT_POINTS = 500;

    StatusDisplay(StatusPanel& panel, PlotPage& plots, StatusContext context,
                  QObject* parent = nullptr);

    void update_pdo_ui(const StatusRecord& record);
    void refresh_ui();
    void update_can_health_display();
    void clear_graph();
    // Forgets the stream state (disconnect, node change); a node change also zeroes REC/TEC.
    void reset_stream_state(bool zero_error_counters);

    // State read by other features
    std::optional<double> active_gear_ratio;
    std::optional<double> active_gearbox_offset;
    std::map<int, double> diag_values{{PARAM_MOTOR_ENCODER_POS, 0.0},
                                      {PARAM_GEARBOX_ENCODER_POS, 0.0},
                                      {PARAM_IQ_ACTUAL, 0.0},
                                      {PARAM_IQ_TARGET, 0.0}};
    int current_run_mode = 0;
    int last_status_rec = 0, last_status_tec = 0;
    double current_status_rate_hz = 0.0;
    std::optional<double> last_status_received_monotonic;
    std::deque<double> status_rx_times;
    std::optional<SpeedDiagnostics> speed_diag_cache;
    std::optional<double> last_speed_diag_received_monotonic;
    std::optional<LiveStatus> latest_pdo_data;
    std::optional<LiveStatus> last_pdo_snapshot;
    // Plot buffers, always of equal length
    QStringList graph_sample_times;
    QVector<double> pos_actual_data, vel_target_data, vel_actual_data, torq_target_data,
        torq_actual_data;

  signals:
    // Every accepted, plausible record, for the recordings.
    void record_accepted(const LiveStatus& status);

  private:
    void paint(const LiveStatus& status);
    void paint_speed_diagnostics(const LiveStatus& status);

    StatusPanel& panel_;
    PlotPage& plots_;
    StatusContext context_;
};
