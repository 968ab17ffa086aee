// QCanBusDevice is event-driven and may only be touched on the thread it lives on; every call
// below is marshalled onto the I/O thread and received frames come back through a queue.
//
// All library devices share one I/O thread that lives as long as the application: some
// plugins keep process-wide objects on the thread that first used them (the virtual bus runs
// its server there), so that thread must outlive every single bus.
#include "can/qt_can_bus.h"

#include <QCanBus>
#include <QCanBusDevice>
#include <QCanBusFrame>
#include <QCoreApplication>
#include <QThread>
#include <QVariant>
#include <chrono>

#include "protocol/commander.h"

namespace {

// Limit for the constructor's wait. connectDevice may return before the device reports
// ConnectedState, so success is only known once the state handler has run.
constexpr auto OPEN_TIMEOUT = std::chrono::seconds(5);

// Copies the frame into the library-neutral form field by field. The stamp is joined from two
// parts, so 12 seconds and 500000 microseconds become 12.5.
CanMessage from_qt(const QCanBusFrame& frame) {
    CanMessage m;
    m.arbitration_id = frame.frameId();
    const QByteArray payload = frame.payload();
    m.data.assign(payload.begin(), payload.end());
    m.is_extended_id = frame.hasExtendedFrameFormat();
    m.is_fd = frame.hasFlexibleDataRateFormat();
    m.bitrate_switch = frame.hasBitrateSwitch();
    m.error_state_indicator = frame.hasErrorStateIndicator();
    m.is_remote_frame = frame.frameType() == QCanBusFrame::RemoteRequestFrame;
    m.is_error_frame = frame.frameType() == QCanBusFrame::ErrorFrame;
    // A local echo is a frame this side sent and got back from the driver, so it must not count as
    // received.
    m.is_rx = !frame.hasLocalEcho();
    const auto stamp = frame.timeStamp();
    m.timestamp = double(stamp.seconds()) + double(stamp.microSeconds()) / 1e6;
    return m;
}

// The static local is initialised once even when several threads open their first bus together.
// Buses have to be shut down before the application object is destroyed: the post routine ends the
// event loop then, and a blocking call onto the thread would get no answer.
QThread* can_io_thread() {
    static QThread* thread = [] {
        auto* t = new QThread;
        t->setObjectName(QStringLiteral("can-io"));
        t->start();
        // Runs after the static is set, so calling can_io_thread() here gives the finished thread.
        // The wait lets it end before the process goes on tearing down.
        qAddPostRoutine([] {
            can_io_thread()->quit();
            can_io_thread()->wait();
        });
        return t;
    }();
    return thread;
}

}  // namespace

// Must not run on the I/O thread itself, since a blocking queued call to one's own thread
// deadlocks. The context object has no parent because Qt refuses to move a child to another
// thread. The lambda may capture by reference, as this thread stands still until it has returned.
QtCanBus::QtCanBus(const QString& plugin, const QString& channel, int bitrate, int data_bitrate) {
    io_context_ = new QObject;
    io_context_->moveToThread(can_io_thread());
    QMetaObject::invokeMethod(
        io_context_, [&] { open_on_io_thread(plugin, channel, bitrate, data_bitrate); },
        Qt::BlockingQueuedConnection);

    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a result that arrived during the blocking open
    // is not missed. False here means that neither a connection nor a failure came in time.
    const bool settled =
        ready_.wait_for(lock, OPEN_TIMEOUT, [this] { return connected_ || !failure_.isEmpty(); });
    QString failure = failure_;
    if (!settled)
        failure = QStringLiteral("打开CAN设备超时 (open device): %1 %2").arg(plugin, channel);
    const bool connected = connected_;
    lock.unlock();
    // A throwing constructor gets no destructor call, so the context and device are released by
    // hand. The lock has to be gone by now because shutdown takes mutex_ itself.
    if (!connected || !failure.isEmpty()) {
        shutdown();
        throw BusError(failure.toStdString());
    }
}

QtCanBus::~QtCanBus() {
    shutdown();
}

// Reports trouble through fail() instead of throwing, because an exception must not leave a call
// run by the I/O thread's event loop. The constructor turns the recorded text into a BusError.
void QtCanBus::open_on_io_thread(const QString& plugin, const QString& channel, int bitrate,
                                 int data_bitrate) {
    QString error;
    device_ = QCanBus::instance()->createDevice(plugin, channel, &error);
    if (!device_) {
        fail(
            QStringLiteral("无法打开CAN设备 (open device): %1 %2: %3").arg(plugin, channel, error));
        return;
    }
    // Makes the context the owner, so deleting it in shutdown takes the device with it.
    device_->setParent(io_context_);
    device_->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    device_->setConfigurationParameter(QCanBusDevice::BitRateKey, bitrate);
    device_->setConfigurationParameter(QCanBusDevice::DataBitRateKey, data_bitrate);

    // The handlers are connected before connectDevice so that a state or error reported during
    // that call is not lost. With io_context_ as receiver they run on the I/O thread and are
    // disconnected when it is deleted.
    QObject::connect(device_, &QCanBusDevice::framesReceived, io_context_,
                     [this] { take_frames(); });
    QObject::connect(device_, &QCanBusDevice::stateChanged, io_context_,
                     [this](QCanBusDevice::CanBusDeviceState state) {
                         std::lock_guard lock(mutex_);
                         if (state == QCanBusDevice::ConnectedState) connected_ = true;
                         // Losing the connection is a failure only after it once stood and while
                         // nobody is closing the bus. An earlier failure text is kept.
                         if (state == QCanBusDevice::UnconnectedState && connected_ && !closed_ &&
                             failure_.isEmpty())
                             failure_ = QStringLiteral("CAN设备连接已断开");
                         ready_.notify_all();
                     });
    QObject::connect(device_, &QCanBusDevice::errorOccurred, io_context_,
                     [this](QCanBusDevice::CanBusError kind) {
                         // Configuration keys a plugin does not know are not fatal; a broken
                         // connection is.
                         if (kind == QCanBusDevice::ConnectionError)
                             fail(QStringLiteral("CAN设备错误: %1").arg(device_->errorString()));
                     });
    // Covers a plugin that refuses at once. If errorOccurred has already recorded a reason, that
    // one stays.
    if (!device_->connectDevice() && failure_.isEmpty())
        fail(QStringLiteral("无法打开CAN设备 (open device): %1").arg(device_->errorString()));
}

