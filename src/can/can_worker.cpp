// The receive and heartbeat threads carry the session they were started in and end by
// themselves once it is over. The worker's three locks (send, heartbeat, frame log) are never
// held together, and no signal is emitted while one is held.
#include "can/can_worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <unordered_map>

#include "can/adapter_table.h"
#include "can/can_logging.h"
#include "can/frame_format.h"
#include "can/replay_bus.h"
#include "common/clock.h"
#include "common/csv.h"
#include "common/error_texts.h"
#include "common/errors.h"
#include "common/qt_text.h"
#include "protocol/commander.h"

namespace {

// How long join_or_keep waits for one thread. It is well above the receive poll, so an idle
// receiver ends in time.
constexpr auto JOIN_TIMEOUT = std::chrono::seconds(1);
// Bounds how long a quiet bus keeps the receive loop from noticing that its session is over.
constexpr double RECEIVE_POLL_SECONDS = 0.1;
constexpr double IDLE_HEARTBEAT_POLL_SECONDS = 0.1;

// Texts that many rows of the monitor share: made once and shared, so that a row costs one
// allocation (its data) instead of five, both on the thread that formats it and on the interface
// thread that drops it later. Each thread that logs frames keeps its own.
class SharedTexts {
  public:
    // The map is emptied once it holds 1024 texts, so changing texts cannot grow it without limit.
    // Rows made earlier keep their strings, because QString shares its data by reference count.
    // The returned reference is good only until a later call clears the map, so copy it first.
    const QString& operator()(const std::string& text) {
        if (const auto it = texts_.find(text); it != texts_.end()) return it->second;
        if (texts_.size() >= LIMIT) texts_.clear();
        return texts_.emplace(text, qtext(text)).first->second;
    }

  private:
    static constexpr size_t LIMIT = 1024;
    std::unordered_map<std::string, QString> texts_;
};

// The text last made, again while it is the same: the time of day of a busy bus's frames.
class LastText {
  public:
    const QString& operator()(const std::string& text) {
        // The null test covers the first call, when an empty text would equal the still empty
        // last_.
        if (text != last_ || shared_.isNull()) {
            last_ = text;
            shared_ = qtext(text);
        }
        return shared_;
    }

  private:
    std::string last_;
    QString shared_;
};

QByteArray to_qbytes(ByteView bytes) {
    // Copies the bytes, so the array given to a signal outlives the message. The explicit size
    // keeps zero bytes inside the payload.
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

bool is_motion_function(int function) {
    return function == CAN_FUNC_POSITION || function == CAN_FUNC_VELOCITY ||
           function == CAN_FUNC_TORQUE || function == CAN_FUNC_CURRENT;
}

}  // namespace

void WakeEvent::set() {
    {
        // The flag changes under the mutex, so a waiter that has just tested it cannot fall asleep
        // and miss the notification.
        std::lock_guard lock(mutex_);
        flag_ = true;
    }
    cv_.notify_all();
}

void WakeEvent::clear() {
    std::lock_guard lock(mutex_);
    flag_ = false;
}

void WakeEvent::wait_for(double seconds) {
    std::unique_lock lock(mutex_);
    // Returns at once when the flag is already set, and goes back to sleep on a spurious wake-up.
    // The flag stays set; the caller clears it.
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return flag_; });
}

CanWorker::CanWorker(QObject* parent, BusOpener opener, Clock clock)
    : QObject(parent),
      opener_(opener ? std::move(opener) : BusOpener(open_bus)),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {
    // Queued connections between threads can carry these types only once Qt knows them.
    qRegisterMetaType<StatusRecord>();
    qRegisterMetaType<DeviceInfo>();
    qRegisterMetaType<FrameRowBatch>();
}

// The threads use `this`, so they have to be dealt with before the members go. disconnect_bus
// waits a limited time for each thread; what it had to set aside is joined below without a limit.
CanWorker::~CanWorker() {
    disconnect_bus();
    stop_frame_recording();
    // Every bus is shut down by now, so threads that outlived their join time end promptly.
    std::vector<WorkerThread> rest;
    {
        std::lock_guard lock(threads_lock_);
        rest = std::move(lingering_);
    }
    // A thread cannot join itself, and destroying a joinable std::thread ends the program, so the
    // thread running this destructor is detached.
    for (auto& t : rest)
        if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id())
            t.thread.join();
        else if (t.thread.joinable())
            t.thread.detach();
}

