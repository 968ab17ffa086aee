// What a diagnostic run needs of the program around it: the bus to the drive it examines and
// the event journal. The window provides it, and so does the command line over its own worker.
#pragma once

#include <QByteArray>
#include <QString>

#include "protocol/bytes.h"
#include "recording/event_journal.h"

class DriveLink {
  public:
    virtual ~DriveLink() = default;
    virtual bool connected() const = 0;
    // Sends to the drive under examination; does nothing while disconnected.
    virtual void send_commander(int function, const Bytes& payload = {}) = 0;
    virtual void record_event(const QString& message, EventLevel level = EventLevel::Info) = 0;
    // The node the journal names (the worker's node).
    virtual int worker_node() const = 0;
};

// A received payload as the protocol codecs read it.
inline ByteView byte_view(const QByteArray& bytes) {
    return ByteView(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
}
