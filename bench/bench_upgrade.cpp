// The window's firmware upgrade of a full application image (106,496 bytes) against the
// simulated drive with bus and flash timing, from start_ota to the finished signal reaching the
// interface thread, compared with what it cannot go below: the modelled bus and flash time of
// every frame the upgrade sends and receives (as bench_ota reckons it), plus the fixed waits of
// the sequence (the window's 0.2 s for the adapter's release, 0.15 s after the application's
// enter-bootloader answer, the 0.6 s switch-over to the bootloader bus, 0.15 s after GO before
// the started application is asked for its version).
//
// The upgrade's buses are traced, so the time over that floor is split into: the window before
// the worker's first bus, waiting for replies beyond their modelled time, the worker's own time
// between a reply and its next request (or bus open and close), and the way from the last reply
// to the finished signal on the interface thread.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "app/connection_bar.h"
#include "app/main_window.h"
#include "control/motion_panel.h"
#include "ota/ota_worker.h"
#include "protocol/commander.h"
#include "sim/sim_backend.h"
#include "sim/sim_network.h"
#include "upgrade/upgrade_page.h"
#include "window_bench.h"

namespace {

constexpr int UPGRADES = 3;
constexpr size_t IMAGE_BYTES = OtaWorker::IMAGE_MAX;  // the whole application area
constexpr int UPGRADE_TIMEOUT_MS = 60000;
constexpr int SETTLE_MS = 2000;
constexpr int RECONNECT_TIMEOUT_MS = 10000;
constexpr double GOAL_RATIO = 1.05;

// The fixed waits of an upgrade from the running application, in seconds.
constexpr double RELEASE_WAIT_S = UpgradePage::RELEASE_WAIT_MS / 1e3;  // window, adapter release
constexpr double ENTER_BOOT_WAIT_S = 0.15;  // client, after the enter-bootloader answer
constexpr double SWITCH_WAIT_S = OtaWorker::BOOT_SWITCH_WAIT_S;  // worker, before the boot bus
constexpr double GO_WAIT_S = 0.15;  // client, after GO before asking for the application
constexpr double FIXED_WAITS_S = RELEASE_WAIT_S + ENTER_BOOT_WAIT_S + SWITCH_WAIT_S + GO_WAIT_S;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What happened on the upgrade's buses, in order, with the modelled bus time so far.
struct Trace {
    enum Kind { OPEN, CLOSE, SEND, RECV };
    struct Event {
        double at;
        Kind kind;
        int function;          // SEND and RECV: the function code of the identifier
        double modelled_from;  // SEND: the modelled time before the request and after it
        double modelled_to;
    };

    std::mutex mutex;
    std::vector<Event> events;

    void add(const Event& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    std::vector<Event> take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
};

class TracedBus : public CanBus {
  public:
    TracedBus(std::shared_ptr<CanBus> inner, std::shared_ptr<SimNetwork> network,
              std::shared_ptr<Trace> trace)
        : inner_(std::move(inner)), network_(std::move(network)), trace_(std::move(trace)) {}

    void send(const CanMessage& message, std::optional<double> timeout) override {
        const double at = now_s();
        const double before = network_->modelled_seconds();
        inner_->send(message, timeout);
        trace_->add({at, Trace::SEND, int(message.arbitration_id >> 8), before,
                     network_->modelled_seconds()});
    }
    std::optional<CanMessage> recv(double timeout) override {
        auto message = inner_->recv(timeout);
        if (message) trace_->add({now_s(), Trace::RECV, int(message->arbitration_id >> 8), 0, 0});
        return message;
    }
    void shutdown() override {
        if (closed_) return;
        closed_ = true;
        inner_->shutdown();
        trace_->add({now_s(), Trace::CLOSE, 0, 0, 0});
    }

  private:
    std::shared_ptr<CanBus> inner_;
    std::shared_ptr<SimNetwork> network_;
    std::shared_ptr<Trace> trace_;
    bool closed_ = false;
};

// The window's own bus, with a note of when the window shuts it.
class WindowBus : public CanBus {
  public:
    WindowBus(std::shared_ptr<CanBus> inner, std::atomic<double>& closed_at)
        : inner_(std::move(inner)), closed_at_(closed_at) {}
    void send(const CanMessage& message, std::optional<double> timeout) override {
        inner_->send(message, timeout);
    }
    std::optional<CanMessage> recv(double timeout) override { return inner_->recv(timeout); }
    void shutdown() override {
        closed_at_ = now_s();
        inner_->shutdown();
    }