// The promise is fulfilled as the last step of the thread. That gives join_or_keep something it
// can wait on with a timeout, which std::thread::join does not offer.
WorkerThread CanWorker::spawn(std::function<void()> body) {
    std::promise<void> done;
    WorkerThread t;
    t.finished = done.get_future();
    t.thread = std::thread([body = std::move(body), done = std::move(done)]() mutable {
        body();
        done.set_value();
    });
    return t;
}

// Joins a thread that ends within JOIN_TIMEOUT and otherwise moves it to lingering_, where the
// next disconnect or the destructor picks it up. A call from the thread itself also keeps it,
// without waiting.
void CanWorker::join_or_keep(WorkerThread t) {
    if (!t.valid()) return;
    const bool self = t.thread.get_id() == std::this_thread::get_id();
    if (!self && t.finished.wait_for(JOIN_TIMEOUT) == std::future_status::ready) {
        t.thread.join();
        return;
    }
    std::lock_guard lock(threads_lock_);
    lingering_.push_back(std::move(t));
}

bool CanWorker::connect_bus(const QString& interface, const QString& channel, int bitrate,
                            int data_bitrate, int node_id) {
    auto fail = [this](const QString& text) {
        emit error_occurred(QStringLiteral("连接失败: ") + text);
        return false;
    };
    // Checked before the old connection is closed, so choosing a refused interface leaves a
    // running session alone. A bad channel or a failed open comes later, when that session has
    // already ended.
    const QString refusal = adapter_connect_refusal(adapter_table(), interface);
    if (!refusal.isEmpty()) return fail(refusal);
    if (running_) disconnect_bus();

    node_id_ = node_id;
    // Rates of 1M/5M switch the bit rate within a frame; 1M/1M do not.
    use_brs_ = data_bitrate > bitrate;
    bitrate_ = bitrate;
    data_bitrate_ = data_bitrate;
    // Zeroed before the new receiver starts, so its first frames are not lost from the totals.
    for (auto* count : {&rx_count_, &tx_count_, &error_count_, &nominal_bits_, &data_bits_})
        *count = 0;
    QString bus_channel;
    try {
        // Resolved here so that an opener passed to the constructor also gets the checked channel.
        bus_channel = adapter_connect_channel(adapter_table(), interface, channel);
    } catch (const std::exception& e) {
        return fail(qtext(e.what()));
    }
    std::shared_ptr<CanBus> bus;
    try {
        bus = opener_(interface, bus_channel, bitrate, data_bitrate);
    } catch (const std::exception& e) {
        return fail(qtext(e.what()));
    }
    if (!bus) return fail(QStringLiteral("未能打开接口 %1").arg(interface));

    {
        std::lock_guard lock(send_lock_);
        bus_ = bus;
        replay_drop_reported_ = false;
    }
    // Set before running_, because send_message starts passing frames once running_ is true and
    // then picks between sending and dropping by this flag.
    plays_recording_ = bus->plays_recording();
    running_ = true;
    // The thread takes its session number and its share of the bus by value. A later connection
    // raises session_id_, and the old thread still holds the number it was started with.
    const uint64_t session = ++session_id_;
    WorkerThread receiver = spawn([this, bus, session] { receive_loop(bus, session); });
    std::lock_guard lock(threads_lock_);
    recv_thread_ = std::move(receiver);
    return true;
}

// Can be called without a connection: null buses and invalid threads are passed over. The session
// is ended first, then the bus is taken away from senders, then the threads are awaited, and only
// then is the adapter shut down.
void CanWorker::disconnect_bus() {
    stop_motion_heartbeat();
    running_ = false;
    ++session_id_;

    std::shared_ptr<CanBus> bus;
    {
        // Waits for a send in progress. After this block send_message finds no bus and returns, so
        // nothing is sent during the shutdown.
        std::lock_guard lock(send_lock_);
        bus = std::move(bus_);
        bus_.reset();
    }
    WorkerThread receiver, heartbeat;
    std::vector<WorkerThread> ended;
    {
        std::lock_guard lock(threads_lock_);
        receiver = std::move(recv_thread_);
        heartbeat = std::move(motion_heartbeat_thread_);
        recv_thread_ = {};
        motion_heartbeat_thread_ = {};
        // Moves the ended threads to the back, from where they are taken out. Those still running
        // remain in lingering_.
        auto split = std::stable_partition(lingering_.begin(), lingering_.end(),
                                           [](const WorkerThread& t) { return !t.has_ended(); });
        std::move(split, lingering_.end(), std::back_inserter(ended));
        lingering_.erase(split, lingering_.end());
    }
    // Wakes the heartbeat thread so that it sees the end of its session now and not after a full
    // period.
    motion_heartbeat_event_.set();
    join_or_keep(std::move(receiver));
    join_or_keep(std::move(heartbeat));
    for (auto& t : ended) join_or_keep(std::move(t));

    if (bus) {
        try {
            // Comes after the joins, so a receiver normally leaves recv on its own timeout. One
            // still blocked gets a BusError from the closed bus, and its own shared pointer keeps
            // the object alive until then.
            bus->shutdown();
        } catch (const std::exception& e) {
            // Closing a bus that already failed has nothing left to show the operator.
            qCWarning(lc_can) << "shutting the bus down failed:" << e.what();
        }
    }
}

