// A DriveLink over a CanWorker of its own: the command line and the tests talk to one drive
// with the same worker the window uses, its replies arriving as queued signals.
#pragma once

#include <QObject>

#include "can/can_worker.h"
#include "diagnostics/drive_link.h"

class WorkerLink : public QObject, public DriveLink {
    Q_OBJECT
  public:
    explicit WorkerLink(CanWorker::BusOpener opener, QObject* parent = nullptr);
    ~WorkerLink() override;

    bool open(const QString& interface, const QString& channel, int data_bitrate, int node);
    void close();
    CanWorker& worker() { return *worker_; }

    bool connected() const override { return worker_->is_running(); }
    void send_commander(int function, const Bytes& payload = {}) override;
    // Emitted as `event_recorded`: the command line prints what it wants of them.
    void record_event(const QString& message, EventLevel level = EventLevel::Info) override;
    int worker_node() const override { return worker_->node_id(); }

  signals:
    void event_recorded(const QString& message, EventLevel level);

  private:
    CanWorker* worker_;
};