// The first failure wins, since later ones are often its consequences. Takes mutex_, which is not
// recursive, so callers must not hold it.
void QtCanBus::fail(const QString& text) {
    std::lock_guard lock(mutex_);
    if (failure_.isEmpty()) failure_ = text;
    ready_.notify_all();
}

void QtCanBus::take_frames() {
    // One signal can stand for several frames, so the device queue is drained completely before
    // waiting readers are woken.
    std::lock_guard lock(mutex_);
    while (device_->framesAvailable() > 0) received_.push_back(from_qt(device_->readFrame()));
    ready_.notify_all();
}

// Blocks until the device has accepted or refused the frame. Acceptance means queued for writing,
// not yet seen on the bus.
void QtCanBus::send(const CanMessage& message, std::optional<double> /*timeout: queued write*/) {
    Bytes data = message.data;
    // CAN-FD has gaps between its payload lengths, so the data is filled with zeros up to a length
    // it can carry. The caller's message stays unchanged because the padding is done on a copy.
    if (message.is_fd) {
        const auto padded = fd_padded_length(data.size());
        if (!padded) throw BusError("CAN-FD数据不能超过64字节。");
        data.resize(*padded, 0);
    }
    QCanBusFrame frame(
        message.arbitration_id,
        QByteArray(reinterpret_cast<const char*>(data.data()), qsizetype(data.size())));
    frame.setExtendedFrameFormat(message.is_extended_id);
    frame.setFlexibleDataRateFormat(message.is_fd);
    // Rate switching and the error state flag exist only in CAN-FD frames, so both are dropped for
    // a classic one.
    frame.setBitrateSwitch(message.is_fd && message.bitrate_switch);
    frame.setErrorStateIndicator(message.is_fd && message.error_state_indicator);
    if (message.is_remote_frame) frame.setFrameType(QCanBusFrame::RemoteRequestFrame);

    {
        // This lock is released before the blocking call below. Handlers on the I/O thread take
        // mutex_ too, and holding it here would leave both threads waiting for each other.
        std::lock_guard lock(mutex_);
        if (closed_) throw BusError("CAN总线已关闭");
        if (!failure_.isEmpty()) throw BusError(failure_.toStdString());
    }
    QString error;
    // Held across the call so that shutdown cannot delete the context meanwhile. The pointer is
    // checked again because shutdown may have finished since closed_ was read.
    std::lock_guard io_lock(io_call_mutex_);
    if (!io_context_) throw BusError("CAN总线已关闭");
    QMetaObject::invokeMethod(
        io_context_,
        [&] {
            if (!device_->writeFrame(frame)) error = device_->errorString();
        },
        Qt::BlockingQueuedConnection);
    // A null string means that writeFrame succeeded, as the lambda assigns error only on refusal.
    if (!error.isNull()) throw BusError(QStringLiteral("CAN发送失败: %1").arg(error).toStdString());
}

// Waits for a frame, a close or a failure, whichever comes first. A zero or negative timeout just
// looks at the queue.
std::optional<CanMessage> QtCanBus::recv(double timeout) {
    std::unique_lock lock(mutex_);
    const auto wait = std::chrono::duration<double>(timeout > 0 ? timeout : 0.0);
    ready_.wait_for(lock, wait,
                    [this] { return !received_.empty() || closed_ || !failure_.isEmpty(); });
    // Queued frames are handed out before a close or failure is reported, so what arrived earlier
    // is still delivered.
    if (!received_.empty()) {
        CanMessage m = std::move(received_.front());
        received_.pop_front();
        return m;
    }
    if (closed_) throw BusError("CAN总线已关闭");
    if (!failure_.isEmpty()) throw BusError(failure_.toStdString());
    return std::nullopt;
}

void QtCanBus::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // Set before disconnecting, so that the resulting UnconnectedState is not recorded as a
        // lost connection. It also makes repeated calls return early and wakes a waiting recv.
        closed_ = true;
        ready_.notify_all();
    }
    std::lock_guard io_lock(io_call_mutex_);
    if (io_context_) {
        QMetaObject::invokeMethod(
            io_context_,
            [this] {
                // The device is null when creating it failed. Disconnecting and deleting happen
                // here because both objects belong to this thread; the cleared context pointer is
                // what a late send checks.
                if (device_) device_->disconnectDevice();
                delete io_context_;  // also deletes the device, its child
                io_context_ = nullptr;
                device_ = nullptr;
            },
            Qt::BlockingQueuedConnection);
    }
}