CanMessage CanWorker::outgoing_frame(uint32_t arbitration_id, const Bytes& data, bool is_fd) const {
    CanMessage message;
    message.arbitration_id = arbitration_id;
    message.data = data;
    message.is_extended_id = true;
    message.is_fd = is_fd;
    message.bitrate_switch = use_brs_;
    return message;
}

void CanWorker::send_msg(uint32_t arbitration_id, const Bytes& data, bool is_fd) {
    if (!running_) return;
    send_message(outgoing_frame(arbitration_id, data, is_fd), std::nullopt);
}

// `heartbeat` is the generation of a heartbeat frame and is empty for an ordinary command. The
// outcome is collected under the lock and announced after it, because a directly connected slot
// may send again and would block on the same lock.
void CanWorker::send_message(const CanMessage& message, std::optional<uint64_t> heartbeat) {
    std::optional<QString> report;
    bool first_drop = false;
    {
        std::lock_guard lock(send_lock_);
        if (!bus_ || !running_) return;
        // Checked under the send lock: whoever stops the heartbeat and then sends is sure that
        // no heartbeat taken before goes out after its frame.
        if (heartbeat && *heartbeat != motion_heartbeat_generation_) return;
        if (plays_recording_) {
            // A replay sends nothing; the operator hears of it once per connection.
            if (replay_drop_reported_) return;
            replay_drop_reported_ = first_drop = true;
        } else {
            try {
                bus_->send(message, std::nullopt);
                send_error_streak_ = 0;
            } catch (const std::exception& e) {
                ++send_error_streak_;
                const double now = clock_();
                // Failures within the interval return without a message but still raise the
                // streak. If three failures stay silent, the report after them includes them in
                // its count. One successful send sets the streak back to 0.
                if (now - last_send_error_emit_ < SEND_ERROR_REPORT_INTERVAL) return;
                last_send_error_emit_ = now;
                report = qtext(ERR_SEND_FAILED) + QStringLiteral(": %1（连续%2次，保持连接重试）")
                                                      .arg(qtext(e.what()))
                                                      .arg(send_error_streak_);
            }
        }
    }
    if (first_drop) {
        emit replay_send_dropped(
            QStringLiteral("记录回放只读：本程序的命令、状态请求和心跳都不会发送。"));
        return;
    }
    if (report) {
        emit error_occurred(*report);
        return;
    }
    // Reached only after a successful send, so the monitor and the recording do not show frames
    // that failed or were dropped.
    log_msg(message, true);
}

void CanWorker::start_motion_heartbeat(uint32_t arbitration_id, const Bytes& data, double period) {
    {
        std::lock_guard lock(motion_heartbeat_lock_);
        // The frame is stored before a thread is started or woken, so that thread finds it on its
        // first pass. The new generation also outdates a copy the loop may already have taken.
        motion_heartbeat_frame_ =
            HeartbeatFrame{arbitration_id, data, true, ++motion_heartbeat_generation_};
        motion_heartbeat_period_ = std::max(MIN_HEARTBEAT_PERIOD, period);
    }
    bool started = false;
    if (running_) {
        WorkerThread ended;
        {
            std::lock_guard lock(threads_lock_);
            // A thread that has ended by itself still counts as valid, so it is replaced here and
            // joined below, outside the lock.
            if (!motion_heartbeat_thread_.valid() || motion_heartbeat_thread_.has_ended()) {
                ended = std::move(motion_heartbeat_thread_);
                // A new thread sends at once; a stale wake-up would make it send twice.
                motion_heartbeat_event_.clear();
                const uint64_t session = session_id_;
                motion_heartbeat_thread_ = spawn([this, session] { heartbeat_loop(session); });
                started = true;
            }
        }
        if (ended.valid()) ended.thread.join();
    }
    // A running thread is woken so that the new frame goes out now and not at the end of the
    // current period.
    if (!started) motion_heartbeat_event_.set();
}

