// The one-button complete recording while a full 1M/5M bus arrives, the frame monitor on top:
// the cost of each 30 ms interface tick (every handler of the window's refresh timer), the
// interface thread's load by share, whether every frame the bus carried reached CAN.csv, and
// resident memory and the heap in use sampled every second (VELTRANE_BENCH_SECONDS=240 for a
// longer run).
//
// The window is connected through its connection bar to a simulated drive at node 1 that
// answers the recording's parameter poll and the status poll; on the same bus another host
// polls node 2 at the rate that fills the bus. Run pinned to one core for the harder figure:
// taskset -c 0 build/bin/bench_complete
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/complete_recording.h"
#include "app/connection_bar.h"
#include "app/main_window.h"
#include "common/csv.h"
#include "control/status_display.h"
#include "control/wave_control.h"
#include "monitor/frame_monitor.h"
#include "monitor/frame_table_model.h"
#include "monitor/monitor_page.h"
#include "protocol/commander.h"
#include "window_bench.h"

namespace {

// Extended CAN-FD frames of 8 bytes with the data phase switched: the most a 1 Mbit/s nominal,
// 5 Mbit/s data bus carries in one second.
constexpr double FRAMES_PER_SECOND = 17544.0;
constexpr int DATA_BITRATE = 5000000;
constexpr int TICK_MS = 30;
constexpr double RUN_SECONDS = 10.0;
constexpr int MEMORY_SAMPLE_MS = 1000;
// Memory before this has not settled yet: the table and the queues fill in the first second.
constexpr size_t SETTLED_SAMPLE = 2;
constexpr int QUIET_MS = 300;  // no frame for this long: nothing is in flight

using SteadyClock = std::chrono::steady_clock;

double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Times every event the interface thread handles, outermost only, by what it is for: the
// window's 30 ms tick itself, the queued monitor rows, painting and layout, the other timers
// and the rest. Their sum is the thread's busy time.
class TimedApplication : public QApplication {
  public:
    enum Share { TICK, ROWS, PAINT, TIMERS, OTHER, SHARES };

    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool handled = PaintLedger::instance().deliver(
                receiver, event, [&] { return QApplication::notify(receiver, event); });
            --depth_;
            return handled;
        }
        const Share share = share_of(receiver, event->type());
        const bool tick = share == TICK && measuring_;
        const double cpu_start = tick ? thread_cpu_seconds() : 0.0;
        const auto start = SteadyClock::now();
        const bool handled = PaintLedger::instance().deliver(
            receiver, event, [&] { return QApplication::notify(receiver, event); });
        const auto end = SteadyClock::now();
        busy_[share] += end - start;
        if (tick) {
            tick_ms_.push_back(ms_between(start, end));
            tick_cpu_ms_.push_back(1000.0 * (thread_cpu_seconds() - cpu_start));
        }
        --depth_;
        return handled;
    }
    // Timer events of `tick` are the window's tick; queued calls to `rows` are monitor rows.
    void watch(const QObject* tick, const QObject* rows) {
        tick_receiver_ = tick;
        rows_receiver_ = rows;
    }
    void start_measuring() {
        busy_ = {};
        tick_ms_.clear();
        tick_cpu_ms_.clear();
        measuring_ = true;
    }
    void stop_measuring() { measuring_ = false; }
    double seconds(Share share) const {
        return std::chrono::duration<double>(busy_[size_t(share)]).count();
    }
    double busy_seconds() const {
        double sum = 0.0;
        for (int s = 0; s < SHARES; ++s) sum += seconds(Share(s));
        return sum;
    }
    // Wall time of each tick, and the time the thread was on a CPU for it: apart, they tell the
    // tick's own work from waiting for a core on a busy machine.
    const std::vector<double>& tick_ms() const { return tick_ms_; }
    const std::vector<double>& tick_cpu_ms() const { return tick_cpu_ms_; }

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
                return receiver == tick_receiver_ ? TICK : TIMERS;
            default:
                return OTHER;
        }
    }

    int depth_ = 0;
    bool measuring_ = false;
    const QObject* tick_receiver_ = nullptr;
    const QObject* rows_receiver_ = nullptr;
    std::array<SteadyClock::duration, SHARES> busy_{};
    std::vector<double> tick_ms_;
    std::vector<double> tick_cpu_ms_;
};

