// The flash page's "read all" against the simulated drive with real bus timing: the round trip
// of one parameter read as the window sees it, the time of whole read-alls, and how close they
// come to the floor of 58 × (round trip + the 20 ms pause between reads).
//
// The round trip runs from the request until CanWorker::param_received reaches the interface
// thread. Each read of a read-all is split into its parts: the request on the bus until the
// answer leaves the receive thread, the answer queued for the interface thread, the window's
// handling of it, and the pause until the next request. The pause's overrun is split again:
// the interface thread busy with other events after the pause was due (by kind of event), and
// the rest, the timer and the event loop waking up late.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/main_window.h"
#include "control/motion_panel.h"
#include "flash/flash_batch.h"
#include "flash/flash_page.h"
#include "params/flash_catalogue.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "sim/sim_backend.h"
#include "sim/sim_network.h"
#include "window_bench.h"

namespace {

constexpr int ROUND_TRIP_READS = 50;
constexpr int READ_ALLS = 5;
constexpr int REPLY_TIMEOUT_MS = 2000;
constexpr int READ_ALL_TIMEOUT_MS = 20000;
constexpr int SETTLE_MS = 2000;
constexpr double GOAL_RATIO = 1.1;

// The window on one simulated drive with bus timing, connected, its connect reads done and
// the flash page in front (which runs one read-all of its own).
struct Rig {
    // A catalogue answer the flash batch took: when its param_received began on the interface
    // thread, and when the window's handler was through, after the page has shown it, where a
    // read-all starts its pause.
    struct Answer {
        int number;
        double arrived_ms, handled_ms;
    };

    QTemporaryDir dir;
    std::shared_ptr<SimNetwork> network = timed_network();
    std::shared_ptr<StampedBus> bus;
    std::unique_ptr<MainWindow> window;
    std::vector<Answer> answers;
    std::function<void(const Answer&)> on_answer;
    // Means of the last round-trip run, up to the arrival and up to the end of the handler;
    // 0 before one.
    double round_trip_ms = 0.0, round_trip_handled_ms = 0.0;
    const char* problem = nullptr;