  private:
    std::shared_ptr<CanBus> inner_;
    std::atomic<double>& closed_at_;
};

Bytes test_image() {
    std::mt19937 random(5);
    Bytes image(IMAGE_BYTES);
    for (auto& b : image) b = uint8_t(random());
    return image;
}

// The window on one simulated drive with bus timing, connected and settled, with the image in
// the upgrade tab's file field. Buses opened off the interface thread while `tracing` is set
// are the upgrade's and are traced.
struct Rig {
    QTemporaryDir dir;
    std::shared_ptr<SimNetwork> network = timed_network();
    std::shared_ptr<Trace> trace = std::make_shared<Trace>();
    std::atomic<bool> tracing{false};
    std::atomic<double> first_open_modelled{-1.0};
    std::atomic<double> window_bus_closed{0.0};
    std::unique_ptr<MainWindow> window;
    Bytes image = test_image();
    const char* problem = nullptr;

    Rig() {
        const CanWorker::BusOpener simulator = make_bus_opener(network);
        MainWindowOptions options = bench_window_options(dir.path());
        options.presenter = std::make_shared<Agreeing>();  // the upgrade's question
        options.network = network;
        options.start_with_simulator = true;
        options.opener = [this, simulator](const QString& interface, const QString& channel,
                                           int bitrate,
                                           int data_bitrate) -> std::shared_ptr<CanBus> {
            auto bus = simulator(interface, channel, bitrate, data_bitrate);
            if (QThread::currentThread() == qApp->thread())
                return std::make_shared<WindowBus>(bus, window_bus_closed);
            if (!tracing) return bus;
            double none = -1.0;
            first_open_modelled.compare_exchange_strong(none, network->modelled_seconds());
            trace->add({now_s(), Trace::OPEN, 0, 0, 0});
            return std::make_shared<TracedBus>(bus, network, trace);
        };
        window = std::make_unique<MainWindow>(options);
        window->show();

        const QString path = dir.filePath(QStringLiteral("DRV_FOC.bin"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(reinterpret_cast<const char*>(image.data()), qint64(image.size())) !=
                qint64(image.size())) {
            problem = "the image file could not be written";
            return;
        }
        file.close();
        window->ota_tab->edit_ota_file->setText(path);

        window->connection_bar->toggle_connection();
        if (!window->connection_bar->is_connected) {
            problem = "the simulator did not connect";
            return;
        }
        if (!settle()) problem = "the reads after the connect did not finish";
    }

    // Waits for the reads that follow a connect, then lets the window idle a while.
    bool settle() {
        const bool done = poll_until(
            [this] {
                return window->motion_panel->lbl_firmware_version->text().startsWith("✅") &&
                       window->motion_panel->lbl_sdo_result->text().startsWith("✅ 参数 0x010B");
            },
            10 * SETTLE_MS);
        run_for(SETTLE_MS);
        return done;
    }
};

// One upgrade's times, in seconds.
struct Run {
    double time = 0;               // start_ota until the finished signal on the interface thread
    double floor = 0;              // modelled bus and flash time of the upgrade's frames
    double start_call = 0;         // start_ota itself: quieting the window and its release wait
    double window_closed = 0;      // of it, until the window's bus was shut
    double to_first_bus = 0;       // start_ota's return until the worker's first bus is open
    double bus_wait = 0;           // waiting for replies (their modelled time included)
    double host_gaps = 0;          // worker between replies, requests, opens and closes, waits out
    double tail_emit = 0;          // last reply until the worker emits finished
    double tail_queue = 0;         // until the interface thread takes it
    double write_bus_over_us = 0;  // per chunk: reply later than its modelled time
    double write_gap_us = 0;       // per chunk: from the previous reply to the request
    double erase_bus_over = 0;     // erase: reply wait beyond the modelled time
    int writes = 0;
    bool ok = false;
};

// Splits the traced events between `start` and the finished emission into bus waits and the
// worker's own gaps; the fixed waits are taken out of the gaps where they sit.
void split(std::vector<Trace::Event> events, double returned, double emitted, Run& run) {
    // The buses the worker shuts after finished are not part of the upgrade's time.
    std::erase_if(events, [emitted](const Trace::Event& e) { return e.at > emitted; });
    if (events.empty()) return;
    run.to_first_bus = events.front().at - returned;
    double write_over = 0.0, write_gap = 0.0;
    double exchange_floor = 0.0, exchange_start = 0.0;
    int exchange_function = -1;
    double erase_wait = 0.0, erase_floor = 0.0;
    for (size_t i = 1; i < events.size(); ++i) {
        const Trace::Event& previous = events[i - 1];
        const Trace::Event& e = events[i];
        const double span = e.at - previous.at;
        if (e.kind == Trace::RECV) {
            run.bus_wait += span;
            if (exchange_function == FC_ERASE) erase_wait += span;
            if (e.function == FC_WRITE + CAN_RESPONSE_OFFSET && exchange_function == FC_WRITE) {
                write_over += (e.at - exchange_start) - exchange_floor;
                ++run.writes;
            }
            continue;
        }
        double wait = 0.0;
        if (e.kind == Trace::CLOSE && previous.kind == Trace::RECV &&
            previous.function == FC_ENTER_BOOT + CAN_RESPONSE_OFFSET)
            wait = ENTER_BOOT_WAIT_S;
        else if (e.kind == Trace::OPEN && previous.kind == Trace::CLOSE)
            wait = SWITCH_WAIT_S;
        else if (e.kind == Trace::SEND && e.function == FC_READ_VERSION &&
                 previous.kind == Trace::RECV && previous.function == FC_GO + CAN_RESPONSE_OFFSET)
            wait = GO_WAIT_S;
        run.host_gaps += span - wait;
        if (e.kind == Trace::SEND) {
            exchange_function = e.function;
            exchange_start = e.at;
            exchange_floor = e.modelled_to - e.modelled_from;
            if (e.function == FC_ERASE) erase_floor += exchange_floor;
            if (e.function == FC_WRITE && previous.kind == Trace::RECV &&
                previous.function == FC_WRITE + CAN_RESPONSE_OFFSET)
                write_gap += span;
        }
    }
    run.tail_emit = emitted - events.back().at;
    run.write_bus_over_us = run.writes ? write_over / run.writes * 1e6 : 0.0;
    run.write_gap_us = run.writes > 1 ? write_gap / (run.writes - 1) * 1e6 : 0.0;
    run.erase_bus_over = erase_wait - erase_floor;
}

std::optional<Run> one_upgrade(Rig& r, const char** problem) {
    UpgradePage& page = *r.window->ota_tab;
    r.trace->take();
    r.first_open_modelled = -1.0;
    r.tracing = true;
    Waiter finished;
    Run run;
    std::atomic<double> emitted{0.0}, end_modelled{0.0};
    QString text;

    const double start = now_s();
    page.start_ota();
    const double returned = now_s();
    if (!page.running() || !page.ota_worker) {
        r.tracing = false;
        *problem = "the upgrade did not start";
        return std::nullopt;
    }
    // The worker emits finished seconds from now: these connections are in place in time.
    const QMetaObject::Connection on_emit = QObject::connect(
        page.ota_worker, &OtaWorker::finished, page.ota_worker,
        [&](bool, const QString&) {
            emitted = now_s();
            end_modelled = r.network->modelled_seconds();
        },
        Qt::DirectConnection);
    double received = 0.0;
    const QMetaObject::Connection on_receive = QObject::connect(
        page.ota_worker, &OtaWorker::finished, &page, [&](bool ok, const QString&) {
            received = now_s();
            run.ok = ok;
            text = page.lbl_ota_status->text();
            finished.finish();
        });
    const bool ended = finished.wait(UPGRADE_TIMEOUT_MS);
    r.tracing = false;
    QObject::disconnect(on_emit);
    QObject::disconnect(on_receive);
    if (!ended) {
        *problem = "the upgrade did not finish";
        return std::nullopt;
    }
    if (!run.ok || !text.startsWith(QStringLiteral("OTA升级完成"))) {
        std::printf("upgrade ended with: %s\n", qPrintable(text));
        *problem = "the upgrade failed";
        return std::nullopt;
    }
    Bytes written;
    r.network->with_drive(0, [&](SimDrive& d) { written = d.written_image(); });
    if (written != r.image) {
        *problem = "the drive holds another image than the one sent";
        return std::nullopt;
    }

    run.time = received - start;
    run.floor = end_modelled - r.first_open_modelled;
    run.start_call = returned - start;
    run.window_closed = r.window_bus_closed - start;
    run.tail_queue = received - emitted;
    split(r.trace->take(), returned, emitted, run);

    // The window takes its bus back 1 s later and scans; wait for that before the next one.
    if (!poll_until([&] { return !page.running() && r.window->connection_bar->is_connected; },
                    RECONNECT_TIMEOUT_MS)) {
        *problem = "the window did not reconnect after the upgrade";
        return std::nullopt;
    }
    run_for(2 * SETTLE_MS);
    return run;
}

std::unique_ptr<Rig> rig;

void window_upgrade(benchmark::State& state) {
    if (!rig) rig = std::make_unique<Rig>();
    Rig& r = *rig;
    if (r.problem) {
        state.SkipWithError(r.problem);
        return;
    }
    std::vector<Run> runs;
    for (auto _ : state) {
        const char* problem = nullptr;
        const auto run = one_upgrade(r, &problem);
        if (!run) {
            state.SkipWithError(problem);
            return;
        }
        state.SetIterationTime(run->time);
        runs.push_back(*run);
        const double ratio = run->time / (run->floor + FIXED_WAITS_S);
        std::printf(
            "upgrade %zu: %.3f s; floor %.3f s + fixed waits %.3f s = %.3f s; ratio %.4f\n"
            "  over the floor %.3f s: start_ota %.3f s (%.3f over its %.1f s wait; the window's "
            "bus "
            "shut after %.3f s), to the worker's first bus %.3f s, replies later than modelled "
            "%.3f s (erase %.3f s, %d "
            "chunks %.1f us each), worker between exchanges %.3f s (%.1f us before each chunk), "
            "last reply to finished %.4f s, finished queued to the window %.4f s\n",
            runs.size(), run->time, run->floor, FIXED_WAITS_S, run->floor + FIXED_WAITS_S, ratio,
            run->time - run->floor - FIXED_WAITS_S, run->start_call,
            run->start_call - RELEASE_WAIT_S, RELEASE_WAIT_S, run->window_closed, run->to_first_bus,
            run->bus_wait - run->floor, run->erase_bus_over, run->writes, run->write_bus_over_us,
            run->host_gaps, run->write_gap_us, run->tail_emit, run->tail_queue);
    }

    auto mean = [&](double Run::*field) {
        double sum = 0.0;
        for (const Run& run : runs) sum += run.*field;
        return sum / double(runs.size());
    };
    double best = runs.front().time, worst = runs.front().time;
    for (const Run& run : runs) {
        best = std::min(best, run.time);
        worst = std::max(worst, run.time);
    }
    const double time = mean(&Run::time);
    const double floor = mean(&Run::floor);
    const double ratio = time / (floor + FIXED_WAITS_S);
    state.counters["time_s"] = time;
    state.counters["time_min_s"] = best;
    state.counters["time_max_s"] = worst;
    state.counters["floor_s"] = floor;
    state.counters["fixed_waits_s"] = FIXED_WAITS_S;
    state.counters["ratio"] = ratio;
    state.counters["start_ota_s"] = mean(&Run::start_call);
    state.counters["window_bus_shut_s"] = mean(&Run::window_closed);
    state.counters["to_first_bus_s"] = mean(&Run::to_first_bus);
    state.counters["reply_over_s"] = mean(&Run::bus_wait) - floor;
    state.counters["worker_gaps_s"] = mean(&Run::host_gaps);
    state.counters["chunk_reply_over_us"] = mean(&Run::write_bus_over_us);
    state.counters["chunk_gap_us"] = mean(&Run::write_gap_us);
    state.counters["tail_s"] = mean(&Run::tail_emit) + mean(&Run::tail_queue);
    std::printf(
        "window upgrade of %zu bytes over %zu runs: mean %.3f s (min %.3f, max %.3f); floor "
        "%.3f s + fixed waits %.3f s = %.3f s; ratio %.4f (goal < %.2f: %s)\n",
        IMAGE_BYTES, runs.size(), time, best, worst, floor, FIXED_WAITS_S, floor + FIXED_WAITS_S,
        ratio, GOAL_RATIO, ratio < GOAL_RATIO ? "met" : "missed");
}

}  // namespace

BENCHMARK(window_upgrade)->Iterations(UPGRADES)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    default_to_offscreen();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig.reset();
    return 0;
}
