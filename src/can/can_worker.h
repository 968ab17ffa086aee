// Owns the open bus of the window: connect and disconnect, sending Commander frames, the
// receive thread that decodes every response, the motion-heartbeat thread and the frame log.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "can/bus_statistics.h"
#include "can/can_bus.h"
#include "can/frame_row.h"
#include "common/buffered_file.h"
#include "protocol/payloads.h"

Q_DECLARE_METATYPE(StatusRecord)
Q_DECLARE_METATYPE(DeviceInfo)

// A thread with a way to wait for its end for a bounded time.
struct WorkerThread {
    std::thread thread;
    std::future<void> finished;
    bool valid() const { return thread.joinable(); }
    bool has_ended() const {
        return finished.valid() &&
               finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
};

// A one-slot wake-up event, as the heartbeat thread waits on it.
class WakeEvent {
  public:
    void set();
    void clear();
    void wait_for(double seconds);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool flag_ = false;
};

struct FrameRecordingResult {
    std::optional<QString> path;  // none when nothing was being recorded
    int count = 0;                // rows the file holds
    // Why the last flush at the stop failed; its rows are not counted then.
    std::optional<QString> last_flush_error;
};

class CanWorker : public QObject {
    Q_OBJECT
  public:
    using BusOpener = std::function<std::shared_ptr<CanBus>(
        const QString& interface, const QString& channel, int bitrate, int data_bitrate)>;
    using Clock = std::function<double()>;

    static constexpr double DEFAULT_HEARTBEAT_PERIOD = 0.25;
    static constexpr double MIN_HEARTBEAT_PERIOD = 0.1;
    static constexpr double SEND_ERROR_REPORT_INTERVAL = 0.5;
    static constexpr int FRAME_LOG_FLUSH_ROWS = 50;
    static constexpr double FRAME_LOG_FLUSH_SECONDS = 1.0;
    // Display rows kept for the window at most; a window that falls behind loses the oldest.
    static constexpr int DISPLAY_QUEUE_LIMIT = 500;

    // `opener` and `clock` default to the real back ends and the monotonic clock.
    explicit CanWorker(QObject* parent = nullptr, BusOpener opener = {}, Clock clock = {});
    ~CanWorker() override;

    bool connect_bus(const QString& interface, const QString& channel, int bitrate,
                     int data_bitrate, int node_id);
    void disconnect_bus();
    void send_msg(uint32_t arbitration_id, const Bytes& data, bool is_fd = true);

    void start_motion_heartbeat(uint32_t arbitration_id, const Bytes& data,
                                double period = DEFAULT_HEARTBEAT_PERIOD);
    void update_motion_heartbeat(uint32_t arbitration_id, const Bytes& data);
    void stop_motion_heartbeat();
    double motion_heartbeat_period() const;

    // Throws FileError when the file cannot be created.
    QString start_frame_recording(const QString& path);
    FrameRecordingResult stop_frame_recording();
    int frame_log_count() const;

    bool is_running() const { return running_; }
    // The open bus plays a recording back: nothing is sent, and its frames keep their recorded
    // time and direction.
    bool plays_recording() const { return plays_recording_; }
    bool use_brs() const { return use_brs_; }
    int node_id() const { return node_id_; }
    void set_node_id(int node) { node_id_ = node; }
    bool logging_enabled() const { return logging_enabled_; }
    void set_logging_enabled(bool on) { logging_enabled_ = on; }
    // Rates of the open connection, for the bus load.
    int bitrate() const { return bitrate_; }
    int data_bitrate() const { return data_bitrate_; }
    // Frames and bits counted while the monitor display is on.
    BusCounts bus_counts() const;

    // Hands the display rows queued since the last call to whoever listens to `log_received`,
    // on the calling thread; nothing when none are queued. The window calls it on its refresh,
    // so a full bus costs it one batch per refresh instead of one event per frame.
    void deliver_display_rows();

  signals:
    void log_received(const FrameRowBatch& batch);
    void pdo_received(const StatusRecord& record);
    void param_received(int number, double value, int attribute);
    void command_received(int function, int result, const QByteArray& payload);
    void device_discovered(const DeviceInfo& device);
    void node_id_changed(int node, int result);
    void error_occurred(const QString& text);
    // Once per connection to a recording played back: the first frame the program wanted to
    // send was dropped.
    void replay_send_dropped(const QString& text);
    // The recording played back has ended; the connection is over and should be closed.
    void replay_finished(const QString& text);

  private:
    struct HeartbeatFrame {
        uint32_t arbitration_id;
        Bytes data;
        bool is_fd;
        uint64_t generation = 0;
    };

    bool session_current(uint64_t session) const { return running_ && session_id_ == session; }
    void receive_loop(std::shared_ptr<CanBus> bus, uint64_t session);
    void heartbeat_loop(uint64_t session);
    void handle_received(const CanMessage& message, bool replay);
    // `recorded_time`: the frame's own wall-clock time (seconds since the epoch) instead of now.
    void log_msg(const CanMessage& message, bool transmitted,
                 std::optional<double> recorded_time = std::nullopt);
    // Any thread.
    void queue_display_row(FrameRow row);
    CanMessage outgoing_frame(uint32_t arbitration_id, const Bytes& data, bool is_fd) const;
    // `heartbeat`: the generation of the heartbeat frame being sent; it is dropped when the
    // heartbeat was stopped or changed meanwhile.
    void send_message(const CanMessage& message, std::optional<uint64_t> heartbeat);
    void join_or_keep(WorkerThread thread);
    WorkerThread spawn(std::function<void()> body);

    BusOpener opener_;
    Clock clock_;

    // Written on the thread that connects or disconnects; read by the worker's threads.
    std::shared_ptr<CanBus> bus_;  // swapped under send_lock_
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> session_id_{0};
    std::atomic<int> node_id_{1};
    std::atomic<bool> use_brs_{false};
    std::atomic<bool> plays_recording_{false};
    std::atomic<bool> logging_enabled_{false};
    std::atomic<int> bitrate_{0};
    std::atomic<int> data_bitrate_{0};
    std::atomic<uint64_t> rx_count_{0}, tx_count_{0}, error_count_{0};
    std::atomic<uint64_t> nominal_bits_{0}, data_bits_{0};

    std::mutex threads_lock_;  // guards the thread handles only, held briefly
    WorkerThread recv_thread_;
    WorkerThread motion_heartbeat_thread_;
    std::vector<WorkerThread> lingering_;  // not finished within the join time; joined later

    std::mutex send_lock_;
    int send_error_streak_ = 0;             // under send_lock_
    bool replay_drop_reported_ = false;     // under send_lock_
    double last_send_error_emit_ = -1e300;  // under send_lock_

    mutable std::mutex motion_heartbeat_lock_;
    WakeEvent motion_heartbeat_event_;
    std::optional<HeartbeatFrame> motion_heartbeat_frame_;
    // Bumped by every start, change and stop: a heartbeat taken before is stale, so it never
    // reaches the bus after the frame that replaced it (a disable above all).
    std::atomic<uint64_t> motion_heartbeat_generation_{0};
    double motion_heartbeat_period_ = DEFAULT_HEARTBEAT_PERIOD;

    std::mutex display_lock_;  // guards the two below, held briefly
    std::deque<FrameRow> display_rows_;
    quint64 display_dropped_ = 0;

    mutable std::mutex frame_log_lock_;
    std::unique_ptr<BufferedFile> frame_log_file_;
    std::optional<QString> frame_log_path_;
    int frame_log_count_ = 0;
    int frame_log_flushed_count_ = 0;  // rows known to be on disk
    double frame_log_last_flush_ = 0.0;
};
