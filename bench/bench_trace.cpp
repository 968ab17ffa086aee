// The high-speed trace download against the simulated drive with real bus timing: the round
// trip of one sample request as the window sees it, the time of whole downloads of 2,000
// samples through the window, and how close they come to the floor of 2,000 × (round trip + the
// 8 ms pause after each answer).
//
// The round trip runs from the request leaving through the window's send path until the
// window's command-result handler begins on the answer. Each sample of a download is split into
// its parts: the request on the bus until the answer leaves the receive thread, the answer
// queued for the interface thread, the window's handling of it, and the pause until the next
// request. The pause's overrun is split again: the interface thread busy with other events after
// the pause was due (by kind of event), the timer and the event loop waking up late, and the
// timer event's own work before the send. The handler of the last answer writes the CSV and the
// summary; its time is reported on its own.
//
// Both are run twice: with the frame monitor in front of the right-hand tabs, as the window
// opens, and with the plot tab in front, where the monitor neither logs nor repaints.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/main_window.h"
#include "control/motion_control.h"
#include "control/motion_panel.h"
#include "control/plot_page.h"
#include "diagnostics/diag_trace.h"
#include "monitor/monitor_page.h"
#include "protocol/commander.h"
#include "protocol/trace_payloads.h"
#include "sim/sim_backend.h"
#include "sim/sim_network.h"
#include "window_bench.h"

namespace {

constexpr int TRACE_SAMPLES = 2000;
constexpr int ROUND_TRIP_REQUESTS = 50;
constexpr int DOWNLOADS = 3;
constexpr int REPLY_TIMEOUT_MS = 2000;
constexpr int DOWNLOAD_TIMEOUT_MS = 120000;
constexpr int SETTLE_MS = 2000;
constexpr int FAULT_TIMEOUT_MS = 5000;
constexpr double GOAL_RATIO = 1.1;
// The tag of the metadata answer among the sample indices.
constexpr int METADATA_TAG = -1;
// The benchmarks' argument: which right-hand tab is in front.
enum View { PLOT_IN_FRONT = 0, MONITOR_IN_FRONT = 1, VIEWS };

// The window on one simulated drive with bus timing and a trace of 2,000 samples, connected,
// its connect reads done, and the drive stopped by an over-current so that its trace is frozen.
struct Rig {
    QTemporaryDir dir;
    SimDriveConfig drive;
    std::shared_ptr<SimNetwork> network;
    std::shared_ptr<StampedBus> bus;
    std::unique_ptr<MainWindow> window;
    // Of the last round-trip run in each view: up to the handler's start (mean and median) and
    // up to its end; 0 before one.
    struct RoundTrip {
        double mean_ms = 0.0, median_ms = 0.0, handled_ms = 0.0;
    };
    std::array<RoundTrip, VIEWS> round_trip{};
    const char* problem = nullptr;