// The drive's side of the bus with another host's traffic on it: once started, frame k of a
// repeating pattern is due k / rate seconds after the start and every frame that is due goes
// out at once, so a late reader catches up in a short burst instead of lowering the rate. In
// between, the drive's replies pass through. Counts what it hands out and what it sends.
class FullBus : public CanBus {
  public:
    FullBus(std::shared_ptr<CanBus> drive, std::vector<CanMessage> pattern, double rate)
        : drive_(std::move(drive)), pattern_(std::move(pattern)), rate_(rate) {}

    void start_traffic() {
        std::lock_guard lock(mutex_);
        start_ = SteadyClock::now();
        paced_from_ = traffic_handed_;
        pacing_ = true;
    }
    // No frame of the other host's leaves after this returns.
    void stop_traffic() {
        std::lock_guard lock(mutex_);
        pacing_ = false;
    }
    void reset_counts() {
        std::lock_guard lock(mutex_);
        traffic_handed_ = 0;
        drive_handed_ = 0;
        sent_ = 0;
    }
    uint64_t traffic_handed() const {
        std::lock_guard lock(mutex_);
        return traffic_handed_;
    }
    uint64_t drive_handed() const {
        std::lock_guard lock(mutex_);
        return drive_handed_;
    }
    uint64_t sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    uint64_t frames() const {
        std::lock_guard lock(mutex_);
        return traffic_handed_ + drive_handed_ + sent_;
    }

    void send(const CanMessage& message, std::optional<double> timeout) override {
        drive_->send(message, timeout);
        std::lock_guard lock(mutex_);
        ++sent_;
    }
    std::optional<CanMessage> recv(double timeout) override {
        const auto deadline =
            SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                     std::chrono::duration<double>(timeout));
        for (;;) {
            // The drive's port is only polled: its own waits yield for the last fraction of a
            // millisecond, which at one frame every 57 us would keep a core spinning.
            if (auto message = drive_->recv(0.0)) {  // throws once shut down
                std::lock_guard lock(mutex_);
                if (message->is_rx && !message->is_error_frame) ++drive_handed_;
                return message;
            }
            auto now = SteadyClock::now();
            auto wake = std::min(deadline, now + DRIVE_POLL);
            {
                std::lock_guard lock(mutex_);
                if (pacing_) {
                    const auto due =
                        start_ + std::chrono::duration_cast<SteadyClock::duration>(
                                     std::chrono::duration<double>(
                                         double(traffic_handed_ - paced_from_) / rate_));
                    if (due <= now) return pattern_[traffic_handed_++ % pattern_.size()];
                    wake = std::min(wake, due);
                }
            }
            if (now >= deadline) return std::nullopt;
            std::this_thread::sleep_until(wake);
        }
    }
    void shutdown() override { drive_->shutdown(); }

  private:
    static constexpr std::chrono::milliseconds DRIVE_POLL{1};

    const std::shared_ptr<CanBus> drive_;
    mutable std::mutex mutex_;
    const std::vector<CanMessage> pattern_;
    const double rate_;
    SteadyClock::time_point start_;
    uint64_t traffic_handed_ = 0;
    uint64_t paced_from_ = 0;
    uint64_t drive_handed_ = 0;
    uint64_t sent_ = 0;
    bool pacing_ = false;
};

// The process's resident memory in MB, from VmRSS.
double resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1.0;
}

// The handlers of the window's tick, each timed on its own. A handler is taken off the timer
// and called from here only when its connection is found; one the window adds later stays
// where it is and shows in the whole tick alone.
class TickParts {
  public:
    struct Part {
        const char* name;
        std::function<void()> call;
        std::vector<double> ms;
    };

    template <typename Receiver, typename Slot>
    void take(MainWindow& window, const char* name, Receiver* receiver, Slot slot) {
        if (QObject::disconnect(window.timer_ui, &QTimer::timeout, receiver, slot))
            parts_.push_back({name, [receiver, slot] { (receiver->*slot)(); }, {}});
    }
    void attach(MainWindow& window) {
        QObject::connect(window.timer_ui, &QTimer::timeout, window.timer_ui, [this] {
            for (Part& part : parts_) {
                const auto start = SteadyClock::now();
                part.call();
                if (measuring_) part.ms.push_back(ms_between(start, SteadyClock::now()));
            }
        });
    }
    void set_measuring(bool on) { measuring_ = on; }
    const std::vector<Part>& parts() const { return parts_; }

