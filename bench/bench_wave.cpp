// The wave recording under a full status stream: the cost of taking in one full status record
// (base part, extension A, speed diagnostics) with the recording on and off, and the share of
// the interface thread that 1,000 records a second take with the recording on, fed from a timer
// on the interface thread while the window's own 30 ms refresh runs. Each recording is checked
// to hold one row per record taken in, after its header.
//
// The plot tab is in front, as when the operator watches the waves being recorded.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include "app/main_window.h"
#include "control/plot_page.h"
#include "control/status_display.h"
#include "control/wave_control.h"
#include "protocol/payloads.h"
#include "window_bench.h"

namespace {

constexpr int RATE_PER_SECOND = 1000;
constexpr int FEED_SECONDS = 5;
constexpr int FEED_TICK_MS = 1;
constexpr int FEED_TIMEOUT_MS = (FEED_SECONDS + 10) * 1000;

// Sums the time the interface thread spends in events, outermost only, from `restart()` on.
class BusyApplication : public QApplication {
  public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool handled = PaintLedger::instance().deliver(
                receiver, event, [&] { return QApplication::notify(receiver, event); });
            --depth_;
            return handled;
        }
        const double start = now_ms();
        const bool handled = PaintLedger::instance().deliver(
            receiver, event, [&] { return QApplication::notify(receiver, event); });
        busy_ms_ += now_ms() - start;
        --depth_;
        return handled;
    }
    void restart() { busy_ms_ = 0.0; }
    double busy_ms() const { return busy_ms_; }

  private:
    int depth_ = 0;
    double busy_ms_ = 0.0;
};

BusyApplication& busy_app() {
    return *static_cast<BusyApplication*>(QCoreApplication::instance());
}

// A full record as a 63-byte status reply brings it, varying from one record to the next.
StatusRecord full_record(int i, double received) {
    StatusRecord r;
    r.received_monotonic = received;
    r.mode = 2;
    r.pos = 0.001 * i;
    r.vel = std::sin(i * 0.01) * 6.0;
    r.torq = 0.2 + 0.1 * std::cos(i * 0.01);
    r.temperature = 35.0 + 0.001 * (i % 1000);
    r.rec = 0;
    r.tec = 0;
    r.motor_encoder_pos = 0.036 * i;
    r.gearbox_encoder_pos = 0.001 * i + 0.5;
    r.iq_actual = 0.4 + 0.05 * std::sin(i * 0.02);
    r.iq_target = 0.5;
    SpeedDiagnostics d;
    d.adc_foc_hz = 20000.0;
    d.encoder_sample_hz = 10000.0;
    d.encoder_repeat_percent = 1.25;
    d.raw_count_speed_rad_s = 36.0 * *r.iq_actual;
    d.position_speed_rad_s = 36.0 * r.vel;
    d.estimator_speed_rad_s = 36.0 * r.vel + 0.01;
    d.estimator_to_count_ratio = 1.0;
    d.average_abs_delta = 12.5;
    r.speed_diagnostics = d;
    return r;
}

// The window, not connected, with a clock the benchmark sets, the plot tab in front.
struct Rig {
    QTemporaryDir dir;
    double now = 1000.0;
    std::unique_ptr<MainWindow> window;
    int recordings = 0;
    int next_record = 0;

    Rig() {
        MainWindowOptions options = bench_window_options(dir.path());
        options.clock = [this] { return now; };
        window = std::make_unique<MainWindow>(options);
        window->show();
        window->right_tabs->setCurrentWidget(window->graph_tab);
        // Fills the plots, so that every later record trims them as in a long run.
        for (int i = 0; i < int(StatusDisplay::PLOT_POINTS); ++i) take_one();
        run_for(100);
    }

    void take_one() {
        now += 1.0 / RATE_PER_SECOND;
        window->status_display->update_pdo_ui(full_record(next_record++, now));
    }

    QString start_recording() {
        const QString path = dir.filePath(QStringLiteral("wave_%1.csv").arg(++recordings));
        return window->wave_control->start_wave_recording_at(path) ? path : QString();
    }
};

std::unique_ptr<Rig> rig;

Rig& the_rig() {
    if (!rig) rig = std::make_unique<Rig>();
    return *rig;
}

// Lines of a finished recording, the header included.
qint64 file_lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    return file.readAll().count('\n');
}

// Stops the recording and checks it against the records taken in; the reason when it fails.
const char* check_recording(Rig& r, const QString& path, qint64 records) {
    const WaveRecordingResult result = r.window->wave_control->stop_wave_recording(true);
    if (result.count != records) return "the recorder's row count differs from the records fed";
    if (file_lines(path) != records + 1) return "the file's rows differ from the records fed";
    return nullptr;
}

struct Figures {
    double take_in_off_us = 0.0, take_in_on_us = 0.0;
    std::optional<double> share_on, share_off;  // update_pdo_ui and writing, of wall time
    std::optional<double> thread_on, thread_off;
    double fed_rate_hz = 0.0;
};
Figures figures;

