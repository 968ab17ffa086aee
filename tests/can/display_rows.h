// The display rows a worker hands to the window. A window hands them over on its refresh; a
// test without one calls `deliver()`.
#pragma once

#include <QObject>
#include <QTime>
#include <functional>
#include <vector>

#include "can/can_worker.h"

class DisplayRows {
  public:
    using Each = std::function<void(const FrameRow&)>;
    // `each` sees every row as it arrives.
    explicit DisplayRows(CanWorker& worker, Each each = {}) : worker_(worker) {
        // Only rows logged from now on: those still queued go to the listeners there are.
        worker_.deliver_display_rows();
        connection_ = QObject::connect(&worker, &CanWorker::log_received, &worker,
                                       [this, each = std::move(each)](const FrameRowBatch& batch) {
                                           ++batches;
                                           dropped += batch.dropped;
                                           for (const FrameRow& row : batch.rows) {
                                               rows.push_back(row);
                                               if (each) each(row);
                                           }
                                       });
    }
    ~DisplayRows() { QObject::disconnect(connection_); }
    DisplayRows(const DisplayRows&) = delete;
    DisplayRows& operator=(const DisplayRows&) = delete;

    int count() const { return int(rows.size()); }
    // The rows seen so far, those the worker had queued included.
    int deliver() {
        worker_.deliver_display_rows();
        return count();
    }

    std::vector<FrameRow> rows;
    int batches = 0;
    quint64 dropped = 0;

  private:
    CanWorker& worker_;
    QMetaObject::Connection connection_;
};

// A row's time of day in milliseconds: when the worker logged the frame, however late the
// window took it.
inline qint64 logged_ms(const FrameRow& row) {
    return QTime::fromString(row.time, QStringLiteral("HH:mm:ss.zzz")).msecsSinceStartOfDay();
}

// Milliseconds from the time of day `start_ms` to the time of day `ms`, across midnight too.
inline qint64 ms_since(qint64 start_ms, qint64 ms) {
    constexpr qint64 DAY = 24 * 3600 * 1000;
    return ((ms - start_ms) % DAY + DAY) % DAY;
}
