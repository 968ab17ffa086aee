#include "diagnostics/worker_link.h"

#include "protocol/commander.h"

WorkerLink::WorkerLink(CanWorker::BusOpener opener, QObject* parent)
    : QObject(parent), worker_(new CanWorker(this, std::move(opener))) {}

WorkerLink::~WorkerLink() {
    worker_->disconnect_bus();
}

bool WorkerLink::open(const QString& interface, const QString& channel, int data_bitrate,
                      int node) {
    return worker_->connect_bus(interface, channel, 1000000, data_bitrate, node);
}

void WorkerLink::close() {
    worker_->disconnect_bus();
}

void WorkerLink::send_commander(int function, const Bytes& payload) {
    if (!connected()) return;
    worker_->send_msg(commander_id(function, worker_->node_id()), pack_commander(payload));
}

void WorkerLink::record_event(const QString& message, EventLevel level) {
    emit event_recorded(message, level);
}
