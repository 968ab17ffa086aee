// Download of the drive's frozen high-speed trace, one sample per request, into a CSV and a
// short text summary. Status polling is paused while it runs so that the drive answers only
// the trace requests; a missing answer is retried, stale or repeated samples are tolerated.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "protocol/trace_payloads.h"

class DriveLink;
class QTimer;

// A polling timer the download stops and later restarts at the interval it had.
struct PausedPoll {
    QTimer* timer = nullptr;
    // Checked at resume, besides a connected bus (a running recording, say).
    std::function<bool()> may_resume;
};

struct DiagTraceContext {
    std::vector<PausedPoll> polls;
    // The folder the files go into (made with its parents).
    std::function<QString()> folder;
};

// What a finished download leaves behind.
struct DiagTraceResult {
    bool ok = false;
    QString reason;  // the failure text, without "❌ "
    int rows = 0;
    QString trigger_text;
    QString csv_path, summary_path;
};

class DiagTrace : public QObject {
    Q_OBJECT
  public:
    static constexpr int RESPONSE_TIMEOUT_MS = 1500;
    static constexpr int RETRY_LIMIT = 6;
    static constexpr int SEQUENCE_RETRY_LIMIT = 12;
    static constexpr int NEXT_REQUEST_DELAY_MS = 8;

    DiagTrace(DriveLink& link, DiagTraceContext context, QObject* parent = nullptr);

    // Starts a download; false when the bus is not connected (nothing sent). A download that
    // already runs is left alone (true).
    bool read_diag_trace();
    // A diagnostic-trace answer; taken (true) only while a download runs.
    bool handle_command_result(int function, int result, const QByteArray& payload);
    bool active() const { return active_; }
    // Ends a running download without a text, polling resumed (a recording's fail-safe).
    void cancel();

    const std::optional<TraceMetadata>& metadata() const { return meta_; }

  signals:
    void text_changed(const QString& text, const QString& colour, bool bold);
    void busy_changed(bool busy);  // the trace button is disabled while busy
    void finished(const DiagTraceResult& result);

  private:
    void send_request(const Bytes& payload, bool retry);
    void on_timeout();
    void take_metadata(ByteView payload);
    void take_sample(ByteView payload);
    void request_next();
    void save();
    void abort(const QString& reason);
    void pause_polling();
    void resume_polling();
    void finish();

    DriveLink& link_;
    DiagTraceContext context_;
    QTimer* timeout_timer_;
    bool active_ = false;
    std::optional<TraceMetadata> meta_;
    std::vector<TraceSample> rows_;
    int next_index_ = 0;
    Bytes request_payload_;
    int retry_count_ = 0;
    int sequence_retry_count_ = 0;
    quint64 generation_ = 0;  // cancels a delayed next request of an ended download
    struct PollState {
        bool was_active = false;
        int interval = 0;
    };
    std::vector<PollState> poll_states_;
};

// The names of the set trigger bits joined with "+", or "无触发".
QString diag_trigger_text(uint32_t mask);
// "BUILD84", "BUILD82", "BUILD77" or "BUILD76" by protocol and sample period.
QString diag_trace_tag(const TraceMetadata& meta);
// The CSV column names of a protocol: 23 for protocol 1, 44 from protocol 2.
std::vector<QString> diag_trace_columns(int protocol);
// One CSV row of a sample, in the order of the columns.
std::vector<QString> diag_trace_row(const TraceMetadata& meta, const TraceSample& sample);
// The summary file's text, lines ended with "\n".
QString diag_trace_summary(const TraceMetadata& meta, const std::vector<TraceSample>& rows);
