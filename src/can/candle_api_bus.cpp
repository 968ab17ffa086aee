/*
 * Scans for adapters and drives one channel of a chosen adapter as a blocking bus. The constructor
 * resolves the channel text to a device, opens it, sets both bit timings and only then starts the
 * channel. Sending and receiving each take their own reference to the shared adapter under the
 * lifecycle lock, then work without the lock. Shutdown takes the adapter away under that lock, so
 * later calls throw BusError.
 */
#include "can/candle_api_bus.h"

#include "can/can_logging.h"
#include "protocol/commander.h"

namespace {

// `a` is a reference so that the member is read under the lock; the returned copy keeps the
// adapter alive if shutdown() runs during the caller's transfer.
std::shared_ptr<gs_usb::Adapter> current(std::mutex& m, const std::shared_ptr<gs_usb::Adapter>& a) {
    std::lock_guard lock(m);
    return a;
}

}  // namespace

std::vector<CandleDeviceRecord> scan_candle_devices(const CandleDeviceLister& lister) {
    try {
        std::vector<CandleDeviceRecord> records;
        int index = 0;
        for (const auto& d : lister())
            records.push_back(
                {index++, d.vid, d.pid,
                 d.product.empty() ? QStringLiteral("gs_usb") : QString::fromStdString(d.product),
                 QString::fromStdString(d.serial), d.channels, QString::fromStdString(d.note)});
        return records;
    } catch (const std::exception& e) {
        throw BusError(std::string("canable2扫描失败: ") + e.what());
    }
}

CandleApiBus::CandleApiBus(const QString& channel_name, int bitrate, int data_bitrate,
                           const CandleDeviceLister& lister) {
    const qsizetype colon = channel_name.indexOf(QLatin1Char(':'));
    // Split at the first colon: "1234:0" gives selector "1234" and channel 0, a bare "1234" also
    // means channel 0, and "1234:" is refused because its number is empty.
    const QString selector = colon < 0 ? channel_name : channel_name.left(colon);
    const QString index_text = colon < 0 ? QStringLiteral("0") : channel_name.mid(colon + 1);
    bool ok = false;
    const int index = index_text.trimmed().toInt(&ok);
    if (!ok) throw BusError("CANable2通道格式应为“序列号:通道号”，例如 1234:0。");

    // `chosen` points into this list, so the list must outlive the open() call below.
    const auto devices = lister();
    const gs_usb::DeviceEntry* chosen = nullptr;
    for (const auto& d : devices)
        if (QString::fromStdString(d.serial) == selector) {
            chosen = &d;
            break;
        }
    // Serial numbers win over positions: "1" picks a device with serial "1" before the second in
    // the list.
    if (!chosen)
        for (size_t i = 0; i < devices.size(); ++i)
            if (QString::number(i) == selector) {
                chosen = &devices[i];
                break;
            }
    if (!chosen) throw BusError("未找到所选CANable2；请重新扫描设备。");
    if (index < 0 || index >= chosen->channels)
        throw BusError("CANable2不存在通道 " + std::to_string(index) + "。");

    try {
        adapter_ = std::make_shared<gs_usb::Adapter>(chosen->open());
        channel_ = index;
        const gs_usb::ChannelTiming timing = adapter_->timing(index);
        struct Phase {
            const char* name;
            int rate;
            double target;
            const BitTimingLimits& limits;
            bool data;
        };
        // 500000/2000000 takes the 5M sample point; equal rates take the 1M one.
        const double data_target =
            data_bitrate > bitrate ? CAN_DATA_SAMPLE_POINT_5M : CAN_DATA_SAMPLE_POINT_1M;
        for (const Phase& phase :
             {Phase{"仲裁", bitrate, CAN_NOMINAL_SAMPLE_POINT, timing.nominal, false},
              Phase{"数据", data_bitrate, data_target, timing.data, true}}) {
            const auto t = search_bit_timing(timing.clock_hz, uint32_t(phase.rate), phase.target,
                                             phase.limits);
            if (!t) throw BusError(bit_timing_refusal(phase.name, uint32_t(phase.rate)));
            adapter_->set_timing(index, phase.data, *t);
        }
        adapter_->start(index, true);
    } catch (...) {
        // The destructor does not run when a constructor throws, so a half-configured channel is
        // reset here; if open() failed, there is no adapter and this does nothing.
        shutdown();
        throw;
    }
}

CandleApiBus::~CandleApiBus() {
    shutdown();
}

void CandleApiBus::send(const CanMessage& message, std::optional<double> timeout) {
    if (message.data.size() > 64) throw BusError("CAN-FD数据不能超过64字节。");
    auto adapter = current(lifecycle_mutex_, adapter_);
    if (!adapter) throw BusError("CANable2已关闭");
    adapter->send(channel_, message, timeout.value_or(DEFAULT_SEND_TIMEOUT));
}

std::optional<CanMessage> CandleApiBus::recv(double timeout) {
    auto adapter = current(lifecycle_mutex_, adapter_);
    if (!adapter) throw BusError("CANable2已关闭");
    // A negative timeout counts as zero.
    if (!adapter->wait(std::max(0.0, timeout))) return std::nullopt;
    return adapter->take(channel_);
}

void CandleApiBus::shutdown() {
    std::shared_ptr<gs_usb::Adapter> adapter;
    {
        std::lock_guard lock(lifecycle_mutex_);
        // Emptying the member under the lock makes a repeated shutdown return early, and the reset
        // then runs without blocking other callers on the lock.
        adapter = std::move(adapter_);
        adapter_.reset();
    }
    if (!adapter) return;
    try {
        adapter->reset(channel_);
    } catch (const std::exception& e) {
        // Closing goes on; a reset that fails leaves nothing to undo.
        qCWarning(lc_can) << "resetting the adapter channel on close failed:" << e.what();
    }
}