  private:
    std::vector<Part> parts_;
    bool measuring_ = false;
};

// What the allocator hands out and has not had back, in MB: grows with objects kept, not with
// fragmentation or pages the allocator holds on to.
double heap_in_use_mb() {
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

struct RecordedRows {
    int64_t rx = 0, tx = 0;
    bool readable = false;
};

// Data rows of a frame recording by direction: every well-formed six-field line after the
// heading.
RecordedRows recorded_rows(const QString& path) {
    RecordedRows rows;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return rows;
    rows.readable = true;
    const QByteArray bytes = file.readAll();
    std::string_view text = without_utf8_bom(std::string_view(bytes.constData(), bytes.size()));
    while (!text.empty()) {
        const size_t end = text.find("\r\n");
        const auto fields = read_csv_row(text.substr(0, end));
        if (fields && fields->size() == size_t(FrameTableModel::COLUMNS)) {
            if ((*fields)[1] == "RX") ++rows.rx;
            if ((*fields)[1] == "TX") ++rows.tx;
        }
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
    }
    return rows;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[size_t(fraction * double(values.size() - 1))];
}

// Seconds of traffic: ten, or more from VELTRANE_BENCH_SECONDS to see where memory settles.
double run_seconds_wanted() {
    return std::max(RUN_SECONDS, qEnvironmentVariable("VELTRANE_BENCH_SECONDS").toDouble());
}

void complete_recording_full_bus(benchmark::State& state) {
    auto* app = static_cast<TimedApplication*>(QCoreApplication::instance());
    const double traffic_seconds = run_seconds_wanted();
    QTemporaryDir dir;

    auto network = std::make_shared<SimNetwork>();
    SimDriveConfig drive;
    drive.data_bitrate = DATA_BITRATE;
    network->add_drive(drive);
    std::shared_ptr<FullBus> bus;
    MainWindowOptions options = bench_window_options(dir.path());
    options.network = network;
    options.start_with_simulator = true;
    options.opener = [network, &bus](const QString&, const QString&, int, int data_bitrate) {
        bus = std::make_shared<FullBus>(std::make_shared<SimBus>(network, data_bitrate),
                                        status_traffic(2), FRAMES_PER_SECOND);
        return bus;
    };
    MainWindow window(options);
    window.show();
    window.right_tabs->setCurrentWidget(window.log_tab);
    app->watch(window.timer_ui, window.frame_monitor);
    TickParts parts;
    parts.take(window, "status", window.status_display, &StatusDisplay::refresh_ui);
    parts.take(window, "monitor", window.frame_monitor, &FrameMonitor::refresh);
    parts.take(window, "wave", window.wave_control, &WaveControl::refresh);
    parts.take(window, "complete", window.complete_recording, &CompleteRecording::refresh);
    parts.attach(window);
    QCoreApplication::processEvents();

    ConnectionBar& bar = *window.connection_bar;
    bar.combo_bitrate->setCurrentIndex(bar.combo_bitrate->findData(DATA_BITRATE));
    bar.spin_node_id->setValue(1);
    bar.connect_now();
    if (!window.connected() || !bus) {
        state.SkipWithError("the connection did not open");
        return;
    }
    // Let the connection's own requests be answered, then wait for a quiet bus: from here on
    // every frame the bus carries belongs to the recording.
    run_for(1500);
    uint64_t seen = bus->frames();
    QElapsedTimer since_last;
    since_last.start();
    const bool quiet = poll_until(
        [&] {
            if (const uint64_t frames = bus->frames(); frames != seen) {
                seen = frames;
                since_last.restart();
            }
            return since_last.elapsed() >= QUIET_MS;
        },
        5000);
    if (!quiet) {
        state.SkipWithError("the bus did not fall quiet after connecting");
        return;
    }
    bus->reset_counts();

    CompleteRecording& recording = *window.complete_recording;
    recording.start_complete_recording();
    if (!recording.recording()) {
        state.SkipWithError("the complete recording did not start");
        return;
    }
    const QString can_path = QDir(recording.folder()).filePath(QStringLiteral("CAN.csv"));
    window.timer_status->start(MainWindow::STATUS_POLL_MS);  // the drive's status, as in a test

    std::vector<double> rss_mb, heap_mb;
    double run_seconds = 0.0, cpu_seconds = 0.0;
    for (auto _ : state) {
        QEventLoop loop;
        QTimer sampler;
        QElapsedTimer wall;
        QObject::connect(&sampler, &QTimer::timeout, &loop, [&] {
            rss_mb.push_back(resident_mb());
            heap_mb.push_back(heap_in_use_mb());
            if (double(wall.nsecsElapsed()) / 1e9 >= traffic_seconds) loop.quit();
        });
        rss_mb.push_back(resident_mb());
        heap_mb.push_back(heap_in_use_mb());
        app->start_measuring();
        parts.set_measuring(true);
        const double cpu_start = thread_cpu_seconds();
        wall.start();
        bus->start_traffic();
        sampler.start(MEMORY_SAMPLE_MS);
        loop.exec();
        bus->stop_traffic();
        app->stop_measuring();
        parts.set_measuring(false);
        run_seconds = double(wall.nsecsElapsed()) / 1e9;
        cpu_seconds = thread_cpu_seconds() - cpu_start;
    }
    window.timer_status->stop();

    // The receive thread ends before the recording closes, so every frame the bus carried has
    // been written or lost by then; nothing is sent once the worker has stopped.
    const int table_rows = window.log_tab->model_can_log->rowCount();
    const quint64 not_shown = window.frame_monitor->dropped_rows;
    window.can_worker->disconnect_bus();
    const int counted = window.can_worker->frame_log_count();
    recording.stop_complete_recording(true);
    const uint64_t traffic = bus->traffic_handed();
    const uint64_t from_drive = bus->drive_handed();
    const uint64_t sent = bus->sent();
    const uint64_t offered = traffic + from_drive + sent;
    const RecordedRows rows = recorded_rows(can_path);
    const bool stopped = !recording.recording();

    const std::vector<double>& ticks = app->tick_ms();
    double sum = 0.0, worst = 0.0;
    for (double ms : ticks) {
        sum += ms;
        worst = std::max(worst, ms);
    }
    const double mean = ticks.empty() ? 0.0 : sum / double(ticks.size());
    const double p99 = percentile(ticks, 0.99);
    const std::vector<double>& tick_cpu = app->tick_cpu_ms();
    double cpu_sum = 0.0;
    for (double ms : tick_cpu) cpu_sum += ms;
    const double cpu_mean = tick_cpu.empty() ? 0.0 : cpu_sum / double(tick_cpu.size());
    const double cpu_p99 = percentile(tick_cpu, 0.99);
    auto share = [&](TimedApplication::Share s) { return 100.0 * app->seconds(s) / run_seconds; };
    const double busy = 100.0 * app->busy_seconds() / run_seconds;

    const double rss_start = rss_mb.empty() ? 0.0 : rss_mb.front();
    const double rss_end = rss_mb.empty() ? 0.0 : rss_mb.back();
    const double rss_max = rss_mb.empty() ? 0.0 : *std::max_element(rss_mb.begin(), rss_mb.end());
    const double rss_settled = rss_mb.size() > SETTLED_SAMPLE ? rss_mb[SETTLED_SAMPLE] : rss_end;

    state.counters["ticks"] = double(ticks.size());
    state.counters["tick_mean_ms"] = mean;
    state.counters["tick_p99_ms"] = p99;
    state.counters["tick_max_ms"] = worst;
    state.counters["tick_mean_pct"] = 100.0 * mean / TICK_MS;
    state.counters["tick_p99_pct"] = 100.0 * p99 / TICK_MS;
    state.counters["tick_max_pct"] = 100.0 * worst / TICK_MS;
    state.counters["tick_cpu_mean_pct"] = 100.0 * cpu_mean / TICK_MS;
    state.counters["tick_cpu_p99_pct"] = 100.0 * cpu_p99 / TICK_MS;
    state.counters["gui_busy_pct"] = busy;
    state.counters["gui_tick_pct"] = share(TimedApplication::TICK);
    state.counters["gui_rows_pct"] = share(TimedApplication::ROWS);
    state.counters["gui_paint_pct"] = share(TimedApplication::PAINT);
    state.counters["gui_timers_pct"] = share(TimedApplication::TIMERS);
    state.counters["gui_other_pct"] = share(TimedApplication::OTHER);
    state.counters["frames_offered"] = double(offered);
    state.counters["traffic_per_s"] = double(traffic) / run_seconds;
    state.counters["rows_in_file"] = double(rows.rx + rows.tx);
    state.counters["rss_start_MB"] = rss_start;
    state.counters["rss_2s_MB"] = rss_settled;
    state.counters["rss_end_MB"] = rss_end;
    state.counters["rss_max_MB"] = rss_max;

    std::string breakdown;
    for (const TickParts::Part& part : parts.parts()) {
        double part_sum = 0.0;
        for (double ms : part.ms) part_sum += ms;
        const double part_mean = part.ms.empty() ? 0.0 : part_sum / double(part.ms.size());
        const double part_p99 = percentile(part.ms, 0.99);
        char text[160];
        std::snprintf(text, sizeof text, "%s%s mean %.3f ms, p99 %.3f ms",
                      breakdown.empty() ? "" : "; ", part.name, part_mean, part_p99);
        breakdown += text;
        state.counters[std::string(part.name) + "_p99_ms"] = part_p99;
    }
    state.counters["gui_cpu_pct"] = 100.0 * cpu_seconds / run_seconds;

    std::string samples;
    for (double mb : rss_mb) samples += (samples.empty() ? "" : " ") + std::to_string(int(mb));
    std::string heap_samples;
    for (double mb : heap_mb) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%.1f", heap_samples.empty() ? "" : " ", mb);
        heap_samples += text;
    }
    const double heap_settled = heap_mb.size() > SETTLED_SAMPLE ? heap_mb[SETTLED_SAMPLE] : 0.0;
    const double heap_end = heap_mb.empty() ? 0.0 : heap_mb.back();
    state.counters["heap_2s_MB"] = heap_settled;
    state.counters["heap_end_MB"] = heap_end;
    std::printf(
        "complete recording under a full bus, %.1f s, monitor visible:\n"
        "  30 ms tick: mean %.3f ms (%.1f%%), 99th percentile %.3f ms (%.1f%%), max %.3f ms "
        "(%.1f%%) over %zu ticks;\n"
        "    on a CPU: mean %.3f ms (%.1f%%), 99th percentile %.3f ms (%.1f%%)\n"
        "  by handler: %s\n"
        "  interface thread busy %.1f%% (tick %.1f, monitor rows %.1f, painting %.1f, other "
        "timers %.1f, other %.1f), on a CPU %.1f%%; %d table rows, %llu rows not shown\n"
        "  frames offered %llu (other host %llu = %.0f/s, drive %llu, sent %llu); CAN.csv %lld RX "
        "+ %lld TX = %lld rows, recording counted %d\n"
        "  resident MB each second: %s (start %.1f, at 2 s %.1f, end %.1f, max %.1f)\n"
        "  heap in use MB each second: %s (at 2 s %.1f, end %.1f)\n",
        run_seconds, mean, 100.0 * mean / TICK_MS, p99, 100.0 * p99 / TICK_MS, worst,
        100.0 * worst / TICK_MS, ticks.size(), cpu_mean, 100.0 * cpu_mean / TICK_MS, cpu_p99,
        100.0 * cpu_p99 / TICK_MS, breakdown.c_str(), busy, share(TimedApplication::TICK),
        share(TimedApplication::ROWS), share(TimedApplication::PAINT),
        share(TimedApplication::TIMERS), share(TimedApplication::OTHER),
        100.0 * cpu_seconds / run_seconds, table_rows, static_cast<unsigned long long>(not_shown),
        static_cast<unsigned long long>(offered), static_cast<unsigned long long>(traffic),
        double(traffic) / run_seconds, static_cast<unsigned long long>(from_drive),
        static_cast<unsigned long long>(sent), static_cast<long long>(rows.rx),
        static_cast<long long>(rows.tx), static_cast<long long>(rows.rx + rows.tx), counted,
        samples.c_str(), rss_start, rss_settled, rss_end, rss_max, heap_samples.c_str(),
        heap_settled, heap_end);

    if (!stopped) state.SkipWithError("the silent stop left the recording running");
    if (!rows.readable) state.SkipWithError("CAN.csv could not be read");
    if (rows.rx != int64_t(traffic + from_drive) || rows.tx != int64_t(sent))
        state.SkipWithError("CAN.csv lost frames");
    if (table_rows > FrameTableModel::MAX_ROWS)
        state.SkipWithError("the table grew past its bound");
}

}  // namespace

BENCHMARK(complete_recording_full_bus)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    default_to_offscreen();
    TimedApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