void CanWorker::update_motion_heartbeat(uint32_t arbitration_id, const Bytes& data) {
    {
        std::lock_guard lock(motion_heartbeat_lock_);
        // Changes a heartbeat only while there is one. An update that arrives after a stop does
        // not start it again, and the period is left as it was.
        if (motion_heartbeat_frame_)
            motion_heartbeat_frame_ =
                HeartbeatFrame{arbitration_id, data, true, ++motion_heartbeat_generation_};
    }
    motion_heartbeat_event_.set();
}

void CanWorker::stop_motion_heartbeat() {
    {
        std::lock_guard lock(motion_heartbeat_lock_);
        // With the frame gone the loop idles; the thread itself stays until its session ends. If
        // the loop had just copied a frame of generation 7, the count is now 8 and send_message
        // discards the copy.
        motion_heartbeat_frame_.reset();
        ++motion_heartbeat_generation_;
    }
    motion_heartbeat_event_.set();
}

double CanWorker::motion_heartbeat_period() const {
    std::lock_guard lock(motion_heartbeat_lock_);
    return motion_heartbeat_period_;
}

void CanWorker::heartbeat_loop(uint64_t session) {
    while (session_current(session)) {
        std::optional<HeartbeatFrame> frame;
        double period;
        {
            // Held only for the copy, so a slow send does not block those who start, update or
            // stop the heartbeat.
            std::lock_guard lock(motion_heartbeat_lock_);
            frame = motion_heartbeat_frame_;
            period = motion_heartbeat_period_;
        }
        if (!frame) {
            motion_heartbeat_event_.wait_for(IDLE_HEARTBEAT_POLL_SECONDS);
            motion_heartbeat_event_.clear();
            continue;
        }
        send_message(outgoing_frame(frame->arbitration_id, frame->data, frame->is_fd),
                     frame->generation);
        // The wait starts after the send, so the spacing is the period plus the time the send
        // took. A wake-up ends it early.
        motion_heartbeat_event_.wait_for(period);
        // The loop reads the frame again after this. Callers store their change before they set
        // the event, so a wake-up cleared here does not lose the change.
        motion_heartbeat_event_.clear();
    }
}

void CanWorker::receive_loop(std::shared_ptr<CanBus> bus, uint64_t session) {
    const bool replay = bus->plays_recording();
    try {
        while (session_current(session)) {
            // No frame within the poll time is normal and just leads to another look at the
            // session.
            if (auto message = bus->recv(RECEIVE_POLL_SECONDS)) handle_received(*message, replay);
        }
    } catch (const ReplayFinished& e) {
        // The end of a recording has its own handler ahead of the general one, so it is announced
        // as an end and not as a receive error.
        if (session_current(session)) emit replay_finished(qtext(e.what()));
    } catch (const std::exception& e) {
        // Shutting the bus down makes a waiting recv throw. Once the session is over that is
        // expected, so it stays silent.
        if (session_current(session))
            emit error_occurred(QStringLiteral("CAN 接收异常: ") + qtext(e.what()));
    }
}

