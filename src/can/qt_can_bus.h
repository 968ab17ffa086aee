// A library back end: a Qt SerialBus plugin device, run on the CAN I/O thread, behind the
// blocking bus contract.
#pragma once

#include <QString>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "can/can_bus.h"

class QCanBusDevice;
class QObject;

class QtCanBus : public CanBus {
  public:
    // Opens `plugin` (a Qt CAN plugin name) on `channel` with CAN-FD on. Throws BusError.
    QtCanBus(const QString& plugin, const QString& channel, int bitrate, int data_bitrate);
    ~QtCanBus() override;

    void send(const CanMessage& message, std::optional<double> timeout = std::nullopt) override;
    std::optional<CanMessage> recv(double timeout) override;
    void shutdown() override;

  private:
    void open_on_io_thread(const QString& plugin, const QString& channel, int bitrate,
                           int data_bitrate);
    void take_frames();
    void fail(const QString& text);

    QObject* io_context_ = nullptr;    // lives on the I/O thread
    QCanBusDevice* device_ = nullptr;  // lives on the I/O thread

    std::mutex io_call_mutex_;  // serialises calls onto the I/O thread with its teardown
    std::mutex mutex_;          // guards the fields below
    std::condition_variable ready_;
    std::deque<CanMessage> received_;
    bool connected_ = false;
    bool closed_ = false;
    QString failure_;
};
