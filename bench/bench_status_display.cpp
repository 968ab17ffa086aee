// The interface tick and the take-in of status records: the cost of one 30 ms refresh with
// every label and three full 500-point plots, and of taking in one status record.
#include <benchmark/benchmark.h>

#include <QApplication>

#include "control/plot_page.h"
#include "control/status_display.h"
#include "control/status_panel.h"

namespace {

struct Rig {
    double now = 1000.0;
    bool plots_visible = true;
    StatusPanel panel;
    PlotPage plots;
    StatusDisplay display{
        panel, plots,
        StatusContext{[this] { return now; }, [] { return true; }, [this] { return plots_visible; },
                      [] { return 1.0; }, [] { return 2.0; }, [] { return true; }}};
    Rig() {
        plots.resize(740, 900);
        plots.show();
        panel.show();
        display.active_gear_ratio = 36.0;
        display.active_gearbox_offset = 1.234;
    }
    StatusRecord record(int i) const {
        StatusRecord r;
        r.received_monotonic = now;
        r.mode = 2;
        r.pos = 0.01 * i;
        r.vel = std::sin(i * 0.05);
        r.temperature = 35.0;
        r.motor_encoder_pos = 0.36 * i;
        r.gearbox_encoder_pos = 1.0;
        r.iq_actual = 0.4;
        r.iq_target = 0.5;
        SpeedDiagnostics d;
        d.adc_foc_hz = 20000;
        d.encoder_sample_hz = 10000;
        d.raw_count_speed_rad_s = d.position_speed_rad_s = d.estimator_speed_rad_s = 36.0;
        d.estimator_to_count_ratio = 1.0;
        r.speed_diagnostics = d;
        return r;
    }
};

void refresh_tick(benchmark::State& state) {
    Rig rig;
    for (int i = 0; i < 500; ++i) rig.display.update_pdo_ui(rig.record(i));
    int i = 500;
    for (auto _ : state) {
        rig.display.update_pdo_ui(rig.record(i++));  // keeps the plots full and a record to paint
        rig.display.refresh_ui();
        QCoreApplication::processEvents();  // the queued replots and repaints
    }
}

void paint_labels_only(benchmark::State& state) {
    Rig rig;
    rig.plots_visible = false;
    int i = 0;
    for (auto _ : state) {
        rig.display.update_pdo_ui(rig.record(i++));
        rig.display.refresh_ui();
        QCoreApplication::processEvents();
    }
}

void take_in_record(benchmark::State& state) {
    Rig rig;
    int i = 0;
    for (auto _ : state) {
        rig.now += 0.001;
        rig.display.update_pdo_ui(rig.record(i++));
    }
}

}  // namespace

BENCHMARK(refresh_tick)->Unit(benchmark::kMicrosecond);
BENCHMARK(paint_labels_only)->Unit(benchmark::kMicrosecond);
BENCHMARK(take_in_record)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    PlotWidget::set_antialiasing(true);  // as the program draws
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
