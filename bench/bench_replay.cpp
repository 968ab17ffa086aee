// A recording replayed as fast as possible through the worker's receive path with the monitor
// feed on: frames per second read from the file, decoded on the receive thread and delivered to
// the interface thread. One recording of status answers and their requests, as a frame CSV and
// as a candump log. Run pinned to one core for the figure that matters:
// taskset -c 0 build/bin/bench_replay
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>

#include "can/can_worker.h"
#include "can/frame_format.h"
#include "can/replay_bus.h"
#include "common/clock.h"
#include "common/csv.h"
#include "protocol/commander.h"
#include "recording/candump.h"

namespace {

constexpr int FRAMES = 200000;  // every other one an answer
constexpr double START = 1765872000.0;
constexpr double SPACING_S = 0.0005;

struct Frame {
    CanMessage message;
    bool tx;
};

// A status request and its answer, over and over.
std::vector<Frame> session() {
    Bytes payload(63, 0);
    payload[0] = 2;
    for (size_t i = 15; i + 4 <= payload.size(); i += 4) {
        const float v = float(i) * 0.5f;
        std::memcpy(&payload[i], &v, 4);
    }
    CanMessage answer;
    answer.arbitration_id = commander_id(CAN_FUNC_STATUS + CAN_RESPONSE_OFFSET, 1);
    answer.data = pack_commander(payload);
    answer.is_extended_id = answer.is_fd = true;
    CanMessage request = answer;
    request.arbitration_id = commander_id(CAN_FUNC_STATUS, 1);
    request.data = pack_commander({});
    std::vector<Frame> frames;
    for (int i = 0; i < FRAMES; ++i) frames.push_back({i % 2 ? answer : request, i % 2 == 0});
    return frames;
}

void write(const QString& path, const std::string& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) < 0)
        throw std::runtime_error("cannot write " + path.toStdString());
}

std::string frame_csv(const std::vector<Frame>& frames) {
    std::string text(UTF8_BOM);
    append_csv_row(text, {FRAME_CSV_HEADER[0], FRAME_CSV_HEADER[1], FRAME_CSV_HEADER[2],
                          FRAME_CSV_HEADER[3], FRAME_CSV_HEADER[4], FRAME_CSV_HEADER[5]});
    for (size_t i = 0; i < frames.size(); ++i) {
        const CanMessage& m = frames[i].message;
        append_csv_row(text, {local_stamp_at(START + double(i) * SPACING_S).date_time,
                              frames[i].tx ? "TX" : "RX", format_can_id(m.arbitration_id),
                              std::to_string(m.data.size()), format_hex(m.data),
                              frame_meaning(m.arbitration_id, m.data, m.bitrate_switch)});
    }
    return text;
}

std::string candump_log(const std::vector<Frame>& frames) {
    std::string text;
    for (size_t i = 0; i < frames.size(); ++i) {
        const CanMessage& m = frames[i].message;
        text += candump_line(
            {START + double(i) * SPACING_S, m.arbitration_id, true, true, false, m.data});
        text += frames[i].tx ? " T\n" : " R\n";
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
        QObject::connect(&worker, &CanWorker::log_received, [&] { ++rows; });
        QObject::connect(&worker, &CanWorker::replay_finished, [&] { finished = true; });
        worker.set_logging_enabled(true);
        state.ResumeTiming();

        worker.connect_bus("replay", path, 1000000, 5000000, 1);
        while (!finished || rows < FRAMES)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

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
