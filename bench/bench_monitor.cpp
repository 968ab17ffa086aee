// The window with the frame monitor on top while a full 1M/5M bus of short frames arrives and
// the frame recording runs: the cost of each 30 ms monitor refresh, the interface thread's load,
// resident memory over the run, and whether every frame handed out reached the recording.
// Run pinned to one core for the harder figure: taskset -c 0 build/bin/bench_monitor
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>

#include "app/main_window.h"
#include "common/csv.h"
#include "control/status_display.h"
#include "monitor/frame_monitor.h"
#include "monitor/frame_table_model.h"
#include "monitor/monitor_page.h"
#include "protocol/commander.h"
#include "window_bench.h"

namespace {

// Extended CAN-FD frames of 8 bytes with the data phase switched: the most a 1 Mbit/s nominal,
// 5 Mbit/s data bus carries in one second.
constexpr double FRAMES_PER_SECOND = 17544.0;
constexpr int REFRESH_MS = 30;
constexpr double RUN_SECONDS = 5.0;
constexpr double EARLY_MEMORY_SECONDS = 1.0;

using SteadyClock = std::chrono::steady_clock;

// Times every event the interface thread handles, outermost only, by what it is for: the
// queued monitor rows, painting and layout, the timers (the refresh among them) and the rest.
// Their sum is the thread's busy time, which a refresh-only figure leaves out.
class TimedApplication : public QApplication {
  public:
    enum Share { ROWS, PAINT, TIMERS, OTHER, SHARES };

    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool handled = PaintLedger::instance().deliver(
                receiver, event, [&] { return QApplication::notify(receiver, event); });
            --depth_;
            return handled;
        }
        const Share share = share_of(receiver, event->type());
        const auto start = SteadyClock::now();
        const bool handled = PaintLedger::instance().deliver(
            receiver, event, [&] { return QApplication::notify(receiver, event); });
        busy_[share] += SteadyClock::now() - start;
        --depth_;
        return handled;
    }
    // Queued calls to `rows` count as monitor rows.
    void watch_rows(const QObject* rows) { rows_receiver_ = rows; }
    void reset() { busy_ = {}; }
    double seconds(Share share) const {
        return std::chrono::duration<double>(busy_[size_t(share)]).count();
    }
    double busy_seconds() const {
        double sum = 0.0;
        for (int s = 0; s < SHARES; ++s) sum += seconds(Share(s));
        return sum;
    }

  private:
    Share share_of(const QObject* receiver, QEvent::Type type) const {
        switch (type) {
            case QEvent::MetaCall:
                return receiver == rows_receiver_ ? ROWS : OTHER;
            case QEvent::UpdateRequest:
            case QEvent::UpdateLater:
            case QEvent::Paint:
            case QEvent::LayoutRequest:
                return PAINT;
            case QEvent::Timer:
                return TIMERS;
            default:
                return OTHER;
        }
    }

    int depth_ = 0;
    const QObject* rows_receiver_ = nullptr;
    std::array<SteadyClock::duration, SHARES> busy_{};
};

// Hands out a repeating pattern of frames at a fixed average rate by the wall clock once started:
// frame k is due k / rate seconds after the start, and every frame that is due goes out at once,
// so a late reader catches up in a short burst instead of lowering the rate.
class PacedBus : public CanBus {
  public:
    PacedBus(std::vector<CanMessage> pattern, double rate)
        : pattern_(std::move(pattern)), rate_(rate) {}

    void start() {
        {
            std::lock_guard lock(mutex_);
            start_ = SteadyClock::now();
            pacing_ = true;
        }
        cv_.notify_all();
    }
    // No frame leaves after this returns.
    void stop() {
        std::lock_guard lock(mutex_);
        pacing_ = false;
    }
    uint64_t handed_out() const {
        std::lock_guard lock(mutex_);
        return handed_;
    }

