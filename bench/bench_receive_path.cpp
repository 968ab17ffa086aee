// The worker's receive path fed from memory: frames per second decoded on the receive thread
// and delivered to the interface thread, with the monitor feed and the CSV recording off or on.
// The monitor rows are taken on a 30 ms refresh, as the window takes them.
// Run pinned to one core for the figure that matters: taskset -c 0 build/bin/bench_receive_path
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "can/can_worker.h"
#include "status_answer.h"

namespace {

constexpr int FRAMES = 20000;
constexpr int REFRESH_MS = 30;

// Hands out a fixed list of frames once released, then reports an idle bus.
class MemoryBus : public CanBus {
  public:
    explicit MemoryBus(std::vector<CanMessage> frames) : frames_(std::move(frames)) {}
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }
    void send(const CanMessage&, std::optional<double>) override {}
    std::optional<CanMessage> recv(double timeout) override {
        std::unique_lock lock(mutex_);
        if (!released_ || next_ == frames_.size()) {
            cv_.wait_for(lock, std::chrono::duration<double>(timeout),
                         [this] { return closed_ || (released_ && next_ < frames_.size()); });
            if (closed_) throw BusError("closed");
            if (!released_ || next_ == frames_.size()) return std::nullopt;
        }
        return frames_[next_++];
    }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<CanMessage> frames_;
    size_t next_ = 0;
    bool released_ = false;
    bool closed_ = false;
};

std::vector<CanMessage> status_frames() {
    return std::vector<CanMessage>(FRAMES, status_answer());
}

void receive_path(benchmark::State& state, bool monitor, bool recording) {
    const auto frames = status_frames();
    QTemporaryDir dir;
    int64_t total = 0, left_out = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bus = std::make_shared<MemoryBus>(frames);
        CanWorker worker(nullptr, [bus](const QString&, const QString&, int, int) { return bus; });
        int records = 0, rows = 0;
        // Waits without polling: a loop that polls would take the core it shares with the
        // receive thread.
        QEventLoop loop;
        auto check = [&] {
            if (records >= FRAMES && (!monitor || rows >= FRAMES)) loop.quit();
        };
        // Counted on this thread, as the window takes them: a connection without a receiver
        // would count on the receive thread.
        QObject::connect(&worker, &CanWorker::pdo_received, &worker, [&](const StatusRecord&) {
            // A frame's row is queued before its record goes out: the last record means every
            // row is there to take.
            if (++records == FRAMES && monitor) worker.deliver_display_rows();
            check();
        });
        // A row left out of a full display queue was handled all the same.
        QObject::connect(&worker, &CanWorker::log_received, &worker,
                         [&](const FrameRowBatch& batch) {
                             rows += int(batch.rows.size() + batch.dropped);
                             left_out += int64_t(batch.dropped);
                             check();
                         });
        worker.set_logging_enabled(monitor);
        if (recording) worker.start_frame_recording(dir.filePath("bench.csv"));
        worker.connect_bus("memory", "", 1000000, 5000000, 1);
        state.ResumeTiming();

        bus->release();
        QTimer refresh;
        QObject::connect(&refresh, &QTimer::timeout, &worker, &CanWorker::deliver_display_rows);
        refresh.start(REFRESH_MS);
        QTimer guard;  // a lost frame ends the wait instead of hanging
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
        guard.start(10000);
        loop.exec();

        state.PauseTiming();
        worker.disconnect_bus();
        const int recorded = recording ? worker.stop_frame_recording().count : FRAMES;
        if (records != FRAMES || recorded != FRAMES) state.SkipWithError("frames were lost");
        total += FRAMES;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(total);
    // Display rows the queue's bound left out between two refreshes.
    state.counters["rows_left_out"] = double(left_out);
}

}  // namespace

BENCHMARK_CAPTURE(receive_path, quiet, false, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(receive_path, monitor, true, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(receive_path, monitor_and_recording, true, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