// One update_pdo_ui, with the wave recording on (1) or off (0).
void take_in_record(benchmark::State& state) {
    Rig& r = the_rig();
    const bool recording = state.range(0) != 0;
    QString path;
    if (recording && (path = r.start_recording()).isEmpty()) {
        state.SkipWithError("the wave recording did not start");
        return;
    }
    for (auto _ : state) r.take_one();
    if (r.window->status_display->graph_sample_times.size() != StatusDisplay::PLOT_POINTS) {
        state.SkipWithError("the records did not reach the plots");
        return;
    }
    state.SetItemsProcessed(state.iterations());
    if (recording) {
        if (const char* problem = check_recording(r, path, state.iterations())) {
            state.SkipWithError(problem);
            return;
        }
    }
    run_for(50);  // the refresh catches up outside the measurement
}

// ~5 s of 1,000 records a second from a 1 ms timer on the interface thread, each tick taking in
// every record due by then; the window's 30 ms refresh runs between them.
void feed_at_rate(benchmark::State& state) {
    Rig& r = the_rig();
    const bool recording = state.range(0) != 0;
    const int total = RATE_PER_SECOND * FEED_SECONDS;
    for (auto _ : state) {
        QString path;
        if (recording && (path = r.start_recording()).isEmpty()) {
            state.SkipWithError("the wave recording did not start");
            return;
        }
        QElapsedTimer wall;
        double busy_ms = 0.0;
        int fed = 0;
        Waiter done;
        QTimer feeder;
        feeder.setTimerType(Qt::PreciseTimer);
        const double start_now = r.now;
        QObject::connect(&feeder, &QTimer::timeout, [&] {
            const qint64 due =
                std::min<qint64>(total, wall.nsecsElapsed() * RATE_PER_SECOND / 1000000000);
            const double started = now_ms();
            for (; fed < due; ++fed) {
                // Received when it fell due, never stale.
                r.now = start_now + double(fed + 1) / RATE_PER_SECOND;
                r.window->status_display->update_pdo_ui(full_record(r.next_record++, r.now));
            }
            busy_ms += now_ms() - started;
            if (fed >= total) {
                feeder.stop();
                done.finish();
            }
        });
        busy_app().restart();
        wall.start();
        feeder.start(FEED_TICK_MS);
        const bool finished = done.wait(FEED_TIMEOUT_MS);
        const double wall_ms = double(wall.nsecsElapsed()) / 1e6;
        const double thread_ms = busy_app().busy_ms();
        if (!finished) {
            state.SkipWithError("the feed did not end");
            return;
        }
        state.SetIterationTime(wall_ms / 1e3);
        if (recording) {
            if (const char* problem = check_recording(r, path, fed)) {
                state.SkipWithError(problem);
                return;
            }
        }
        const double share = 100.0 * busy_ms / wall_ms;
        const double thread = 100.0 * thread_ms / wall_ms;
        state.counters["records"] = fed;
        state.counters["fed_per_s"] = fed / (wall_ms / 1e3);
        state.counters["take_in_share_pct"] = share;
        state.counters["take_in_us_per_record"] = 1e3 * busy_ms / fed;
        state.counters["thread_busy_pct"] = thread;
        (recording ? figures.share_on : figures.share_off) = share;
        (recording ? figures.thread_on : figures.thread_off) = thread;
        if (recording) figures.fed_rate_hz = fed / (wall_ms / 1e3);
        run_for(100);
    }
}

// Keeps the mean time per record of the take-in runs for the summary.
class Summary : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.benchmark_name();
            const double us =
                run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMicrosecond ? 1.0 : 1e-3);
            if (name == "take_in_record/recording:0") figures.take_in_off_us = us;
            if (name == "take_in_record/recording:1") figures.take_in_on_us = us;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(take_in_record)->ArgName("recording")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(feed_at_rate)
    ->ArgName("recording")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    default_to_offscreen();
    BusyApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Summary reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    rig.reset();
    std::printf(
        "wave recording at %d records/s: update_pdo_ui per full record %.2f us recording, "
        "%.2f us not (+%.2f us for the row); over %d s of %.0f records/s with the 30 ms refresh: "
        "take-in and writing ",
        RATE_PER_SECOND, figures.take_in_on_us, figures.take_in_off_us,
        figures.take_in_on_us - figures.take_in_off_us, FEED_SECONDS, figures.fed_rate_hz);
    if (figures.share_on)
        std::printf("%.2f %% of the interface thread", *figures.share_on);
    else
        std::printf("not measured");
    if (figures.share_off) std::printf(" (%.2f %% not recording)", *figures.share_off);
    if (figures.thread_on)
        std::printf("; interface thread busy in all %.2f %%", *figures.thread_on);
    if (figures.thread_off) std::printf(" (%.2f %% not recording)", *figures.thread_off);
    std::printf("\n");
    return 0;
}