    Rig() {
        const CanWorker::BusOpener simulator = make_bus_opener(network);
        MainWindowOptions options = bench_window_options(dir.path());
        options.network = network;
        options.start_with_simulator = true;
        options.opener = [this, simulator](const QString& interface, const QString& channel,
                                           int bitrate, int data_bitrate) {
            bus = std::make_shared<StampedBus>(
                simulator(interface, channel, bitrate, data_bitrate), CAN_FUNC_READ_PARAM,
                [](bool request, ByteView payload) -> std::optional<int> {
                    if (request) return unpack_param_read_payload(payload);
                    if (const auto reply = unpack_param_reply(payload)) return reply->number;
                    return std::nullopt;
                });
            return bus;
        };
        window = std::make_unique<MainWindow>(options);
        window->show();
        // Connected after the page's own slots, so they run first. value_read comes from inside
        // the window's param_received handler, whose event started as the answer arrived.
        auto taken = std::make_shared<std::optional<Answer>>();
        QObject::connect(window->flash_batch, &FlashBatch::value_read, window.get(),
                         [taken](int number, double) {
                             const double start = timed_app().event_start_ms();
                             *taken = Answer{number, start > 0.0 ? start : now_ms(), 0.0};
                             timed_app().mark_answer();
                         });
        QObject::connect(window->flash_batch, &FlashBatch::values_changed, window.get(),
                         [this, taken] {
                             if (!*taken) return;
                             Answer answer = **taken;
                             taken->reset();
                             answer.handled_ms = now_ms();
                             answers.push_back(answer);
                             if (on_answer) on_answer(answer);
                         });

        window->connection_bar->toggle_connection();
        if (!window->connection_bar->is_connected) {
            problem = "the simulator did not connect";
            return;
        }
        QElapsedTimer settle;
        settle.start();
        if (!poll_until(
                [this] {
                    return window->motion_panel->lbl_firmware_version->text().startsWith("✅") &&
                           window->motion_panel->lbl_sdo_result->text().startsWith("✅ 参数 0x010B");
                },
                10 * SETTLE_MS)) {
            problem = "the reads after the connect did not finish";
            return;
        }
        run_for(int(std::max<qint64>(0, SETTLE_MS - settle.elapsed())));
        window->right_tabs->setCurrentWidget(window->flash_tab);
        if (!poll_until([this] { return !window->flash_batch->read_all_running(); },
                        READ_ALL_TIMEOUT_MS))
            problem = "the flash page's first read-all did not end";
        bus->take();
        answers.clear();
    }
};

std::unique_ptr<Rig> rig;

Rig& the_rig() {
    if (!rig) rig = std::make_unique<Rig>();
    return *rig;
}

int catalogue_number(size_t i) {
    return FLASH_PARAM_CATALOGUE[i % FLASH_PARAM_CATALOGUE.size()].number;
}

struct Trip {
    double arrived_ms, handled_ms;  // from the request
};

// One READ_PARAM through the window. The window first runs idle for as long as a read-all's
// pause, so that what the previous answer left to paint is not counted against this one.
std::optional<Trip> one_round_trip(Rig& r, int number) {
    run_for(FlashBatch::READ_PAUSE_MS);
    Waiter answer;
    std::optional<Trip> trip;
    double sent = 0.0;
    r.on_answer = [&](const Rig::Answer& a) {
        if (a.number != number) return;
        trip = Trip{a.arrived_ms - sent, a.handled_ms - sent};
        answer.finish();
    };
    sent = now_ms();
    r.window->sdo_read_quick(number);
    answer.wait(REPLY_TIMEOUT_MS);
    r.on_answer = nullptr;
    return trip;
}

// Round trips of catalogue numbers in turn; the means go to the rig for the read-all's floor.
std::optional<std::vector<Trip>> round_trips(Rig& r, benchmark::State* state) {
    std::vector<Trip> trips;
    auto one = [&] {
        const auto trip = one_round_trip(r, catalogue_number(trips.size()));
        if (!trip) return false;
        trips.push_back(*trip);
        if (state) state->SetIterationTime(trip->arrived_ms / 1e3);
        return true;
    };
    if (state) {
        for (auto _ : *state)
            if (!one()) return std::nullopt;
    } else {
        for (int i = 0; i < ROUND_TRIP_READS; ++i)
            if (!one()) return std::nullopt;
    }
    double arrived = 0.0, handled = 0.0;
    for (const Trip& t : trips) {
        arrived += t.arrived_ms;
        handled += t.handled_ms;
    }
    r.round_trip_ms = arrived / double(trips.size());
    r.round_trip_handled_ms = handled / double(trips.size());
    return trips;
}

void param_round_trip(benchmark::State& state) {
    Rig& r = the_rig();
    if (r.problem) {
        state.SkipWithError(r.problem);
        return;
    }
    r.bus->take();
    auto trips = round_trips(r, &state);
    if (!trips) {
        state.SkipWithError("a parameter read went unanswered");
        return;
    }
    const double bus = bus_part_ms(r.bus->take());
    r.answers.clear();
    std::vector<double> arrived;
    for (const Trip& t : *trips) arrived.push_back(t.arrived_ms);
    std::sort(arrived.begin(), arrived.end());
    state.counters["round_trip_ms"] = r.round_trip_ms;
    state.counters["round_trip_median_ms"] = arrived[arrived.size() / 2];
    state.counters["round_trip_max_ms"] = arrived.back();
    state.counters["round_trip_handled_ms"] = r.round_trip_handled_ms;
    state.counters["bus_part_ms"] = bus;
    std::printf(
        "one parameter read: round trip to param_received mean %.3f ms, median %.3f ms, max "
        "%.3f ms over %zu reads; of it request to answer off the bus %.3f ms; to the end of the "
        "window's handler %.3f ms\n",
        r.round_trip_ms, arrived[arrived.size() / 2], arrived.back(), arrived.size(), bus,
        r.round_trip_handled_ms);
}

// Sums over the reads of read-alls.
struct StepParts {
    double bus_ms = 0.0;      // request sent until the answer left the receive thread
    double queued_ms = 0.0;   // until its param_received began on the interface thread
    double handler_ms = 0.0;  // until the window's handler was through
    double pause_ms = 0.0;    // until the next request went out (the 20 ms pause)
    double pause_max_ms = 0.0;
    // The pause's overrun: other events running after it was due, by kind; the timer event
    // starting late with the thread free; the timer event's own work before the send.
    std::array<double, AnswerTimedApplication::SHARES> blocked_ms{};
    double wake_ms = 0.0;
    double dispatch_ms = 0.0;
    int steps = 0, pauses = 0;
};

// Each request is paired with the first answer of its number after it, off the bus and then
// taken by the window; the pause runs from the end of one answer's handler to the next request.
void split_steps(const std::vector<StampedBus::Stamp>& wire, const std::vector<Rig::Answer>& taken,
                 StepParts& parts) {
    std::optional<double> previous_done;
    for (const auto& sent : wire) {
        if (!sent.request) continue;
        if (previous_done) {
            const double pause = sent.at_ms - *previous_done;
            parts.pause_ms += pause;
            parts.pause_max_ms = std::max(parts.pause_max_ms, pause);
            ++parts.pauses;
            const double due = *previous_done + FlashBatch::READ_PAUSE_MS;
            const double fired = sent.event_start_ms > 0.0 ? sent.event_start_ms : sent.at_ms;
            const auto blocked = timed_app().busy_between(due, fired);
            double blocked_sum = 0.0;
            for (int s = 0; s < AnswerTimedApplication::SHARES; ++s) {
                parts.blocked_ms[size_t(s)] += blocked[size_t(s)];
                blocked_sum += blocked[size_t(s)];
            }
            parts.wake_ms += std::max(0.0, fired - due) - blocked_sum;
            parts.dispatch_ms += sent.at_ms - fired;
        }
        previous_done.reset();
        const StampedBus::Stamp* off_bus = nullptr;
        for (const auto& s : wire)
            if (!s.request && s.key == sent.key && s.at_ms >= sent.at_ms) {
                off_bus = &s;
                break;
            }
        if (!off_bus) continue;
        const Rig::Answer* answer = nullptr;
        for (const auto& a : taken)
            if (a.number == sent.key && a.arrived_ms >= off_bus->at_ms) {
                answer = &a;
                break;
            }
        if (!answer) continue;
        previous_done = answer->handled_ms;
        parts.bus_ms += off_bus->at_ms - sent.at_ms;
        parts.queued_ms += answer->arrived_ms - off_bus->at_ms;
        parts.handler_ms += answer->handled_ms - answer->arrived_ms;
        ++parts.steps;
    }
}

void flash_read_all(benchmark::State& state) {
    Rig& r = the_rig();
    if (r.problem) {
        state.SkipWithError(r.problem);
        return;
    }
    if (r.round_trip_ms <= 0.0 && !round_trips(r, nullptr)) {
        state.SkipWithError("a parameter read went unanswered");
        return;
    }
    AnswerTimedApplication& app = timed_app();
    FlashBatch& batch = *r.window->flash_batch;
    std::vector<double> times;
    StepParts parts;
    std::array<double, AnswerTimedApplication::SHARES> busy{};
    int failures = 0;
    for (auto _ : state) {
        r.bus->take();
        r.answers.clear();
        Waiter finished;
        QString last_status;
        QMetaObject::Connection done =
            QObject::connect(&batch, &FlashBatch::read_all_finished, [&] { finished.finish(); });
        QMetaObject::Connection status =
            QObject::connect(&batch, &FlashBatch::status_changed,
                             [&](const QString& text, const QString&) { last_status = text; });
        app.restart();
        QElapsedTimer wall;
        wall.start();
        batch.read_all_flash_params();
        const bool ended = finished.wait(READ_ALL_TIMEOUT_MS);
        const double ms = double(wall.nsecsElapsed()) / 1e6;
        QObject::disconnect(done);
        QObject::disconnect(status);
        if (!ended) {
            state.SkipWithError("a read-all did not end");
            return;
        }
        if (!last_status.startsWith(QStringLiteral("✅ 全部Flash参数读取完成"))) ++failures;
        state.SetIterationTime(ms / 1e3);
        times.push_back(ms);
        for (int s = 0; s < AnswerTimedApplication::SHARES; ++s)
            busy[size_t(s)] += app.busy_ms(AnswerTimedApplication::Share(s));
        split_steps(r.bus->take(), r.answers, parts);
    }
    r.answers.clear();

    double sum = 0.0;
    for (double ms : times) sum += ms;
    const double mean = sum / double(times.size());
    const double best = *std::min_element(times.begin(), times.end());
    const double worst = *std::max_element(times.begin(), times.end());
    const double reads = double(FLASH_PARAM_CATALOGUE.size());
    const double ideal = reads * (r.round_trip_ms + FlashBatch::READ_PAUSE_MS);
    const double ratio = mean / ideal;
    const double ideal_handled = reads * (r.round_trip_handled_ms + FlashBatch::READ_PAUSE_MS);
    const auto per_step = [&](double total) { return parts.steps ? total / parts.steps : 0.0; };
    const auto per_pause = [&](double total) { return parts.pauses ? total / parts.pauses : 0.0; };
    const double all_reads = reads * double(times.size());

    state.counters["read_all_ms"] = mean;
    state.counters["read_all_min_ms"] = best;
    state.counters["read_all_max_ms"] = worst;
    state.counters["round_trip_ms"] = r.round_trip_ms;
    state.counters["ideal_ms"] = ideal;
    state.counters["ratio"] = ratio;
    state.counters["ratio_handled_rt"] = mean / ideal_handled;
    state.counters["step_bus_ms"] = per_step(parts.bus_ms);
    state.counters["step_queued_ms"] = per_step(parts.queued_ms);
    state.counters["step_handler_ms"] = per_step(parts.handler_ms);
    state.counters["step_pause_ms"] = per_pause(parts.pause_ms);
    state.counters["step_pause_max_ms"] = parts.pause_max_ms;
    state.counters["pause_wake_late_ms"] = per_pause(parts.wake_ms);
    state.counters["pause_dispatch_ms"] = per_pause(parts.dispatch_ms);
    for (int s = 0; s < AnswerTimedApplication::SHARES; ++s) {
        const std::string name = AnswerTimedApplication::SHARE_NAMES[size_t(s)];
        state.counters["pause_blocked_" + name + "_ms"] = per_pause(parts.blocked_ms[size_t(s)]);
        state.counters["gui_" + name + "_ms_per_read"] = busy[size_t(s)] / all_reads;
    }
    state.counters["not_complete"] = failures;

    std::printf(
        "read-all of %zu parameters over %zu runs: mean %.1f ms (min %.1f, max %.1f); round "
        "trip %.3f ms; ideal %zu x (%.3f + %d) = %.1f ms; ratio %.3f (goal < %.1f: %s); with "
        "the window's handler in the round trip: ideal %.1f ms, ratio %.3f\n",
        FLASH_PARAM_CATALOGUE.size(), times.size(), mean, best, worst, r.round_trip_ms,
        FLASH_PARAM_CATALOGUE.size(), r.round_trip_ms, FlashBatch::READ_PAUSE_MS, ideal, ratio,
        GOAL_RATIO, ratio < GOAL_RATIO ? "met" : "missed", ideal_handled, mean / ideal_handled);
    std::printf(
        "  per read: request to answer off the bus %.3f ms, queued for the interface thread "
        "%.3f, window's handler %.3f, pause to the next request %.3f (longest %.3f)\n",
        per_step(parts.bus_ms), per_step(parts.queued_ms), per_step(parts.handler_ms),
        per_pause(parts.pause_ms), parts.pause_max_ms);
    std::printf("  pause over %d ms: timer and loop waking late %.3f, timer event to send %.3f",
                FlashBatch::READ_PAUSE_MS, per_pause(parts.wake_ms), per_pause(parts.dispatch_ms));
    for (int s = 0; s < AnswerTimedApplication::SHARES; ++s)
        std::printf(", blocked by %s %.3f", AnswerTimedApplication::SHARE_NAMES[size_t(s)],
                    per_pause(parts.blocked_ms[size_t(s)]));
    std::printf(" (ms)\n  interface thread busy per read:");
    for (int s = 0; s < AnswerTimedApplication::SHARES; ++s)
        std::printf(" %s %.3f", AnswerTimedApplication::SHARE_NAMES[size_t(s)],
                    busy[size_t(s)] / all_reads);
    std::printf(" (ms)\n");
    if (failures) state.SkipWithError("a read-all ended without every parameter");
}

}  // namespace

BENCHMARK(param_round_trip)
    ->Iterations(ROUND_TRIP_READS)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(flash_read_all)->Iterations(READ_ALLS)->Unit(benchmark::kMillisecond)->UseManualTime();

int main(int argc, char** argv) {
    default_to_offscreen();
    AnswerTimedApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig.reset();
    return 0;
}