void CanWorker::handle_received(const CanMessage& message, bool replay) {
    if (message.is_error_frame && logging_enabled_) ++error_count_;
    if (message.is_error_frame) return;
    // A replayed frame keeps the wall-clock time it was recorded at. Live frames are stamped on
    // arrival, because an adapter's timestamps need not be a time of day.
    const std::optional<double> recorded_time =
        replay ? std::optional<double>(message.timestamp) : std::nullopt;
    if (!message.is_rx) {
        // A recorded transmission is shown and recorded as one; an echo of our own is not.
        if (replay) log_msg(message, true, recorded_time);
        // send_message has already logged an own transmission; logging its echo as well would
        // count it twice.
        return;
    }
    log_msg(message, false, recorded_time);

    const auto frame =
        decode_commander_frame(message.arbitration_id, message.is_extended_id, message.data);
    // Foreign frames end here, but they have been logged above, so the monitor still shows them.
    if (!frame) return;
    const int function = frame->function;
    const ByteView payload = frame->payload;

    // Identity and node-assignment replies are taken from every node.
    if (function == CAN_FUNC_ENUMERATE || function == CAN_FUNC_READ_VERSION) {
        if (auto device = unpack_device_info(payload)) emit device_discovered(*device);
        // A version reply goes on, so that one from the selected node also reaches
        // command_received at the end.
        if (function == CAN_FUNC_ENUMERATE) return;
    }
    // The answers of a recording were given to the commands of the recorded session: only what
    // the drive reports of itself (identity, status, parameter values) is taken from them.
    if (replay && function != CAN_FUNC_READ_VERSION && function != CAN_FUNC_STATUS &&
        !is_motion_function(function) && function != CAN_FUNC_READ_PARAM)
        return;
    // Stands before the node filter because the reply may come from another node than the selected
    // one. An unreadable result is passed on as 255.
    if (function == CAN_FUNC_ASSIGN_UID) {
        emit node_id_changed(frame->node, unpack_result_reply(payload).value_or(255));
        return;
    }
    if (frame->node != node_id_) return;

    if (function == CAN_FUNC_STATUS) {
        if (auto record = decode_status_reply(payload)) {
            // Stamped with the worker's own clock, in a replay too, so the age of a record is
            // measured from its arrival here.
            record->received_monotonic = clock_();
            emit pdo_received(*record);
        }
        return;
    }
    // The size test also protects payload[0]. A shorter payload falls through to the general reply
    // at the end.
    if (function == CAN_FUNC_BCT_SNAPSHOT && payload.size() >= 26) {
        emit command_received(function, payload[0], to_qbytes(payload));
        return;
    }
    // The size test must stay in front, because the unpacked value is used without a check of its
    // own. A live reply counts twice, as a status record and as the answer to a command; a
    // replayed one only as status.
    if (is_motion_function(function) && payload.size() >= MOTION_RESPONSE_MIN_PAYLOAD) {
        StatusRecord record = *unpack_motion_response(payload);
        record.received_monotonic = clock_();
        emit pdo_received(record);
        if (!replay) emit command_received(function, payload[0], to_qbytes(payload));
        return;
    }
    if (function == CAN_FUNC_READ_PARAM && payload.size() >= PARAM_READ_REPLY_MIN_PAYLOAD) {
        const ParamReply reply = *unpack_param_reply(payload);
        emit param_received(reply.number, reply.value, reply.attribute);
        return;
    }
    // What no branch above has taken is reported with the result code from its last byte.
    emit command_received(function, last_byte_result(payload), to_qbytes(payload));
}

// Runs on the receiving thread and on those that send, so what they share is locked, atomic or
// kept per thread. Formatting is done without a lock.
void CanWorker::log_msg(const CanMessage& message, bool transmitted,
                        std::optional<double> recorded_time) {
    bool recording;
    {
        std::lock_guard lock(frame_log_lock_);
        recording = frame_log_file_ != nullptr;
    }
    const bool display = logging_enabled_;
    // Saves the formatting when nobody wants the text.
    if (!display && !recording) return;
    if (display) {
        ++(transmitted ? tx_count_ : rx_count_);
        const FrameBits bits = frame_bits(message.data.size(), message.is_extended_id,
                                          message.is_fd, message.bitrate_switch);
        nominal_bits_ += uint64_t(bits.nominal);
        data_bits_ += uint64_t(bits.data);
    }

    const LocalStamp stamp = recorded_time ? local_stamp_at(*recorded_time) : local_stamp_now();
    const std::string identifier = format_can_id(message.arbitration_id);
    const std::string hex = format_hex(message.data);
    const std::string meaning =
        frame_meaning(message.arbitration_id, message.data, message.bitrate_switch);
    const char* direction = transmitted ? "TX" : "RX";

    std::optional<QString> failure;
    std::unique_ptr<BufferedFile> detached;
    if (recording) {
        std::string row;
        row.reserve(64 + hex.size() + meaning.size());
        append_csv_row(row, {stamp.date_time, direction, identifier,
                             std::to_string(message.data.size()), hex, meaning});
        std::lock_guard lock(frame_log_lock_);
        // Tested again because the recording may have been stopped while the row was being
        // formatted.
        if (frame_log_file_) {
            bool ok = frame_log_file_->write(row);
            if (ok) {
                ++frame_log_count_;
                const double now = clock_();
                // Flushes after a number of rows or after some time, whichever comes first. The
                // time is looked at only when a row is written, so on a quiet bus the last rows
                // wait for the next frame or for the stop.
                if (frame_log_count_ % FRAME_LOG_FLUSH_ROWS == 0 ||
                    now - frame_log_last_flush_ >= FRAME_LOG_FLUSH_SECONDS) {
                    ok = frame_log_file_->flush();
                    frame_log_last_flush_ = now;
                    if (ok) frame_log_flushed_count_ = frame_log_count_;
                }
            }
            if (!ok) {
                // Rows that never reached the disk are not counted as recorded.
                frame_log_count_ = frame_log_flushed_count_;
                failure = qtext(ERR_FRAME_LOG_WRITE) + QStringLiteral(": ") +
                          qtext(frame_log_file_->error());
                // Taking the file away ends the recording, so later frames do not repeat the
                // error. Path and count stay for stop_frame_recording to return.
                detached = std::move(frame_log_file_);
            }
        }
    }
    detached.reset();  // closed outside the lock
    if (failure) emit error_occurred(*failure);

    if (display) {
        thread_local LastText times;
        thread_local SharedTexts identifiers, meanings;
        static const QString rx = QStringLiteral("RX"), tx = QStringLiteral("TX");
        queue_display_row({times(stamp.time_of_day), transmitted ? tx : rx, identifiers(identifier),
                           int(message.data.size()), qtext(hex), meanings(meaning)});
    }
}

