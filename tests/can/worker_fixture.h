// A CanWorker connected to a ScriptedBus, with a clock the test moves by hand.
#pragma once

#include <QSignalSpy>
#include <atomic>
#include <memory>

#include "can/can_worker.h"
#include "scripted_bus.h"

// Gives a CanWorker a bus factory that notes the requested settings and hands out the one
// ScriptedBus, and a clock that reads `now`. Members are built in the order declared and destroyed
// in reverse, so `worker` must stay last: its lambdas use the fields above it through `this`.
struct WorkerFixture {
    std::shared_ptr<ScriptedBus> bus = std::make_shared<ScriptedBus>();
    std::atomic<double> now{1000.0};
    QString opened_interface, opened_channel;
    int opened_bitrate = 0, opened_data_bitrate = 0;
    CanWorker worker{
        nullptr,
        [this](const QString& interface, const QString& channel, int bitrate, int data_bitrate) {
            opened_interface = interface;
            opened_channel = channel;
            opened_bitrate = bitrate;
            opened_data_bitrate = data_bitrate;
            return std::static_pointer_cast<CanBus>(bus);
        },
        [this] { return now.load(); }};

    bool connect(int node = 1, int data_bitrate = 5000000) {
        return worker.connect_bus("virtualcan", "can0", 1000000, data_bitrate, node);
    }
    void advance(double seconds) { now = now.load() + seconds; }
};
