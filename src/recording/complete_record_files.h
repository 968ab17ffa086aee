// The files of a complete test recording that are not the frame and wave recordings: the
// table of diagnostic parameters polled in rotation and PARAMETERS.csv, the event file, the
// start and end state snapshots (ordered JSON) and the summary text.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/payloads.h"
#include "protocol/status_diagnostics.h"
#include "recording/event_journal.h"

// Whole rows to disk; a failed flush loses its rows but not the file (defined with the writers).
class RecordLineFile;

// --- polled parameters -----------------------------------------------------------------------

struct PolledParameter {
    int number;
    std::string_view name;  // written into PARAMETERS.csv
};
// The 52 numbers in polling order.
const std::vector<PolledParameter>& complete_polled_parameters();
std::optional<std::string_view> polled_parameter_name(int number);

// --- PARAMETERS.csv ----------------------------------------------------------------------------

class ParameterLog {
  public:
    static constexpr int FLUSH_ROWS = 20;
    ParameterLog();
    ~ParameterLog();

    // Creates the file, writes the header and flushes; the reason when it cannot.
    std::optional<std::string> open(const std::string& path);
    // One parameter reply: "时间" (local time text), seconds since the start (clamped at 0),
    // number, name (polled name, else the flash catalogue's display name, else "其他参数"),
    // value (shortest round-trip), attribute ("0x" + 2 hex digits), source ("周期诊断" for a
    // polled number, else "操作员/停止快照"). Also keeps the value as the latest of its number
    // (even when the write fails). False on a write failure, error() says why; the rows since
    // the last good flush are lost and no longer counted, the log stays open and later rows are
    // tried again.
    bool write(const std::string& time, double relative_s, int number, double value, int attribute);
    // Flushes and closes; the rows the file holds. When that last flush fails, the rows it held
    // are not counted and `failure` (if given) gets the reason.
    int close(std::string* failure = nullptr);
    bool is_open() const { return file_ != nullptr; }
    // Rows written: those on disk and those waiting for the next flush.
    int count() const { return count_; }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    // The latest value of every number written during this recording.
    const std::map<int, double>& latest() const { return latest_; }

  private:
    std::unique_ptr<RecordLineFile> file_;
    std::string path_, error_;
    int count_ = 0;
    int flushed_count_ = 0;  // rows on disk
    std::map<int, double> latest_;
};

// --- EVENTS.log --------------------------------------------------------------------------------

// The recording's own copy of the journal lines: byte-order mark, one flushed line per event.
class EventFile {
  public:
    EventFile();
    ~EventFile();
    std::optional<std::string> open(const std::string& path);
    // "2026-09-28 14:03:07.042 [INFO] message"; false when the line could not be written.
    bool write(const QString& time_text, EventLevel level, const QString& message);
    void close();
    bool is_open() const { return file_ != nullptr; }

  private:
    std::unique_ptr<RecordLineFile> file_;
};

// --- ordered JSON ------------------------------------------------------------------------------

// A JSON value whose objects keep their keys in insertion order.
struct OrderedJson {
    using Object = std::vector<std::pair<std::string, OrderedJson>>;
    std::variant<std::monostate, bool, double, std::string, Object> value;

    static OrderedJson null();
    static OrderedJson of(bool b);
    static OrderedJson of(double d);
    static OrderedJson of(std::string s);
    static OrderedJson object();
    static OrderedJson object(Object members);
};
// Defined once the type is complete: a recursive member type must not be instantiated
// inside its own definition.
inline OrderedJson OrderedJson::null() {
    return {};
}
inline OrderedJson OrderedJson::of(bool b) {
    return {b};
}
inline OrderedJson OrderedJson::of(double d) {
    return {d};
}
inline OrderedJson OrderedJson::of(std::string s) {
    return {std::move(s)};
}
inline OrderedJson OrderedJson::object() {
    return {Object{}};
}
inline OrderedJson OrderedJson::object(Object members) {
    return {std::move(members)};
}
// Indented by 2 spaces, ": " after keys, non-ASCII written as it is, "\n" line ends, a final
// line end. Integral doubles are written without a fraction ("3", not "3.0"); other reals in
// the shortest round-trip form; a non-finite real (no JSON form) as its text in quotes.
std::string ordered_json_text(const OrderedJson& value);

// What the display adds to a status record when it takes it in.
struct StatusCompletion {
    std::string speed_diag_source;  // "实时状态帧", "最近有效值" or "尚未收到"
    std::optional<double> speed_diag_age_ms;
    StatusDiagnostics diagnostics;
    double status_hz = 0.0;
    double status_age_ms = 0.0;
};

// A status record with everything the display completed it with, every field under the
// record's own key (absent optionals as null): the decoded fields, the eight speed-diagnostic
// values, speed_diag_source, speed_diag_age_ms, the dashboard values nested under
// "_diagnostics", status_hz and status_age_ms.
OrderedJson status_json(const StatusRecord& record, const StatusCompletion& completion);

// "<stage>_STATE.json": stage, captured_at (ISO 8601 with "T" and milliseconds, no zone),
// metadata, latest_status (or an empty object), flash_parameters and diagnostic_parameters
// keyed "0x" + 4 hex digits in ascending order. "\n" line ends; the file adds its byte-order
// mark.
std::string state_snapshot_text(const QString& stage, const QDateTime& captured_at,
                                const std::vector<std::pair<QString, QString>>& metadata,
                                const std::optional<OrderedJson>& latest_status,
                                const std::map<int, double>& flash_parameters,
                                const std::map<int, double>& diagnostic_parameters);

// --- 测试摘要.txt -------------------------------------------------------------------------------

struct CompleteSummary {
    QDateTime start, end;
    int frames = 0, points = 0, parameter_rows = 0;
    std::vector<std::pair<QString, QString>> metadata;
    std::optional<StatusRecord> latest;  // the newest status record, if any was received
    int last_rec = 0, last_tec = 0;      // the display's counters when no record exists
    QStringList statistics_lines;        // after "全程自动统计:"
    QStringList event_lines;    // after "自动识别的加载/堵转/Iq跌落/释放事件:"
    QString diagnostic_result;  // the post-stop trace result
    std::map<int, double> fault_snapshot;     // 1040..1067
    std::map<int, double> latest_parameters;  // PARAMETERS.csv's latest values
};
// The whole text with "\n" line ends (the file adds its byte-order mark), ending with one.
std::string complete_summary_text(const CompleteSummary& summary);