    void send(const CanMessage&, std::optional<double>) override {}
    std::optional<CanMessage> recv(double timeout) override {
        const auto deadline =
            SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                     std::chrono::duration<double>(timeout));
        std::unique_lock lock(mutex_);
        for (;;) {
            if (closed_) throw BusError("closed");
            auto wake = deadline;
            if (pacing_) {
                const auto due =
                    start_ + std::chrono::duration_cast<SteadyClock::duration>(
                                 std::chrono::duration<double>(double(handed_) / rate_));
                if (due <= SteadyClock::now()) return pattern_[handed_++ % pattern_.size()];
                wake = std::min(wake, due);
            }
            if (SteadyClock::now() >= deadline) return std::nullopt;
            cv_.wait_until(lock, wake);
        }
    }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    const std::vector<CanMessage> pattern_;
    const double rate_;
    SteadyClock::time_point start_;
    uint64_t handed_ = 0;
    bool pacing_ = false;
    bool closed_ = false;
};

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Data rows of a frame recording: every well-formed six-field line after the heading.
int64_t recorded_rows(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    const QByteArray bytes = file.readAll();
    std::string_view text = without_utf8_bom(std::string_view(bytes.constData(), bytes.size()));
    int64_t rows = -1;  // the heading
    while (!text.empty()) {
        const size_t end = text.find("\r\n");
        const std::string_view line = text.substr(0, end);
        const auto fields = read_csv_row(line);
        if (fields && fields->size() == size_t(FrameTableModel::COLUMNS)) ++rows;
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
    }
    return rows;
}

// Seconds of traffic: five, or more from VELTRANE_BENCH_SECONDS to see where memory settles.
double run_seconds_wanted() {
    return std::max(RUN_SECONDS, qEnvironmentVariable("VELTRANE_BENCH_SECONDS").toDouble());
}