    Rig() {
        drive.trace_samples = TRACE_SAMPLES;
        network = std::make_shared<SimNetwork>();
        network->add_drive(drive);
        SimTiming timing;
        timing.enabled = true;
        network->set_timing(timing);

        const CanWorker::BusOpener simulator = make_bus_opener(network);
        MainWindowOptions options = bench_window_options(dir.path());
        options.network = network;
        options.start_with_simulator = true;
        options.opener = [this, simulator](const QString& interface, const QString& channel,
                                           int bitrate, int data_bitrate) {
            const int protocol = drive.trace_protocol;
            bus = std::make_shared<StampedBus>(
                simulator(interface, channel, bitrate, data_bitrate), CAN_FUNC_DIAG_TRACE,
                [protocol](bool request, ByteView payload) -> std::optional<int> {
                    if (request) {
                        if (const auto index = unpack_trace_sample_request(payload)) return *index;
                    } else if (const auto sample = unpack_trace_sample(payload, protocol)) {
                        return sample->index;
                    }
                    return std::nullopt;
                });
            return bus;
        };
        window = std::make_unique<MainWindow>(options);
        window->show();
        // A first row of the command routes: every trace answer is noted as it reaches the
        // window's handler, and passed on.
        window->command_routes.insert(
            window->command_routes.begin(), [this](int function, int, const QByteArray& payload) {
                if (function != CAN_FUNC_DIAG_TRACE) return false;
                const DiagTrace& trace = *window->diag_trace;
                if (trace.active() && !trace.metadata()) {
                    timed_app().mark_answer(METADATA_TAG);
                    return false;
                }
                const ByteView view(reinterpret_cast<const uint8_t*>(payload.constData()),
                                    size_t(payload.size()));
                if (const auto sample = unpack_trace_sample(view, drive.trace_protocol))
                    timed_app().mark_answer(sample->index);
                return false;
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
        if (!provoke_over_current()) return;
        run_for(SETTLE_MS);  // the safety frames after the stop, and their answers
        bus->take();
    }

    void show(View view) {
        QWidget* tab = view == MONITOR_IN_FRONT ? static_cast<QWidget*>(window->log_tab)
                                                : static_cast<QWidget*>(window->graph_tab);
        if (window->right_tabs->currentWidget() == tab) return;
        window->right_tabs->setCurrentWidget(tab);
        run_for(SETTLE_MS / 4);
    }

    // More current than the drive's limit in direct-current mode: a protective stop, which
    // freezes the trace.
    bool provoke_over_current() {
        MotionPanel& panel = *window->motion_panel;
        panel.combo_mode->setCurrentIndex(1);
        panel.edit_current->setText(QStringLiteral("2.6"));
        panel.btn_enable->click();
        const bool tripped = poll_until(
            [this] {
                int fault = 0;
                network->with_drive(0, [&](SimDrive& d) { fault = d.fault(); });
                return fault == SimDrive::FAULT_OVER_CURRENT;
            },
            FAULT_TIMEOUT_MS);
        window->motion_control->motor_disable();
        if (!tripped) {
            problem = "the drive did not stop with an over-current";
            return false;
        }
        int frozen = 0;
        network->with_drive(0, [&](SimDrive& d) {
            if (const auto meta = d.trace_metadata()) frozen = meta->count;
        });
        if (frozen != TRACE_SAMPLES) {
            problem = "the drive did not freeze a trace of 2,000 samples";
            return false;
        }
        return true;
    }
};

std::unique_ptr<Rig> rig;

Rig& the_rig() {
    if (!rig) rig = std::make_unique<Rig>();
    return *rig;
}

struct Trip {
    double arrived_ms, handled_ms;  // from the request
};

// One sample request through the window. The window first runs idle for as long as a
// download's pause, so that what the previous answer left to paint is not counted against this
// one.
std::optional<Trip> one_round_trip(Rig& r, int index) {
    run_for(DiagTrace::NEXT_REQUEST_DELAY_MS);
    Waiter answer;
    std::optional<Trip> trip;
    double sent = 0.0;
    timed_app().on_answer = [&](const AnswerTimedApplication::Span& span) {
        if (span.tag != index) return;
        trip = Trip{span.start_ms - sent, span.end_ms - sent};
        answer.finish();
    };
    sent = now_ms();
    r.window->send_commander(CAN_FUNC_DIAG_TRACE, pack_trace_sample_request(uint16_t(index)));
    answer.wait(REPLY_TIMEOUT_MS);
    timed_app().on_answer = nullptr;
    return trip;
}

// Round trips of successive sample indices in `view`; the means go to the rig for the
// download's floor.
std::optional<std::vector<Trip>> round_trips(Rig& r, View view, benchmark::State* state) {
    r.show(view);
    std::vector<Trip> trips;
    auto one = [&] {
        const auto trip = one_round_trip(r, int(trips.size() % TRACE_SAMPLES));
        if (!trip) return false;
        trips.push_back(*trip);
        if (state) state->SetIterationTime(trip->arrived_ms / 1e3);
        return true;
    };
    if (state) {
        for (auto _ : *state)
            if (!one()) return std::nullopt;
    } else {
        for (int i = 0; i < ROUND_TRIP_REQUESTS; ++i)
            if (!one()) return std::nullopt;
    }
    double arrived = 0.0, handled = 0.0;
    std::vector<double> sorted;
    for (const Trip& t : trips) {
        arrived += t.arrived_ms;
        handled += t.handled_ms;
        sorted.push_back(t.arrived_ms);
    }
    std::sort(sorted.begin(), sorted.end());
    Rig::RoundTrip& rt = r.round_trip[view];
    rt.mean_ms = arrived / double(trips.size());
    rt.median_ms = sorted[sorted.size() / 2];
    rt.handled_ms = handled / double(trips.size());
    return trips;
}

void trace_round_trip(benchmark::State& state) {
    Rig& r = the_rig();
    if (r.problem) {
        state.SkipWithError(r.problem);
        return;
    }
    const View view = View(state.range(0));
    r.show(view);
    r.bus->take();
    auto trips = round_trips(r, view, &state);
    if (!trips) {
        state.SkipWithError("a sample request went unanswered");
        return;
    }
    const double bus = bus_part_ms(r.bus->take());
    double longest = 0.0;
    for (const Trip& t : *trips) longest = std::max(longest, t.arrived_ms);
    const Rig::RoundTrip& rt = r.round_trip[view];
    state.counters["round_trip_ms"] = rt.mean_ms;
    state.counters["round_trip_median_ms"] = rt.median_ms;
    state.counters["round_trip_max_ms"] = longest;
    state.counters["round_trip_handled_ms"] = rt.handled_ms;
    state.counters["bus_part_ms"] = bus;
    std::printf(
        "one trace sample request, %s in front: round trip to the command-result handler mean "
        "%.3f ms, median %.3f ms, max %.3f ms over %zu requests; of it request to answer off the "
        "bus %.3f ms; to the end of the window's handler %.3f ms\n",
        view == MONITOR_IN_FRONT ? "monitor" : "plot", rt.mean_ms, rt.median_ms, longest,
        trips->size(), bus, rt.handled_ms);
}

// Sums over the samples of downloads.
struct StepParts {
    double bus_ms = 0.0;      // request sent until the answer left the receive thread
    double queued_ms = 0.0;   // until the window's handler began on it
    double handler_ms = 0.0;  // until the window's handler was through
    double pause_ms = 0.0;    // from the previous answer's handler to this request (the 8 ms)
    double pause_max_ms = 0.0;
    // The pause's overrun: other events running after it was due, by kind; the timer event
    // starting late with the thread free; the timer event's own work before the send.
    std::array<double, AnswerTimedApplication::SHARES> blocked_ms{};
    double wake_ms = 0.0;
    double dispatch_ms = 0.0;
    int steps = 0, pauses = 0;
    double start_ms = 0.0;  // click until the first sample request (metadata and its pause)
    double save_ms = 0.0;   // the last answer's handler, which writes the files
};

// Each sample request is paired with its answer off the bus and then in the window's handler;
// its pause runs from the end of the previous answer's handler (the metadata's for sample 0).
void split_steps(const std::vector<StampedBus::Stamp>& wire,
                 const std::vector<AnswerTimedApplication::Span>& spans, double clicked_ms,
                 StepParts& parts) {
    std::vector<const AnswerTimedApplication::Span*> answers;
    for (const auto& s : spans)
        if (s.share == AnswerTimedApplication::ANSWERS) answers.push_back(&s);
    size_t wire_at = 0, answer_at = 0;
    std::optional<double> previous_done;
    for (const auto* a : answers)
        if (a->tag == METADATA_TAG) previous_done = a->end_ms;
    bool first = true;
    for (size_t i = 0; i < wire.size(); ++i) {
        const StampedBus::Stamp& sent = wire[i];
        if (!sent.request) continue;
        if (first) {
            parts.start_ms += sent.at_ms - clicked_ms;
            first = false;
        }
        if (previous_done) {
            const double pause = sent.at_ms - *previous_done;
            parts.pause_ms += pause;
            parts.pause_max_ms = std::max(parts.pause_max_ms, pause);
            ++parts.pauses;
            const double due = *previous_done + DiagTrace::NEXT_REQUEST_DELAY_MS;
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
        wire_at = std::max(wire_at, i + 1);
        const StampedBus::Stamp* off_bus = nullptr;
        for (size_t k = wire_at; k < wire.size(); ++k)
            if (!wire[k].request && wire[k].key == sent.key) {
                off_bus = &wire[k];
                wire_at = k + 1;
                break;
            }
        if (!off_bus) continue;
        const AnswerTimedApplication::Span* answer = nullptr;
        for (size_t k = answer_at; k < answers.size(); ++k)
            if (answers[k]->tag == sent.key && answers[k]->start_ms >= off_bus->at_ms) {
                answer = answers[k];
                answer_at = k + 1;
                break;
            }
        if (!answer) continue;
        previous_done = answer->end_ms;
        parts.bus_ms += off_bus->at_ms - sent.at_ms;
        parts.queued_ms += answer->start_ms - off_bus->at_ms;
        if (sent.key == TRACE_SAMPLES - 1) {
            parts.save_ms += answer->end_ms - answer->start_ms;
        } else {
            parts.handler_ms += answer->end_ms - answer->start_ms;
        }
        ++parts.steps;
    }
}

void trace_download(benchmark::State& state) {
    Rig& r = the_rig();
    if (r.problem) {
        state.SkipWithError(r.problem);
        return;
    }
    const View view = View(state.range(0));
    if (r.round_trip[view].mean_ms <= 0.0 && !round_trips(r, view, nullptr)) {
        state.SkipWithError("a sample request went unanswered");
        return;
    }
    r.show(view);
    const Rig::RoundTrip& rt = r.round_trip[view];
    AnswerTimedApplication& app = timed_app();
    DiagTrace& trace = *r.window->diag_trace;
    std::vector<double> times;
    StepParts parts;
    std::array<double, AnswerTimedApplication::SHARES> busy{};
    int failures = 0;
    for (auto _ : state) {
        run_for(SETTLE_MS);  // the previous download's last paint and journal writes
        r.bus->take();
        Waiter finished;
        bool saved = false;
        QMetaObject::Connection done =
            QObject::connect(&trace, &DiagTrace::finished, [&](const DiagTraceResult& result) {
                saved = result.ok && result.rows == TRACE_SAMPLES;
                finished.finish();
            });
        app.restart();
        QElapsedTimer wall;
        const double clicked = now_ms();
        wall.start();
        r.window->motion_panel->btn_read_diag_trace->click();
        const bool ended = finished.wait(DOWNLOAD_TIMEOUT_MS);
        const double ms = double(wall.nsecsElapsed()) / 1e6;
        QObject::disconnect(done);
        if (!ended) {
            state.SkipWithError("a download did not end");
            return;
        }
        const QString text = r.window->motion_panel->lbl_fault_snapshot->toPlainText();
        if (!saved || trace.active() ||
            !text.startsWith(QStringLiteral("✅ 高速故障瞬态已保存：%1点").arg(TRACE_SAMPLES)))
            ++failures;
        state.SetIterationTime(ms / 1e3);
        times.push_back(ms);
        for (int s = 0; s < AnswerTimedApplication::SHARES; ++s)
            busy[size_t(s)] += app.busy_ms(AnswerTimedApplication::Share(s));
        split_steps(r.bus->take(), app.spans(), clicked, parts);
    }

    double sum = 0.0;
    for (double ms : times) sum += ms;
    const double runs = double(times.size());
    const double mean = sum / runs;
    const double best = *std::min_element(times.begin(), times.end());
    const double worst = *std::max_element(times.begin(), times.end());
    const double floor_ms = TRACE_SAMPLES * (rt.mean_ms + DiagTrace::NEXT_REQUEST_DELAY_MS);
    const double ratio = mean / floor_ms;
    const double overrun = mean / TRACE_SAMPLES - (rt.mean_ms + DiagTrace::NEXT_REQUEST_DELAY_MS);
    const double floor_handled = TRACE_SAMPLES * (rt.handled_ms + DiagTrace::NEXT_REQUEST_DELAY_MS);
    // A few round trips that wait behind a repaint pull the mean up; the median is the bus.
    const double floor_median = TRACE_SAMPLES * (rt.median_ms + DiagTrace::NEXT_REQUEST_DELAY_MS);
    const auto per_step = [&](double total) { return parts.steps ? total / parts.steps : 0.0; };
    const auto per_pause = [&](double total) { return parts.pauses ? total / parts.pauses : 0.0; };
    const double all_samples = TRACE_SAMPLES * runs;
    // The last sample's handler is the save, counted apart from the others.
    const int handled_steps = parts.steps - int(runs);

    state.counters["download_s"] = mean / 1e3;
    state.counters["download_min_s"] = best / 1e3;
    state.counters["download_max_s"] = worst / 1e3;
    state.counters["round_trip_ms"] = rt.mean_ms;
    state.counters["floor_s"] = floor_ms / 1e3;
    state.counters["ratio"] = ratio;
    state.counters["ratio_handled_rt"] = mean / floor_handled;
    state.counters["ratio_median_rt"] = mean / floor_median;
    state.counters["overrun_per_sample_ms"] = overrun;
    state.counters["step_bus_ms"] = per_step(parts.bus_ms);
    state.counters["step_queued_ms"] = per_step(parts.queued_ms);
    state.counters["step_handler_ms"] = handled_steps > 0 ? parts.handler_ms / handled_steps : 0.0;
    state.counters["step_pause_ms"] = per_pause(parts.pause_ms);
    state.counters["step_pause_max_ms"] = parts.pause_max_ms;
    state.counters["pause_wake_late_ms"] = per_pause(parts.wake_ms);
    state.counters["pause_dispatch_ms"] = per_pause(parts.dispatch_ms);
    for (int s = 0; s < AnswerTimedApplication::SHARES; ++s) {
        const std::string name = AnswerTimedApplication::SHARE_NAMES[size_t(s)];
        state.counters["pause_blocked_" + name + "_ms"] = per_pause(parts.blocked_ms[size_t(s)]);
        state.counters["gui_" + name + "_ms_per_sample"] = busy[size_t(s)] / all_samples;
    }
    state.counters["start_ms"] = parts.start_ms / runs;
    state.counters["save_ms"] = parts.save_ms / runs;
    state.counters["not_complete"] = failures;

    std::printf(
        "trace download of %d samples, %s in front, over %zu runs: mean %.3f s (min %.3f, max "
        "%.3f); round trip %.3f ms; floor %d x (%.3f + %d) = %.3f s; ratio %.3f (goal < %.1f: "
        "%s); overrun per sample %.3f ms; with the window's handler in the round trip: ratio "
        "%.3f; with the median round trip: ratio %.3f\n",
        TRACE_SAMPLES, view == MONITOR_IN_FRONT ? "monitor" : "plot", times.size(), mean / 1e3,
        best / 1e3, worst / 1e3, rt.mean_ms, TRACE_SAMPLES, rt.mean_ms,
        DiagTrace::NEXT_REQUEST_DELAY_MS, floor_ms / 1e3, ratio, GOAL_RATIO,
        ratio < GOAL_RATIO ? "met" : "missed", overrun, mean / floor_handled, mean / floor_median);
    std::printf(
        "  per sample: request to answer off the bus %.3f ms, queued for the interface thread "
        "%.3f, window's handler %.3f, pause to the next request %.3f (longest %.3f); click to "
        "the first sample request %.3f ms; last handler with the save %.3f ms\n",
        per_step(parts.bus_ms), per_step(parts.queued_ms),
        handled_steps > 0 ? parts.handler_ms / handled_steps : 0.0, per_pause(parts.pause_ms),
        parts.pause_max_ms, parts.start_ms / runs, parts.save_ms / runs);
    std::printf("  pause over %d ms: timer and loop waking late %.3f, timer event to send %.3f",
                DiagTrace::NEXT_REQUEST_DELAY_MS, per_pause(parts.wake_ms),
                per_pause(parts.dispatch_ms));
    for (int s = 0; s < AnswerTimedApplication::SHARES; ++s)
        std::printf(", blocked by %s %.3f", AnswerTimedApplication::SHARE_NAMES[size_t(s)],
                    per_pause(parts.blocked_ms[size_t(s)]));
    std::printf(" (ms)\n  interface thread busy per sample:");
    for (int s = 0; s < AnswerTimedApplication::SHARES; ++s)
        std::printf(" %s %.3f", AnswerTimedApplication::SHARE_NAMES[size_t(s)],
                    busy[size_t(s)] / all_samples);
    std::printf(" (ms)\n");
    if (failures) state.SkipWithError("a download ended without its 2,000 samples saved");
}

}  // namespace

BENCHMARK(trace_round_trip)
    ->ArgName("monitor")
    ->Arg(MONITOR_IN_FRONT)
    ->Arg(PLOT_IN_FRONT)
    ->Iterations(ROUND_TRIP_REQUESTS)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(trace_download)
    ->ArgName("monitor")
    ->Arg(MONITOR_IN_FRONT)
    ->Arg(PLOT_IN_FRONT)
    ->Iterations(DOWNLOADS)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

int main(int argc, char** argv) {
    default_to_offscreen();
    AnswerTimedApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig.reset();
    return 0;
}
