// The USB CAN-FD adapter ("canable2 / gs_usb FD") behind the blocking bus contract, and the two
// adapter scans of the connection bar.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "can/can_bus.h"
#include "can/gs_usb.h"

struct CandleDeviceRecord {
    int index = 0;
    uint16_t vid = 0, pid = 0;
    QString product;  // "gs_usb" when the device names none
    QString serial;
    int channels = 1;
    QString note;  // why the details are unknown (the device is held elsewhere); empty if free
};

struct GsUsbDeviceRecord {
    int index = 0;
    uint16_t vid = 0, pid = 0;
    int bus = 0, address = 0;
};

// Lists attached adapters, held ones included, without claiming any; the real one reaches USB
// through libusb.
using CandleDeviceLister = std::function<std::vector<gs_usb::DeviceEntry>()>;
std::vector<gs_usb::DeviceEntry> list_libusb_candle_devices();

// Throws BusError("canable2扫描失败: …") / ("gs_usb扫描失败: …").
std::vector<CandleDeviceRecord> scan_candle_devices(
    const CandleDeviceLister& lister = list_libusb_candle_devices);
std::vector<GsUsbDeviceRecord> scan_gs_usb_devices();

class CandleApiBus : public CanBus {
  public:
    static constexpr double DEFAULT_SEND_TIMEOUT = 0.05;
    static constexpr double DEFAULT_RECV_TIMEOUT = 0.1;

    // `channel_name` is "selector:index", the selector a serial number or a list position.
    CandleApiBus(const QString& channel_name, int bitrate, int data_bitrate,
                 const CandleDeviceLister& lister = list_libusb_candle_devices);
    ~CandleApiBus() override;

    void send(const CanMessage& message, std::optional<double> timeout = std::nullopt) override;
    std::optional<CanMessage> recv(double timeout) override;
    void shutdown() override;

  private:
    std::mutex lifecycle_mutex_;
    std::shared_ptr<gs_usb::Adapter> adapter_;
    int channel_ = 0;
};