void monitor_full_bus(benchmark::State& state) {
    auto* app = static_cast<TimedApplication*>(QCoreApplication::instance());
    const double run_for = run_seconds_wanted();
    QTemporaryDir dir;
    auto bus = std::make_shared<PacedBus>(status_traffic(1), FRAMES_PER_SECOND);

    MainWindowOptions options = bench_window_options(dir.path());
    options.opener = [bus](const QString&, const QString&, int, int) { return bus; };
    MainWindow window(options);
    window.show();
    window.right_tabs->setCurrentWidget(window.log_tab);
    window.timer_ui->stop();  // the benchmark's own tick stands in for it
    // The worker delivers the rows to itself on this thread and hands them on from there.
    app->watch_rows(window.can_worker);
    uint64_t rows_delivered = 0;  // rows that reached the window, or were counted as left out
    QObject::connect(
        window.can_worker, &CanWorker::log_received, window.can_worker,
        [&](const FrameRowBatch& batch) { rows_delivered += batch.rows.size() + batch.dropped; });
    QCoreApplication::processEvents();

    // Straight to the worker, not through the connection bar: the bar's connect sequence would
    // poll the drive, and its requests would be recorded as frames nobody handed out.
    if (!window.can_worker->connect_bus(QStringLiteral("paced"), QString(), 1000000, 5000000, 1)) {
        state.SkipWithError("the paced bus did not open");
        return;
    }
    const QString record_path = dir.filePath(QStringLiteral("monitor.csv"));
    if (!window.frame_monitor->start_can_recording_at(record_path)) {
        state.SkipWithError("the recording did not start");
        return;
    }

    std::vector<double> refresh_ms;
    double early_rss = 0.0, late_rss = 0.0, cpu_seconds = 0.0, run_seconds = 0.0;
    uint64_t backlog = 0;
    for (auto _ : state) {
        QEventLoop loop;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        QElapsedTimer wall;
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            QElapsedTimer cost;
            cost.start();
            window.frame_monitor->refresh();
            refresh_ms.push_back(double(cost.nsecsElapsed()) / 1e6);
            window.status_display->refresh_ui();  // the rest of the window's tick, not measured
            const double elapsed = double(wall.nsecsElapsed()) / 1e9;
            if (early_rss == 0.0 && elapsed >= EARLY_MEMORY_SECONDS) early_rss = resident_mb();
            if (elapsed >= run_for) {
                bus->stop();
                late_rss = resident_mb();
                // Rows formatted on the receive thread but not yet taken by the window.
                backlog = window.can_worker->bus_counts().rx - rows_delivered;
                loop.quit();
            }
        });
        app->reset();
        const double cpu_start = thread_cpu_seconds();
        wall.start();
        bus->start();
        tick.start(REFRESH_MS);
        loop.exec();
        run_seconds = double(wall.nsecsElapsed()) / 1e9;
        cpu_seconds = thread_cpu_seconds() - cpu_start;
    }
    auto share = [&](double seconds) { return 100.0 * seconds / run_seconds; };
    const double busy = share(app->busy_seconds());
    const double rows_share = share(app->seconds(TimedApplication::ROWS));
    const double paint_share = share(app->seconds(TimedApplication::PAINT));
    const double timer_share = share(app->seconds(TimedApplication::TIMERS));

    // The receive thread ends before the recording closes, so every frame handed out has been
    // written or lost by then.
    window.can_worker->disconnect_bus();
    const FrameRecordingResult recording = window.frame_monitor->stop_can_recording(true);
    const uint64_t handed = bus->handed_out();
    const int64_t rows_in_file = recorded_rows(record_path);
    const int table_rows = window.log_tab->model_can_log->rowCount();
    const quint64 dropped = window.frame_monitor->dropped_rows;

    double sum = 0.0, worst = 0.0;
    for (double ms : refresh_ms) {
        sum += ms;
        worst = std::max(worst, ms);
    }
    const double mean = refresh_ms.empty() ? 0.0 : sum / double(refresh_ms.size());
    // A single slow call on a shared machine sets the maximum; the 95th percentile says whether
    // it is typical.
    std::vector<double> sorted = refresh_ms;
    std::sort(sorted.begin(), sorted.end());
    const double p95 = sorted.empty() ? 0.0 : sorted[size_t(0.95 * double(sorted.size() - 1))];

    state.counters["refreshes"] = double(refresh_ms.size());
    state.counters["refresh_mean_ms"] = mean;
    state.counters["refresh_p95_ms"] = p95;
    state.counters["refresh_max_ms"] = worst;
    state.counters["refresh_mean_pct"] = 100.0 * mean / REFRESH_MS;
    state.counters["refresh_max_pct"] = 100.0 * worst / REFRESH_MS;
    state.counters["gui_busy_pct"] = busy;
    state.counters["gui_rows_pct"] = rows_share;
    state.counters["gui_paint_pct"] = paint_share;
    state.counters["gui_timers_pct"] = timer_share;
    state.counters["gui_cpu_pct"] = share(cpu_seconds);
    state.counters["rss_1s_MB"] = early_rss;
    state.counters["rss_end_MB"] = late_rss;
    state.counters["frames_out"] = double(handed);
    state.counters["frames_per_s"] = double(handed) / run_seconds;
    state.counters["recorded_count"] = recording.count;
    state.counters["rows_in_file"] = double(rows_in_file);
    state.counters["table_rows"] = table_rows;
    state.counters["rows_not_shown"] = double(dropped);
    state.counters["rows_backlog"] = double(backlog);

    std::printf(
        "monitor under a full bus, %.1f s: refresh mean %.3f ms (%.1f%% of %d ms), 95th "
        "percentile %.3f ms, max %.3f ms (%.1f%%) over %zu calls; interface thread busy %.1f%% "
        "(rows %.1f, painting %.1f, "
        "timers %.1f), on a CPU %.1f%%; resident %.1f MB at 1 s, %.1f MB at the end; %llu frames "
        "out (%.0f/s), %lld rows in the recording; %d table rows, %llu rows not shown, %llu "
        "queued at the end\n",
        run_seconds, mean, 100.0 * mean / REFRESH_MS, REFRESH_MS, p95, worst,
        100.0 * worst / REFRESH_MS, refresh_ms.size(), busy, rows_share, paint_share, timer_share,
        share(cpu_seconds), early_rss, late_rss, static_cast<unsigned long long>(handed),
        double(handed) / run_seconds, static_cast<long long>(rows_in_file), table_rows,
        static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(backlog));

    if (rows_in_file != int64_t(handed)) state.SkipWithError("the recording lost frames");
    if (table_rows > FrameTableModel::MAX_ROWS)
        state.SkipWithError("the table grew past its bound");
}

}  // namespace

BENCHMARK(monitor_full_bus)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    default_to_offscreen();
    TimedApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
