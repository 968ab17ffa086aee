// A recording replayed as fast as possible through the worker's receive path with the monitor
// feed on: frames per second read from the file, decoded on the receive thread and delivered to
// the interface thread. One recording of status answers and their requests, as a frame CSV and
// as a candump log. Run pinned to one core for the figure that matters:
// taskset -c 0 build/bin/bench_replay
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include "can/can_worker.h"
#include "can/frame_format.h"
#include "can/replay_bus.h"
#include "protocol/commander.h"
#include "recording/candump.h"
#include "status_answer.h"

namespace {

constexpr int FRAMES = 200000;  // every other one an answer
constexpr double START = 1765872000.0;
constexpr double SPACING_S = 0.0005;

// A status request and its answer, over and over, 0.5 ms apart.
std::vector<CanMessage> session() {
    CanMessage answer = status_answer();
    CanMessage request = answer;
    request.arbitration_id = commander_id(CAN_FUNC_STATUS, 1);
    request.data = pack_commander({});
    request.is_rx = false;
    std::vector<CanMessage> frames;
    for (int i = 0; i < FRAMES; ++i) {
        frames.push_back(i % 2 ? answer : request);
        frames.back().timestamp = START + double(i) * SPACING_S;
    }
    return frames;
}

void write(const QString& path, const std::string& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) < 0)
        throw std::runtime_error("cannot write " + path.toStdString());
}

std::string frame_csv(const std::vector<CanMessage>& frames) {
    std::string text = frame_csv_header();
    for (const CanMessage& m : frames) append_frame_csv_row(text, m);
    return text;
}

std::string candump_log(const std::vector<CanMessage>& frames) {
    std::string text;
    for (const CanMessage& m : frames) {
        text += candump_line({m.timestamp, m.arbitration_id, true, true, m.bitrate_switch, m.data});
        text += m.is_rx ? " R\n" : " T\n";
    }
    return text;
}

void replay(benchmark::State& state, bool csv) {
    QTemporaryDir dir;
    const QString path = dir.filePath(csv ? "session.csv" : "session.log");
    write(path, csv ? frame_csv(session()) : candump_log(session()));
    auto control = std::make_shared<ReplayControl>();
    control->speed = 0.0;
    int64_t total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CanWorker worker(nullptr, [&](const QString&, const QString& channel, int, int) {
            return std::make_shared<ReplayBus>(channel, control);
        });
        int records = 0, rows = 0;
        bool finished = false;
        QObject::connect(&worker, &CanWorker::pdo_received,
                         [&](const StatusRecord&) { ++records; });
        // A row left out of a full display queue was handled all the same.
        QObject::connect(&worker, &CanWorker::log_received, [&](const FrameRowBatch& batch) {
            rows += int(batch.rows.size() + batch.dropped);
        });
        QObject::connect(&worker, &CanWorker::replay_finished, [&] { finished = true; });
        worker.set_logging_enabled(true);
        state.ResumeTiming();

        worker.connect_bus("replay", path, 1000000, 5000000, 1);
        while (!finished || rows < FRAMES) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            worker.deliver_display_rows();  // as the window's refresh takes them
        }

        state.PauseTiming();
        worker.disconnect_bus();
        if (records != FRAMES / 2 || rows != FRAMES) state.SkipWithError("frames were lost");
        total += FRAMES;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(total);
}

}  // namespace

BENCHMARK_CAPTURE(replay, frame_csv, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(replay, candump_log, false)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
