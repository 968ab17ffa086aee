// The worker's receive path fed from memory: frames per second decoded on the receive thread
// and delivered to the interface thread, with the monitor feed and the CSV recording off or on.
// Run pinned to one core for the figure that matters: taskset -c 0 build/bin/bench_receive_path
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "can/can_worker.h"
#include "status_answer.h"

namespace {

constexpr int FRAMES = 20000;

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
                         [this] { return closed_ || released_; });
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
    int64_t total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bus = std::make_shared<MemoryBus>(frames);
        CanWorker worker(nullptr, [bus](const QString&, const QString&, int, int) { return bus; });
        int records = 0, rows = 0;
        QObject::connect(&worker, &CanWorker::pdo_received,
                         [&](const StatusRecord&) { ++records; });
        QObject::connect(&worker, &CanWorker::log_received, [&] { ++rows; });
        worker.set_logging_enabled(monitor);
        if (recording) worker.start_frame_recording(dir.filePath("bench.csv"));
        worker.connect_bus("memory", "", 1000000, 5000000, 1);
        state.ResumeTiming();

        bus->release();
        while (records < FRAMES || (monitor && rows < FRAMES))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

        state.PauseTiming();
        worker.disconnect_bus();
        const int recorded = recording ? worker.stop_frame_recording().count : FRAMES;
        if (records != FRAMES || recorded != FRAMES) state.SkipWithError("frames were lost");
        total += FRAMES;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(total);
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