void CanWorker::queue_display_row(FrameRow row) {
    std::lock_guard lock(display_lock_);
    display_rows_.push_back(std::move(row));
    // Each call adds one row, so removing the oldest one is enough to keep the limit. The loss is
    // counted and delivered with the next batch.
    if (display_rows_.size() > size_t(DISPLAY_QUEUE_LIMIT)) {
        display_rows_.pop_front();
        ++display_dropped_;
    }
}

void CanWorker::deliver_display_rows() {
    std::deque<FrameRow> rows;
    FrameRowBatch batch;
    {
        std::lock_guard lock(display_lock_);
        // Swapping takes the whole queue in one short step, so threads that log frames hardly
        // wait. Rows are moved and the signal is sent after the lock is released.
        rows.swap(display_rows_);
        batch.dropped = std::exchange(display_dropped_, 0);
    }
    if (rows.empty() && batch.dropped == 0) return;
    batch.rows.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    emit log_received(batch);
}

BusCounts CanWorker::bus_counts() const {
    // The counters are read one after another while frames may arrive, so a reading can include a
    // frame in one total and not yet in the next.
    return {rx_count_, tx_count_, error_count_, nominal_bits_, data_bits_};
}

QString CanWorker::start_frame_recording(const QString& path) {
    // Ends a running recording before anything can fail, so an error below leaves no recording
    // active.
    stop_frame_recording();
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw FileError(QStringLiteral("无法创建目录: %1").arg(info.absolutePath()).toStdString());
    auto file = BufferedFile::create(QFile::encodeName(path).toStdString());
    const std::string header = frame_csv_header();
    // The header is written and flushed before the file is handed to log_msg. An unwritable path
    // thus throws here and not with the first frame.
    if (!file->write(header) || !file->flush())
        throw FileError(file->error() + ": " + path.toStdString());

    std::lock_guard lock(frame_log_lock_);
    frame_log_file_ = std::move(file);
    frame_log_path_ = path;
    // Counts frames only; the header is not included.
    frame_log_count_ = 0;
    frame_log_flushed_count_ = 0;
    frame_log_last_flush_ = clock_();
    return path;
}

FrameRecordingResult CanWorker::stop_frame_recording() {
    FrameRecordingResult result;
    std::unique_ptr<BufferedFile> file;
    int flushed = 0;
    {
        std::lock_guard lock(frame_log_lock_);
        // From here on log_msg finds no file. After a write error the file is already gone, but
        // path and count still describe what was saved.
        file = std::move(frame_log_file_);
        result.path = frame_log_path_;
        result.count = frame_log_count_;
        flushed = frame_log_flushed_count_;
        frame_log_path_.reset();
        frame_log_count_ = 0;
        frame_log_flushed_count_ = 0;
    }
    // Flushed and closed outside the lock. A failed flush cuts the file back to the last good
    // one, so only those rows are counted.
    if (file && !file->flush()) {
        result.count = flushed;
        result.last_flush_error = qtext(file->error());
    }
    file.reset();
    return result;
}

int CanWorker::frame_log_count() const {
    std::lock_guard lock(frame_log_lock_);
    // Includes rows that are written but not yet flushed, so the number can fall after a write
    // error.
    return frame_log_count_;
}
