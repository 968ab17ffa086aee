// The trace download against a small scripted drive that answers the trace requests from a
// recorder it holds: the texts, columns and summary, a whole download into files, every
// metadata and sample failure, stale answers, the response time-out, polling around it.
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "common/csv.h"
#include "common/file_size_limit.h"
#include "diagnostics/diag_trace.h"
#include "diagnostics/drive_link.h"
#include "protocol/commander.h"
#include "protocol/trace_payloads.h"

namespace {

// The drive reports this number as its worker node, and the expected event texts spell it out as
// 节点=5, so a change here has to be made in those strings too.
constexpr int NODE = 5;
constexpr qint64 NS_PER_MS = 1000000;

// The explicit size keeps zero bytes inside a payload, and QByteArray copies the data, so a result
// built from a temporary Bytes stays valid after that temporary is gone.
QByteArray to_qbytes(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// A frozen recorder of `count` samples around a trigger in the middle.
TraceMetadata frozen_meta(int protocol, int count, int period_us = 100) {
    TraceMetadata m;
    m.protocol = protocol;
    m.capacity = uint16_t(count);
    m.count = uint16_t(count);
    // Integer division puts the trigger at 10 of 20 samples and at 2 of 5. The relative times and
    // threshold times expected further down are counted from this index.
    m.trigger_index = uint16_t(count / 2);
    m.sample_period_us = uint16_t(period_us);
    // These are bits 0x02 and 0x08, which trigger_text pins to the nFAULT text and the collapse
    // text joined by a plus sign. The summary and the final status text expect the same pair.
    m.trigger_reason = 0x0A;
    m.error_flags = 0x00C0FFEE;
    // The two minima are fixed and unrelated to the samples made below. The summary test relies on
    // this: with raw voltages down to 17.00 V it still expects 19.00, because the summary prints
    // the recorder's own figure.
    m.min_vbus_filtered_cv = 1805;
    m.min_vbus_raw_cv = 1900;
    m.nfault_edge_count = 3;
    // Everything from the trigger on counts as after it, so 5 samples with the trigger at 2 give 5
    // - 2 = 3, the post_samples=3 of the expected summary.
    m.post_samples = uint16_t(count - count / 2);
    m.recorder_flags = TRACE_FLAG_TRIGGERED | TRACE_FLAG_FROZEN;
    // For protocol 1 these fields keep their defaults, which the summary test expects to be
    // printed as zeros.
    if (protocol >= 2) {
        m.adc_offsets = {2048, -5, 2050};
        m.rail_sample_count = 7;
        m.reconstructed_sample_count = 8;
        m.multi_rail_sample_count = 9;
    }
    return m;
}

// Builds samples whose fields change with k at different rates, so a row out of place or two
// columns swapped shows up in a comparison. The index equals the position in the vector, which is
// what the drive uses to look a sample up. The counts used here are small (20 at most); the casts
// and the byte packing of the health field are meant for such values.
std::vector<TraceSample> make_samples(int count) {
    std::vector<TraceSample> samples;
    for (int k = 0; k < count; ++k) {
        TraceSample s;
        s.index = uint16_t(k);
        s.vbus_filtered_cv = uint16_t(2400 - 10 * k);
        // The raw voltage falls faster than the filtered one: at k = 19 it is 1780 against 2210,
        // so code that reads the wrong one of the two gives different text.
        s.vbus_raw_cv = uint16_t(2350 - 30 * k);
        s.phase_ma = {int16_t(-1500 + 111 * k), int16_t(250 * k), int16_t(-7 * k)};
        s.iq_actual_ma = int16_t(3000 - 123 * k);
        s.iq_target_ma = 3000;
        s.encoder_rx16 = uint16_t(0xC000 + k);
        s.encoder_last_raw14 = uint16_t(16383 - k);
        s.pwm_ccr = {uint16_t(k), uint16_t(1700 + k), uint16_t(3399 - k)};
        s.io_flags = uint16_t(k & 0x3F);
        // The two halves differ on purpose, k above and 3k below: sample 2 gives 0x0206. The row
        // test reads the low byte as angle glitches and the high byte as communication failures.
        s.encoder_health = uint16_t((k << 8) | ((3 * k) & 0xFF));
        s.output_speed_mrad_s = int16_t(-37 * k);
        s.adc_counts = {uint16_t(2000 + k), uint16_t(4095 - k), uint16_t(k)};
        s.current_flags = uint16_t((0x123 * k) & 0x3FFF);
        samples.push_back(s);
    }
    return samples;
}

// The drive side of the trace, scripted: it decodes each request with the shared codecs and
// answers on the next turn of the event loop, as the CAN worker's queued signal would.
class ScriptedDrive : public QObject, public DriveLink {
  public:
    // Status sets the sample's status to 1, Short cuts the last byte off the packed answer, and
    // OtherLayout packs with the protocol number one lower, so it needs a recorder of protocol 2
    // or 3.
    enum class SampleFault { None, Status, Short, OtherLayout };

    // Besides being the default metadata answer, this decides the layout in which samples are
    // packed. A test that answers with other metadata has to keep the protocol here in step.
    TraceMetadata meta;
    // Looked up with a checked access, so the vector must hold at least as many samples as the
    // answered metadata announces.
    std::vector<TraceSample> samples;
    std::optional<QByteArray> metadata_answer;  // sent instead of the packed metadata
    // Requests are still logged and still reach on_send while this is set; only the answers are
    // left out.
    bool silent = false;
    // Cleared once it has struck, so the retry of the same sample is answered. The idle value -1
    // can't match a request, since a sample number is unsigned.
    int drop_first_answer_to = -1;            // the first request of this sample goes unanswered
    std::map<int, int> stale_before;          // sample -> copies of the previous sample sent first
    std::map<int, SampleFault> sample_fault;  // sample -> how its answer is spoiled
    bool is_connected = true;
    // Not owned. The harness sets it right after creating the trace, and it must be set before the
    // event loop turns with an answer pending.
    DiagTrace* trace = nullptr;
    // Runs inside each send, after the request is logged and before an answer is queued, so a test
    // can look at or change the surroundings in the middle of a download.
    std::function<void(const Bytes&)> on_send;

    struct Sent {
        Bytes payload;
        qint64 at_ns;
    };
    std::vector<Sent> sent;
    // The key -1 for the metadata lets a test find the answer before request k under k - 1 for
    // sample 0 as well. A later delivery of the same number replaces the earlier time.
    std::map<int, qint64> delivered_ns;  // answer to sample k (-1: metadata) delivered at
    std::vector<std::pair<QString, EventLevel>> events;
    // Send and delivery times are read from this one clock, which is what makes their differences
    // meaningful.
    QElapsedTimer clock;

    ScriptedDrive() { clock.start(); }

    bool connected() const override { return is_connected; }
    int worker_node() const override { return NODE; }
    void record_event(const QString& message, EventLevel level) override {
        events.emplace_back(message, level);
    }

    void send_commander(int function, const Bytes& payload) override {
        // Logged before the filter below, so the list holds what was sent even if it gets no
        // answer. Tests count these entries to prove that nothing was asked twice or too early.
        sent.push_back({payload, clock.nsecsElapsed()});
        if (on_send) on_send(payload);
        // The test for an empty payload also protects the read of its first byte in the next step.
        if (function != CAN_FUNC_DIAG_TRACE || silent || payload.empty()) return;
        if (payload[0] == DIAG_SUBCOMMAND_TRACE_METADATA) {
            answer(-1, metadata_answer.value_or(to_qbytes(pack_trace_metadata(meta))));
            return;
        }
        // A request that the shared codec can't decode gets no answer, so a malformed one would
        // show up in a test as a time-out.
        const std::optional<uint16_t> index = unpack_trace_sample_request(payload);
        if (!index) return;
        const int k = *index;
        if (k == drop_first_answer_to) {
            drop_first_answer_to = -1;
            return;
        }
        // The stale copies are of sample k - 1, so sample 0 has none. They are queued ahead of the
        // real answer, and looking up a sample without an entry yields zero copies.
        if (k > 0)
            for (int copy = 0; copy < stale_before[k]; ++copy) answer(k - 1, sample_answer(k - 1));
        answer(k, sample_answer(k));
    }

  private:
    // Works on a copy of the sample, so a fault spoils the answer and leaves the stored data
    // intact for later comparison with the CSV.
    QByteArray sample_answer(int k) {
        TraceSample s = samples.at(size_t(k));
        int layout = meta.protocol;
        // The count check comes first so that asking for a healthy sample doesn't add an entry to
        // the map.
        const SampleFault fault = sample_fault.count(k) ? sample_fault[k] : SampleFault::None;
        if (fault == SampleFault::Status) s.status = 1;
        if (fault == SampleFault::OtherLayout) layout = meta.protocol - 1;
        QByteArray bytes = to_qbytes(pack_trace_sample(s, layout));
        if (fault == SampleFault::Short) bytes.chop(1);
        return bytes;
    }

    // Queues the answer for the event loop instead of calling the trace from inside its own send.
    // The bytes are captured by value because the caller's temporary is gone when the timer fires,
    // and the context object drops the call if the drive has been destroyed.
    void answer(int k, const QByteArray& bytes) {
        QTimer::singleShot(0, this, [this, k, bytes] {
            // Stamped before the trace handles the answer, so the pause measured up to the next
            // request includes the handling itself.
            delivered_ns[k] = clock.nsecsElapsed();
            trace->handle_command_result(CAN_FUNC_DIAG_TRACE, 0, bytes);
        });
    }
};

// One emission of text_changed, kept in order so that tests can check the whole sequence a user
// would see.
struct Text {
    QString text, colour;
    bool bold;
};

// A download's surroundings: the scripted drive, a status poll running at 50 ms, a parameter
// poll that is off, a folder two levels below a temporary one, and everything it emits.
struct Harness {
    QTemporaryDir tmp;
    QString folder;
    // Declared before the trace, as the timers are, so that the trace is destroyed first and what
    // it refers to outlives it.
    ScriptedDrive drive;
    QTimer status_poll, param_poll;
    // Stands in for the recording's state: it is the condition attached to the parameter poll, and
    // it is read through a lambda, so a test may change it during a download.
    bool recording_runs = true;
    std::unique_ptr<DiagTrace> trace;
    std::vector<Text> texts;
    std::vector<bool> busy;
    std::vector<DiagTraceResult> results;

    explicit Harness(const TraceMetadata& meta) {
        // Only the path is set and no folder is made, so a successful download has to create both
        // levels itself.
        folder = tmp.filePath(QStringLiteral("记录/故障瞬态"));
        drive.meta = meta;
        drive.samples = make_samples(meta.count);
        // The status poll really runs, while the parameter poll only has its interval set.
        // Together they show that a download brings back what it stopped and doesn't start what
        // was off.
        status_poll.start(50);
        param_poll.setInterval(200);
        DiagTraceContext context;
        context.polls = {{&status_poll, {}}, {&param_poll, [this] { return recording_runs; }}};
        // Handed over as a function that reads the member, so a test can point the harness at
        // another folder after construction, as save_failure does.
        context.folder = [this] { return folder; };
        trace = std::make_unique<DiagTrace>(drive, std::move(context));
        // Closes the circle between the two objects: the trace sends through the drive, and the
        // drive hands its answers back through this pointer.
        drive.trace = trace.get();
        QObject::connect(trace.get(), &DiagTrace::text_changed,
                         [this](const QString& t, const QString& c, bool b) {
                             texts.push_back({t, c, b});
                         });
        QObject::connect(trace.get(), &DiagTrace::busy_changed,
                         [this](bool b) { busy.push_back(b); });
        QObject::connect(trace.get(), &DiagTrace::finished,
                         [this](const DiagTraceResult& r) { results.push_back(r); });
    }

    // Starts a download and waits for its end in an event loop of its own (QTest::qWaitFor
    // sleeps between its rounds, which would hide a missing pause between requests).
    bool run() {
        // A refused start ends here with false, without waiting for the guard timer.
        if (!trace->read_diag_trace()) return false;
        QEventLoop loop;
        // Connecting after the start loses nothing: the drive queues its answers, so none is
        // handled before the loop below runs.
        QObject::connect(trace.get(), &DiagTrace::finished, &loop, &QEventLoop::quit);
        // A guard against a download that never ends. It has to stay above the longest case, the
        // seven time-outs of no_answer_at_all, which take about 10.5 s.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        // Results pile up over several runs of one harness, so a test that runs more than once
        // compares their number as well as this return value.
        return !results.empty();
    }

    // Directories are listed along with files, so a stray folder counts as a leftover too. A
    // folder that was never made gives an empty list.
    QStringList files() const {
        return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    }
};

QStringList strings(const std::vector<QString>& values) {
    return QStringList(values.begin(), values.end());
}

// A file-size limit that lets the harness's CSV through and stops its summary, as a disk filling
// up between the two would; 0 when the CSV is not the shorter (one sample of the first layout
// is).
rlim_t summary_stopping_limit(const Harness& h) {
    // Computes the exact size of the file to be written: the byte-order mark, the header and its
    // CR LF. The columns and rows come from the functions under test, so the figure follows their
    // format.
    qsizetype csv = qsizetype(UTF8_BOM.size()) +
                    strings(diag_trace_columns(h.drive.meta.protocol)).join(',').toUtf8().size() +
                    2;
    // Each row adds its joined fields and the two bytes of its line end. Plain joining is enough
    // because none of these fields needs quoting.
    for (const TraceSample& sample : h.drive.samples)
        csv += strings(diag_trace_row(h.drive.meta, sample)).join(',').toUtf8().size() + 2;
    const qsizetype summary = diag_trace_summary(h.drive.meta, h.drive.samples).toUtf8().size();
    // The midpoint is never below the CSV's size and is always below the summary's. With 400 and
    // 700 bytes, for example, the limit would be 550: the first file fits and the second is cut
    // off. Callers check for the 0 before they set a limit.
    return csv < summary ? rlim_t((csv + summary) / 2) : 0;
}

// The order is part of the check. Protocol 1 is expected to have exactly the first 23 names, up to
// output_speed_rad_s, and the later layouts all 44, so a name inserted among the first 23 changes
// every layout.
const QStringList ALL_COLUMNS = {
    "index",
    "relative_ms",
    "vbus_filtered_v",
    "vbus_raw_v",
    "phase_a_a",
    "phase_b_a",
    "phase_c_a",
    "iq_actual_a",
    "iq_target_a",
    "encoder_rx16",
    "encoder_last_raw14",
    "pwm_ccr1",
    "pwm_ccr2",
    "pwm_ccr3",
    "nfault_low",
    "enable_high",
    "nsleep_high",
    "encoder_ready",
    "motor_mode",
    "fsm_error",
    "encoder_angle_glitches",
    "encoder_comm_failures",
    "output_speed_rad_s",
    "adc_phase_a_count",
    "adc_phase_b_count",
    "adc_phase_c_count",
    "adc_phase_a_offset",
    "adc_phase_b_offset",
    "adc_phase_c_offset",
    "phase_a_low_rail",
    "phase_b_low_rail",
    "phase_c_low_rail",
    "phase_a_high_rail",
    "phase_b_high_rail",
    "phase_c_high_rail",
    "phase_a_reconstructed",
    "phase_b_reconstructed",
    "phase_c_reconstructed",
    "multi_rail_invalid",
    "current_pi_hold",
    "phase_a_window_invalid",
    "phase_b_window_invalid",
    "phase_c_window_invalid",
    "current_diag_flags",
};

}  // namespace

// Qt Test runs the private slots, and each slot with a partner ending in _data runs once per row
// of that table. Every download test builds its own Harness, so no folder, timer or log passes
// from one row to the next.
class TestDiagTrace : public QObject {
    Q_OBJECT
  private slots:
    // Read together, the rows fix one text per bit: 0x01, 0x02, 0x04, 0x08, 0x10 and 0x20 in the
    // order of the last row. A mix is joined in rising bit order, so 0x14 gives undervoltage
    // (0x04) before encoder (0x10).
    void trigger_text_data() {
        QTest::addColumn<uint>("mask");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0u << "无触发";
        QTest::newRow("nFAULT and collapse") << 0x0Au << "nFAULT下降沿+堵转时Iq低于目标60%";
        QTest::newRow("fsm") << 0x01u << "FSM保护故障";
        QTest::newRow("undervoltage and encoder") << 0x14u << "母线欠压+编码器异常";
        QTest::newRow("release guard") << 0x20u << "Build82测功释放保护";
        QTest::newRow("all") << 0x3Fu
                             << "FSM保护故障+nFAULT下降沿+母线欠压+堵转时Iq低于目标60%+"
                                "编码器异常+Build82测功释放保护";
    }
    void trigger_text() {
        QFETCH(uint, mask);
        QFETCH(QString, text);
        QCOMPARE(diag_trigger_text(mask), text);
    }

    // Only protocol 3 is split by its sample period. The rows at 100 and 99 µs hold the edge: 100
    // and above is BUILD84, anything shorter is BUILD82. Protocols 1 and 2 have one tag each.
    void tag_data() {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("period");
        QTest::addColumn<QString>("tag");
        QTest::newRow("3 at 100 us") << 3 << 100 << "BUILD84";
        QTest::newRow("3 at 250 us") << 3 << 250 << "BUILD84";
        QTest::newRow("3 at 99 us") << 3 << 99 << "BUILD82";
        QTest::newRow("3 at 50 us") << 3 << 50 << "BUILD82";
        QTest::newRow("2") << 2 << 100 << "BUILD77";
        QTest::newRow("1") << 1 << 100 << "BUILD76";
    }
    void tag() {
        QFETCH(int, protocol);
        QFETCH(int, period);
        QFETCH(QString, tag);
        QCOMPARE(diag_trace_tag(frozen_meta(protocol, 4, period)), tag);
    }

    void columns_data() {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("count");
        QTest::newRow("1") << 1 << 23;
        QTest::newRow("2") << 2 << 44;
        QTest::newRow("3") << 3 << 44;
    }
    void columns() {
        QFETCH(int, protocol);
        QFETCH(int, count);
        // Comparing with a prefix of the full list checks names, order and number in one go.
        QCOMPARE(strings(diag_trace_columns(protocol)), ALL_COLUMNS.mid(0, count));
    }

    // One sample in every layout; the recorder's trigger is sample 100, 50 µs apart.
    void row_data() {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("period");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("text");
        // The time is (index - trigger) × period: (90 - 100) × 50 µs = -0.5 ms, and (103 - 100) ×
        // 50 µs = 0.15 ms. A period of 0 must give 0.0. Numbers keep at least one decimal, hence
        // 18.0 beside 23.45. Protocols 1 and 2 have the speed column but leave it empty, so that a
        // missing value isn't taken for standstill.
        const std::vector<std::tuple<int, int, int, const char*, const char*>> rows = {
            {3, 50, 90, "index", "90"},
            {3, 50, 90, "relative_ms", "-0.5"},
            {3, 50, 103, "relative_ms", "0.15"},
            {3, 50, 100, "relative_ms", "0.0"},
            {3, 0, 90, "relative_ms", "0.0"},
            {1, 250, 90, "relative_ms", "-2.5"},
            {3, 50, 90, "vbus_filtered_v", "23.45"},
            {3, 50, 90, "vbus_raw_v", "18.0"},
            {3, 50, 90, "phase_a_a", "-1.5"},
            {3, 50, 90, "phase_b_a", "0.25"},
            {3, 50, 90, "phase_c_a", "0.0"},
            {3, 50, 90, "iq_actual_a", "3.0"},
            {3, 50, 90, "iq_target_a", "-0.007"},
            {3, 50, 90, "encoder_rx16", "65535"},
            {3, 50, 90, "encoder_last_raw14", "16383"},
            {3, 50, 90, "pwm_ccr1", "0"},
            {3, 50, 90, "pwm_ccr2", "1700"},
            {3, 50, 90, "pwm_ccr3", "3399"},
            {3, 50, 90, "nfault_low", "1"},
            {3, 50, 90, "enable_high", "0"},
            {3, 50, 90, "nsleep_high", "0"},
            {3, 50, 90, "encoder_ready", "1"},
            {3, 50, 90, "motor_mode", "0"},
            {3, 50, 90, "fsm_error", "1"},
            {3, 50, 90, "encoder_angle_glitches", "2"},
            {3, 50, 90, "encoder_comm_failures", "3"},
            {3, 50, 90, "output_speed_rad_s", "-1.234"},
            {2, 50, 90, "output_speed_rad_s", ""},
            {1, 50, 90, "output_speed_rad_s", ""},
            {1, 50, 90, "phase_a_a", "-1.5"},
            {1, 50, 90, "fsm_error", "1"},
            {3, 50, 90, "adc_phase_a_count", "0"},
            {3, 50, 90, "adc_phase_b_count", "4095"},
            {2, 50, 90, "adc_phase_c_count", "2050"},
            {3, 50, 90, "adc_phase_a_offset", "2048"},
            {2, 50, 90, "adc_phase_b_offset", "-5"},
            {3, 50, 90, "adc_phase_c_offset", "2050"},
            {3, 50, 90, "phase_a_low_rail", "1"},
            {3, 50, 90, "phase_b_low_rail", "0"},
            {3, 50, 90, "phase_c_high_rail", "0"},
            {3, 50, 90, "multi_rail_invalid", "1"},
            {3, 50, 90, "current_pi_hold", "0"},
            {2, 50, 90, "phase_a_window_invalid", "1"},
            {3, 50, 90, "phase_c_window_invalid", "0"},
            {3, 50, 90, "current_diag_flags", "0x0A01"},
            {2, 50, 90, "current_diag_flags", "0x0A01"},
        };
        // Each tuple becomes a row named after its protocol, column, index and period, so a
        // failure report names the very field that is wrong.
        for (const auto& [protocol, period, index, column, text] : rows)
            QTest::addRow("p%d %s @%d/%dus", protocol, column, index, period)
                << protocol << period << index << QString(column) << QString(text);
    }
    void row() {
        QFETCH(int, protocol);
        QFETCH(int, period);
        QFETCH(int, index);
        QFETCH(QString, column);
        QFETCH(QString, text);
        TraceMetadata m = frozen_meta(protocol, 200, period);
        // Set outright, although 200 / 2 gives the same, because the expected times depend on it.
        m.trigger_index = 100;
        TraceSample s;
        s.index = uint16_t(index);
        s.vbus_filtered_cv = 2345;
        s.vbus_raw_cv = 1800;
        s.phase_ma = {-1500, 250, 0};
        s.iq_actual_ma = 3000;
        s.iq_target_ma = -7;
        s.encoder_rx16 = 65535;
        s.encoder_last_raw14 = 16383;
        s.pwm_ccr = {0, 1700, 3399};
        s.io_flags = TRACE_IO_NFAULT_LOW | TRACE_IO_ENCODER_READY | TRACE_IO_FSM_ERROR;
        // Low byte 2 and high byte 3 are expected as 2 angle glitches and 3 communication
        // failures.
        s.encoder_health = 0x0302;
        s.output_speed_mrad_s = -1234;
        s.adc_counts = {0, 4095, 2050};
        // Bits 0, 9 and 11. Counting the flag columns from phase_a_low_rail as bit 0, these are
        // phase_a_low_rail, multi_rail_invalid and phase_a_window_invalid, the three expected to
        // read 1. The last column shows the whole word in hexadecimal.
        s.current_flags = 0x0A01;

        const QStringList columns = strings(diag_trace_columns(protocol));
        const QStringList fields = strings(diag_trace_row(m, s));
        // Names and values are two separate lists matched by position, so equal lengths must be
        // established before a column's index is used on the fields.
        QCOMPARE(fields.size(), columns.size());
        const qsizetype at = columns.indexOf(column);
        QVERIFY(at >= 0);
        QCOMPARE(fields[at], text);
    }

    void summary_data() {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QList<int>>("raw_cv");
        QTest::addColumn<QString>("head");
        QTest::addColumn<QString>("thresholds");
        // The fixed part for protocols 2 and up, with the values of frozen_meta for five samples:
        // trigger at 2, three samples from there on, and voltages printed with two decimals.
        const QString head3 =
            "protocol=3\ncount=5\ntrigger_index=2\nsample_period_us=100\n"
            "trigger_reason=0x0000000A (nFAULT下降沿+堵转时Iq低于目标60%)\n"
            "error_flags=0x00C0FFEE\nmin_vbus_filtered_v=18.05\nmin_vbus_raw_v=19.00\n"
            "nfault_edge_count=3\npost_samples=3\nadc_offsets=2048,-5,2050\n"
            "rail_sample_count=7\nreconstructed_sample_count=8\nmulti_rail_sample_count=9\n";
        // Each limit reports the first sample at or below it. 22.00 V is met exactly by sample 1,
        // at (1 - 2) × 100 µs = -0.100 ms, and 20.50 V in sample 2 crosses 21 V at 0. The 19.00 V
        // of sample 4 crosses both 20 V and 19 V at 0.200 ms. The recovery to 22.50 V in between
        // doesn't matter.
        QTest::newRow("crossed on and below the limits")
            << 3 << QList<int>{2300, 2200, 2050, 2250, 1900} << head3
            << "vbus_le_22v_at=-0.100ms\nvbus_le_21v_at=0.000ms\nvbus_le_20v_at=0.200ms\n"
               "vbus_le_19v_at=0.200ms\nvbus_le_18v_at=not_crossed\n";
        // 22.01 V is the closest approach, one hundredth above the first limit, so it proves that
        // the comparison isn't rounded.
        QTest::newRow("never down to 22 V")
            << 3 << QList<int>{2300, 2201, 2400, 2250, 2210} << head3
            << "vbus_le_22v_at=not_crossed\nvbus_le_21v_at=not_crossed\n"
               "vbus_le_20v_at=not_crossed\nvbus_le_19v_at=not_crossed\n"
               "vbus_le_18v_at=not_crossed\n";
        // The first sample is already below every limit, so all five report its time, (0 - 2) ×
        // 100 µs = -0.200 ms, even though the voltage rises afterwards.
        QTest::newRow("protocol 1, all crossed at once")
            << 1 << QList<int>{1700, 1800, 1900, 2000, 2100}
            << "protocol=1\ncount=5\ntrigger_index=2\nsample_period_us=100\n"
               "trigger_reason=0x0000000A (nFAULT下降沿+堵转时Iq低于目标60%)\n"
               "error_flags=0x00C0FFEE\nmin_vbus_filtered_v=18.05\nmin_vbus_raw_v=19.00\n"
               "nfault_edge_count=3\npost_samples=3\nadc_offsets=0,0,0\n"
               "rail_sample_count=0\nreconstructed_sample_count=0\nmulti_rail_sample_count=0\n"
            << "vbus_le_22v_at=-0.200ms\nvbus_le_21v_at=-0.200ms\nvbus_le_20v_at=-0.200ms\n"
               "vbus_le_19v_at=-0.200ms\nvbus_le_18v_at=-0.200ms\n";
    }
    void summary() {
        QFETCH(int, protocol);
        QFETCH(QList<int>, raw_cv);
        QFETCH(QString, head);
        QFETCH(QString, thresholds);
        const TraceMetadata m = frozen_meta(protocol, 5);
        std::vector<TraceSample> rows = make_samples(5);
        // Only the raw voltage is replaced. The filtered one stays between 24.00 and 23.60 V, so
        // thresholds taken from it would never be crossed and the first and third rows would fail.
        for (size_t k = 0; k < rows.size(); ++k)
            rows[k].vbus_raw_cv = uint16_t(raw_cv[qsizetype(k)]);
        const QString text = diag_trace_summary(m, rows);
        QCOMPARE(text, head +
                           "build78_collapse_condition=target>=1.5A, actual<=60%target, "
                           "output_speed<=0.5rad/s, duration>=0.5ms\n" +
                           thresholds);
        // The 14 lines of the head, the collapse condition and the five thresholds make 20, each
        // ended by a line feed, the last one included.
        QCOMPARE(text.count('\n'), 20);
    }

    void full_download_data() {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("period");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<int>("columns");
        // The three periods also give three different rates in the progress text: 10.0, 25.0 and
        // 20.0 kHz.
        QTest::newRow("protocol 3, 100 us") << 3 << 100 << "BUILD84" << 44;
        QTest::newRow("protocol 2") << 2 << 40 << "BUILD77" << 44;
        QTest::newRow("protocol 1") << 1 << 50 << "BUILD76" << 23;
    }
    void full_download() {
        QFETCH(int, protocol);
        QFETCH(int, period);
        QFETCH(QString, tag);
        QFETCH(int, columns);
        constexpr int N = 20;
        Harness h(frozen_meta(protocol, N, period));
        std::vector<bool> polling_while_sending;
        // Notes at every request whether a poll is running. The list is checked after the
        // download, when a failed check can end the test function itself.
        h.drive.on_send = [&](const Bytes&) {
            polling_while_sending.push_back(h.status_poll.isActive() || h.param_poll.isActive());
        };
        QVERIFY(h.run());

        // Requests: the metadata, then every sample once in order, each 8 ms after the answer
        // before it.
        QCOMPARE(h.drive.sent.size(), size_t(N + 1));
        QCOMPARE(h.drive.sent[0].payload, pack_trace_metadata_request());
        for (int k = 0; k < N; ++k) {
            QCOMPARE(h.drive.sent[size_t(k + 1)].payload, pack_trace_sample_request(uint16_t(k)));
            // The pause runs from the delivery of the previous answer to this send. For sample 0
            // the key is -1, the metadata answer.
            const qint64 pause = h.drive.sent[size_t(k + 1)].at_ns - h.drive.delivered_ns.at(k - 1);
            QVERIFY2(pause >= 8 * NS_PER_MS,
                     qPrintable(QString("request %1 after %2 ns").arg(k).arg(pause)));
        }
        QVERIFY(std::none_of(polling_while_sending.begin(), polling_while_sending.end(),
                             [](bool b) { return b; }));
        QVERIFY(h.status_poll.isActive());
        QCOMPARE(h.status_poll.interval(), 50);
        // The parameter poll was off before the download, so it must stay off although its
        // condition, recording_runs, is true.
        QVERIFY(!h.param_poll.isActive());

        QCOMPARE(h.results.size(), size_t(1));
        const DiagTraceResult& r = h.results[0];
        QVERIFY(r.ok);
        QCOMPARE(r.rows, N);
        QCOMPARE(r.trigger_text, QString("nFAULT下降沿+堵转时Iq低于目标60%"));
        const QFileInfo csv_info(r.csv_path);
        QCOMPARE(csv_info.absolutePath(), QFileInfo(h.folder).absoluteFilePath());
        QVERIFY2(QRegularExpression("^" + tag + "_FAULT_TRACE_\\d{8}_\\d{6}\\.csv$")
                     .match(csv_info.fileName())
                     .hasMatch(),
                 qPrintable(csv_info.fileName()));
        // Cutting the four characters of .csv and adding .txt shows that both files share one
        // stem.
        QCOMPARE(r.summary_path, r.csv_path.chopped(4) + ".txt");
        QCOMPARE(h.trace->active(), false);
        QCOMPARE(h.busy, (std::vector<bool>{true, false}));

        // The CSV: byte-order mark, CR LF everywhere, the header, then the samples in order.
        QFile csv(r.csv_path);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const QByteArray bytes = csv.readAll();
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
        QVERIFY(bytes.endsWith("\r\n"));
        // If every line feed belongs to a CR LF pair, the two counts are equal; a single bare one
        // makes the first larger.
        QCOMPARE(bytes.count('\n'), bytes.count("\r\n"));
        const std::string text(
            without_utf8_bom(std::string_view(bytes.constData(), size_t(bytes.size()))));
        QStringList lines = QString::fromStdString(text).split("\r\n");
        // The text ends with CR LF, so the split leaves an empty last piece. Removing it makes the
        // line count the header plus N.
        QCOMPARE(lines.takeLast(), QString());
        QCOMPARE(lines.size(), N + 1);
        QCOMPARE(lines[0].split(','), ALL_COLUMNS.mid(0, columns));
        const TraceMetadata& meta = h.drive.meta;
        for (int k = 0; k < N; ++k) {
            const auto fields = read_csv_row(lines[k + 1].toStdString());
            QVERIFY(fields);
            QStringList got;
            for (const std::string& f : *fields) got << QString::fromStdString(f);
            QCOMPARE(got.size(), columns);
            // The file is compared with diag_trace_row, whose own output the row test pins to
            // literal texts. What is checked here is that each sample reaches the file whole and
            // in its place.
            QCOMPARE(got, strings(diag_trace_row(meta, h.drive.samples[size_t(k)])));
            QCOMPARE(got[0], QString::number(k));
        }

        QFile summary(r.summary_path);
        QVERIFY(summary.open(QIODevice::ReadOnly));
        // Compared byte for byte, so unlike the CSV the summary has no byte-order mark and keeps
        // its plain line feeds.
        QCOMPARE(summary.readAll(), diag_trace_summary(meta, h.drive.samples).toUtf8());

        // One text for the start, one once the metadata is accepted and one for the result; there
        // is none per sample.
        QCOMPARE(h.texts.size(), size_t(3));
        QCOMPARE(h.texts[0].text, QString("⏳ 正在读取Build84/83/82/79高速故障瞬态元数据……"));
        QCOMPARE(h.texts[0].colour, QString("#0066cc"));
        QVERIFY(!h.texts[0].bold);
        QCOMPARE(h.texts[1].text, QString("⏳ 已冻结20点，正在下载%1kHz波形……")
                                      .arg(QString::number(1000.0 / period, 'f', 1)));
        QCOMPARE(h.texts[2].text,
                 QString("✅ 高速故障瞬态已保存：20点，采样周期=%1μs，"
                         "触发=nFAULT下降沿+堵转时Iq低于目标60%，故障码=0x00C0FFEE，"
                         "最低原始母线=19.00V，nFAULT边沿=3。\nCSV：")
                         .arg(period) +
                     r.csv_path + "\n摘要：" + r.summary_path);
        QCOMPARE(h.texts[2].colour, QString("#155724"));
        QVERIFY(h.texts[2].bold);

        QCOMPARE(h.drive.events.size(), size_t(2));
        QCOMPARE(h.drive.events[0].first, QString("读取高速故障瞬态；节点=5"));
        QCOMPARE(h.drive.events[0].second, EventLevel::Info);
        QCOMPARE(h.drive.events[1].first, "高速故障瞬态已保存；CSV=" + r.csv_path);
        QCOMPARE(h.drive.events[1].second, EventLevel::Info);

        // Done means done: a late answer is no longer taken.
        QVERIFY(!h.trace->handle_command_result(
            CAN_FUNC_DIAG_TRACE, 0, to_qbytes(pack_trace_sample(h.drive.samples[0], protocol))));
    }

    // A period of 0 from the drive mustn't end in a division by zero or an infinite rate: the text
    // shows 0.0 kHz and the download goes through to its end.
    void progress_rate_of_a_zero_period() {
        Harness h(frozen_meta(3, 2, 0));
        QVERIFY(h.run());
        QCOMPARE(h.texts.at(1).text, QString("⏳ 已冻结2点，正在下载0.0kHz波形……"));
    }

    void metadata_checks_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("reason");  // empty: the download succeeds
        const QString invalid = "当前固件不支持Build82/79故障瞬态，或元数据无效";
        const QString length = "Build77故障瞬态元数据长度无效";
        const QString not_triggered = "尚未捕获到故障触发，请先复现问题";
        const QString not_frozen = "记录尚未冻结，请2ms后再读取";
        const QString bad_count = "固件返回的故障瞬态点数无效";
        // Starts from metadata that would be accepted, with 6 samples in a capacity of 8, applies
        // one change and packs it. The cut comes after packing, so a shortened row has valid
        // contents up to its end, and a size of -1 means no cut.
        auto packed = [](const std::function<void(TraceMetadata&)>& change, int size = -1) {
            TraceMetadata m = frozen_meta(3, 6);
            m.capacity = 8;
            change(m);
            QByteArray bytes = to_qbytes(pack_trace_metadata(m));
            if (size >= 0) bytes.truncate(size);
            return bytes;
        };
        auto same = [](TraceMetadata&) {};
        QTest::newRow("26 bytes") << packed(same, 26) << invalid;
        QTest::newRow("empty") << QByteArray() << invalid;
        QTest::newRow("status 1") << packed([](TraceMetadata& m) { m.status = 1; }) << invalid;
        QTest::newRow("protocol 4") << packed([](TraceMetadata& m) { m.protocol = 4; }) << invalid;
        QTest::newRow("protocol 0") << packed([](TraceMetadata& m) { m.protocol = 0; }) << invalid;
        QTest::newRow("protocol 2 in 30 bytes")
            << packed([](TraceMetadata& m) { m.protocol = 2; }, 30) << length;
        QTest::newRow("protocol 3 in 38 bytes") << packed(same, 38) << length;
        // Both the length and the state are wrong here. The expected text is the one for the
        // length, so that check has to come before the recorder flags are judged.
        QTest::newRow("protocol 3 in 27 bytes, not frozen")
            << packed([](TraceMetadata& m) { m.recorder_flags = TRACE_FLAG_TRIGGERED; }, 27)
            << length;
        QTest::newRow("frozen, no trigger")
            << packed([](TraceMetadata& m) { m.recorder_flags = TRACE_FLAG_FROZEN; })
            << not_triggered;
        QTest::newRow("trigger, not frozen")
            << packed([](TraceMetadata& m) { m.recorder_flags = TRACE_FLAG_TRIGGERED; })
            << not_frozen;
        // Three things are wrong at once, and the missing trigger must be the one reported: it
        // comes before the frozen flag and before the count.
        QTest::newRow("no flags, count 0") << packed([](TraceMetadata& m) {
            m.recorder_flags = 0;
            m.count = 0;
        }) << not_triggered;
        QTest::newRow("count 0") << packed([](TraceMetadata& m) { m.count = 0; }) << bad_count;
        // 9 in a capacity of 8 is refused, while the row with exactly 8 further down is accepted,
        // which fixes the edge of the range.
        QTest::newRow("count one above capacity")
            << packed([](TraceMetadata& m) { m.count = 9; }) << bad_count;
        QTest::newRow("count above an empty capacity") << packed([](TraceMetadata& m) {
            m.count = 1;
            m.capacity = 0;
        }) << bad_count;
        QTest::newRow("count equal to capacity")
            << packed([](TraceMetadata& m) { m.count = 8; }) << QString();
        // For protocol 1 the 27 bytes are complete, although the same length is too short for
        // protocol 3 above. The length needed depends on the protocol.
        QTest::newRow("protocol 1 in 27 bytes")
            << packed([](TraceMetadata& m) { m.protocol = 1; }) << QString();
        QTest::newRow("protocol 2 in 39 bytes")
            << packed([](TraceMetadata& m) { m.protocol = 2; }) << QString();
    }
    void metadata_checks() {
        QFETCH(QByteArray, payload);
        QFETCH(QString, reason);
        // Eight samples cover every row that is accepted, whether it announces 6 or 8.
        Harness h(frozen_meta(3, 8));
        // Without this, an answer of protocol 1 or 2 would be followed by samples packed for
        // protocol 3, and the rows expected to succeed would fail on their samples. An answer that
        // can't be decoded leaves the protocol alone, since no sample is asked for then.
        if (const auto meta = unpack_trace_metadata(ByteView(
                reinterpret_cast<const uint8_t*>(payload.constData()), size_t(payload.size()))))
            h.drive.meta.protocol = meta->protocol;  // the samples follow the answered layout
        h.drive.metadata_answer = payload;
        QVERIFY(h.run());
        QCOMPARE(h.results.size(), size_t(1));
        QCOMPARE(h.busy, (std::vector<bool>{true, false}));
        QVERIFY(h.status_poll.isActive());
        if (reason.isEmpty()) {
            QVERIFY2(h.results[0].ok, qPrintable(h.results[0].reason));
            // The metadata stays available after the download has ended, and the number of rows
            // and requests is checked against it.
            const auto meta = h.trace->metadata();
            QVERIFY(meta);
            QCOMPARE(h.results[0].rows, int(meta->count));
            QCOMPARE(h.drive.sent.size(), size_t(meta->count) + 1);
            QVERIFY(QFile::exists(h.results[0].csv_path));
            return;
        }
        QVERIFY(!h.results[0].ok);
        QCOMPARE(h.results[0].reason, reason);
        QCOMPARE(h.drive.sent.size(), size_t(1));  // no sample was asked for
        QCOMPARE(h.texts.back().text, "❌ " + reason);
        QCOMPARE(h.texts.back().colour, QString("#b00020"));
        QVERIFY(h.texts.back().bold);
        QCOMPARE(h.drive.events.back().first, "高速故障瞬态读取失败；" + reason);
        QCOMPARE(h.drive.events.back().second, EventLevel::Error);
        // Empty also when the folder was never created, so a refused download leaves nothing in
        // it.
        QVERIFY(h.files().isEmpty());
    }

    void sample_checks_data() {
        QTest::addColumn<int>("protocol");
        // The fault travels as an int, a type Qt's test tables know without registration, and is
        // cast back in the test.
        QTest::addColumn<int>("fault");
        QTest::newRow("status 1") << 3 << int(ScriptedDrive::SampleFault::Status);
        QTest::newRow("one byte short, protocol 3") << 3 << int(ScriptedDrive::SampleFault::Short);
        QTest::newRow("one byte short, protocol 2") << 2 << int(ScriptedDrive::SampleFault::Short);
        QTest::newRow("one byte short, protocol 1") << 1 << int(ScriptedDrive::SampleFault::Short);
        QTest::newRow("protocol 2 layout for protocol 3")
            << 3 << int(ScriptedDrive::SampleFault::OtherLayout);
    }
    void sample_checks() {
        QFETCH(int, protocol);
        QFETCH(int, fault);
        Harness h(frozen_meta(protocol, 6));
        // Spoiling the fourth sample leaves three good ones, so the result must report 3 rows and
        // the log must hold five requests. A bad answer ends the download at once and isn't
        // retried as a lost one is.
        h.drive.sample_fault[3] = ScriptedDrive::SampleFault(fault);
        QVERIFY(h.run());
        QVERIFY(!h.results[0].ok);
        QCOMPARE(h.results[0].reason, QString("故障瞬态样本返回无效"));
        QCOMPARE(h.results[0].rows, 3);
        QCOMPARE(h.texts.back().text, QString("❌ 故障瞬态样本返回无效"));
        QCOMPARE(h.drive.sent.size(), size_t(5));  // metadata and samples 0 to 3
        // The three good samples are dropped too: a partial trace is never saved.
        QVERIFY(h.files().isEmpty());
        QVERIFY(h.status_poll.isActive());
    }

    // Copies of sample k-1 arrive before sample k; the count resets with every expected answer.
    void stale_answers_data() {
        QTest::addColumn<int>("copies");
        QTest::addColumn<bool>("ok");
        // Twelve is the last number tolerated, and the thirteenth stale answer in a row ends the
        // download before the real sample 3 is reached.
        QTest::newRow("one late duplicate") << 1 << true;
        QTest::newRow("twelve in a row") << 12 << true;
        QTest::newRow("thirteen in a row") << 13 << false;
    }
    void stale_answers() {
        QFETCH(int, copies);
        QFETCH(bool, ok);
        constexpr int N = 8;
        Harness h(frozen_meta(3, N));
        h.drive.stale_before[3] = copies;
        // A second, separate disturbance. After twelve copies at sample 3 it would be the
        // thirteenth if the count carried on, but it is expected as 1/12 because sample 3 arrived
        // in between.
        h.drive.stale_before[5] = 1;
        QVERIFY(h.run());
        QCOMPARE(h.results[0].ok, ok);

        QStringList warnings;
        for (const auto& [message, level] : h.drive.events)
            if (level == EventLevel::Warning) warnings << message;
        QStringList expected;
        // Each tolerated copy gives one warning. The thirteenth gives the error instead, so the
        // list stops at 12.
        for (int n = 1; n <= std::min(copies, 12); ++n)
            expected << QString("高速故障瞬态收到重复/迟到帧；期望=3；实际=2；容错=%1/12").arg(n);
        if (!ok) {
            QCOMPARE(warnings, expected);
            const QString reason = "故障瞬态序号连续不匹配：期望3，最后收到2，已容错12次";
            QCOMPARE(h.results[0].reason, reason);
            QCOMPARE(h.texts.back().text, "❌ " + reason);
            QVERIFY(h.files().isEmpty());
            return;
        }
        expected << "高速故障瞬态收到重复/迟到帧；期望=5；实际=4；容错=1/12";
        QCOMPARE(warnings, expected);
        // Nothing is resent for a stale answer, and none of them becomes a row.
        QCOMPARE(h.drive.sent.size(), size_t(N + 1));
        QFile csv(h.results[0].csv_path);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        // One line end for the header and one for each sample, so a stale copy written as a row
        // would raise the count.
        QCOMPARE(csv.readAll().count("\r\n"), N + 1);
        QCOMPARE(h.results[0].rows, N);
    }

    // One lost answer: the same request again after the full time-out, then on as usual.
    void lost_answer_is_retried() {
        constexpr int N = 6;
        Harness h(frozen_meta(3, N));
        h.drive.drop_first_answer_to = 4;
        QVERIFY(h.run());
        QVERIFY(h.results[0].ok);
        // The metadata, six samples and one repeat. Sample k is normally entry k + 1, so the first
        // request for sample 4 is entry 5 and its repeat is entry 6.
        QCOMPARE(h.drive.sent.size(), size_t(N + 2));
        QCOMPARE(h.drive.sent[5].payload, pack_trace_sample_request(4));
        QCOMPARE(h.drive.sent[6].payload, pack_trace_sample_request(4));
        QVERIFY(h.drive.sent[6].at_ns - h.drive.sent[5].at_ns >= 1500 * NS_PER_MS);
        // Entry 0 is the start event, so the warning is the very next one: the undisturbed samples
        // before it record nothing.
        QCOMPARE(h.drive.events.at(1).first, QString("高速故障瞬态响应超时；自动重试1/6"));
        QCOMPARE(h.drive.events.at(1).second, EventLevel::Warning);
    }

    // Seven sends of the same request, each a full time-out after the one before (~10.5 s).
    void no_answer_at_all() {
        Harness h(frozen_meta(3, 4));
        h.drive.silent = true;
        QVERIFY(h.run());
        // The first send and six retries. The seventh time-out is the one that gives up.
        QCOMPARE(h.drive.sent.size(), size_t(7));
        for (size_t k = 0; k < h.drive.sent.size(); ++k) {
            QCOMPARE(h.drive.sent[k].payload, pack_trace_metadata_request());
            if (k == 0) continue;
            const qint64 gap = h.drive.sent[k].at_ns - h.drive.sent[k - 1].at_ns;
            QVERIFY2(gap >= 1500 * NS_PER_MS,
                     qPrintable(QString("send %1 after %2 ns").arg(k).arg(gap)));
        }
        QStringList events;
        // The level's number is put in front of the message, so one list comparison covers texts,
        // levels and order: 0 for information, 1 for a warning and 2 for an error.
        for (const auto& [message, level] : h.drive.events)
            events << QString("%1 %2").arg(int(level)).arg(message);
        QStringList expected = {"0 读取高速故障瞬态；节点=5"};
        for (int n = 1; n <= 6; ++n)
            expected << QString("1 高速故障瞬态响应超时；自动重试%1/6").arg(n);
        expected << "2 高速故障瞬态读取失败；等待故障瞬态数据超时，已重试6次";
        QCOMPARE(events, expected);
        QCOMPARE(h.results[0].reason, QString("等待故障瞬态数据超时，已重试6次"));
        QCOMPARE(h.texts.back().text, QString("❌ 等待故障瞬态数据超时，已重试6次"));
        QVERIFY(h.status_poll.isActive());
    }

    void answers_taken_only_while_running() {
        Harness h(frozen_meta(3, 4));
        const QByteArray meta = to_qbytes(pack_trace_metadata(h.drive.meta));
        // The payload is valid, and it is refused only because no download is running. Nothing may
        // be shown or sent as a result.
        QVERIFY(!h.trace->handle_command_result(CAN_FUNC_DIAG_TRACE, 0, meta));
        QVERIFY(h.texts.empty());
        QVERIFY(h.drive.sent.empty());

        // The drive stays silent so that the only answers are those the test passes in by hand.
        h.drive.silent = true;
        QVERIFY(h.trace->read_diag_trace());
        // An answer to another function is refused even while a download runs, and it leaves the
        // metadata unset. The same bytes under the right function are taken just after.
        QVERIFY(!h.trace->handle_command_result(CAN_FUNC_DIAG_TRACE + 1, 0, meta));
        QVERIFY(!h.trace->metadata());
        QVERIFY(h.trace->handle_command_result(CAN_FUNC_DIAG_TRACE, 0, meta));
        QVERIFY(h.trace->metadata());
        h.trace->cancel();
    }

    void start_rules() {
        Harness h(frozen_meta(3, 4));
        h.drive.is_connected = false;
        QVERIFY(!h.trace->read_diag_trace());
        QVERIFY(!h.trace->active());
        QVERIFY(h.drive.sent.empty());
        // A refused start leaves no trace at all: no text, no busy signal and no event, and the
        // status poll keeps running.
        QVERIFY(h.texts.empty() && h.busy.empty() && h.drive.events.empty());
        QVERIFY(h.status_poll.isActive());

        h.drive.is_connected = true;
        h.drive.silent = true;
        QVERIFY(h.trace->read_diag_trace());
        // A second start reports true, since a download is running, but it sends no request and
        // doesn't signal busy again.
        QVERIFY(h.trace->read_diag_trace());  // running: left alone
        QCOMPARE(h.drive.sent.size(), size_t(1));
        QCOMPARE(h.busy, std::vector<bool>{true});
        h.trace->cancel();
    }

    // The recording's fail-safe ends a download between two requests: polling back, no text,
    // no result, and the request that was due is never sent, even into the next download.
    void cancel_between_requests() {
        constexpr int N = 4;
        Harness h(frozen_meta(3, N));
        bool cancelled = false;
        QObject::connect(h.trace.get(), &DiagTrace::text_changed, [&](const QString& text) {
            // Right after the metadata has been handled, before the first sample is due.
            if (!cancelled && text.contains("已冻结"))
                QTimer::singleShot(0, h.trace.get(), [&] {
                    cancelled = true;
                    h.trace->cancel();
                });
        });
        QVERIFY(h.trace->read_diag_trace());
        // Turns the event loop until the hook has run; without that neither the drive's answer nor
        // the cancelling timer would fire.
        QTRY_VERIFY(cancelled);
        QVERIFY(!h.trace->active());
        QVERIFY(h.status_poll.isActive());
        QCOMPARE(h.status_poll.interval(), 50);
        QCOMPARE(h.busy, (std::vector<bool>{true, false}));
        // The start and the progress text: cancelling adds none of its own.
        QCOMPARE(h.texts.size(), size_t(2));
        QVERIFY(h.results.empty());

        // The same object must be able to start again, with nothing left over from the cancelled
        // run.
        QVERIFY(h.run());
        QCOMPARE(h.results.size(), size_t(1));
        QVERIFY(h.results[0].ok);
        std::vector<Bytes> payloads;
        for (const auto& sent : h.drive.sent) payloads.push_back(sent.payload);
        // The two metadata requests stand next to each other. A sample request still pending from
        // the cancelled download would appear between them or among the samples, so the exact list
        // of six rules it out.
        std::vector<Bytes> expected = {pack_trace_metadata_request(),
                                       pack_trace_metadata_request()};
        for (int k = 0; k < N; ++k) expected.push_back(pack_trace_sample_request(uint16_t(k)));
        QCOMPARE(payloads, expected);
    }

    void polling_resume_rules_data() {
        QTest::addColumn<bool>("connected_at_end");
        QTest::addColumn<bool>("recording_runs");
        QTest::addColumn<bool>("status_after");
        QTest::addColumn<bool>("param_after");
        QTest::newRow("connected, recording") << true << true << true << true;
        QTest::newRow("connected, recording over") << true << false << true << false;
        QTest::newRow("disconnected") << false << true << false << false;
    }
    void polling_resume_rules() {
        QFETCH(bool, connected_at_end);
        QFETCH(bool, recording_runs);
        QFETCH(bool, status_after);
        QFETCH(bool, param_after);
        Harness h(frozen_meta(3, 4));
        // Here both polls run beforehand, so whether each comes back depends on the connection and
        // on its own condition.
        h.param_poll.start(200);
        // Three bytes are far too few for metadata, so the download fails at its first answer.
        // That is the quickest way to its end, where the polls are resumed.
        h.drive.metadata_answer = QByteArray(3, '\0');
        // The conditions change after the polls have been stopped, so the expected results hold
        // only if they are judged at the end and not remembered from the start.
        h.drive.on_send = [&](const Bytes&) {
            // Inside a lambda a failed check returns from the lambda alone, but it still marks the
            // test as failed.
            QVERIFY(!h.status_poll.isActive() && !h.param_poll.isActive());
            h.drive.is_connected = connected_at_end;
            h.recording_runs = recording_runs;
            h.status_poll.setInterval(7);  // the remembered interval wins
            h.param_poll.setInterval(7);
        };
        QVERIFY(h.run());
        QVERIFY(!h.results[0].ok);
        QCOMPARE(h.status_poll.isActive(), status_after);
        QCOMPARE(h.param_poll.isActive(), param_after);
        // The interval is checked only for a poll that was resumed, as one left off has no reason
        // to get its old interval back.
        if (status_after) QCOMPARE(h.status_poll.interval(), 50);
        if (param_after) QCOMPARE(h.param_poll.interval(), 200);
    }

    // A folder that cannot be made, or a summary that cannot be written: nothing stays.
    void save_failure_data() {
        QTest::addColumn<bool>("folder_under_file");
        QTest::newRow("folder under a regular file") << true;
        QTest::newRow("summary cannot be written") << false;
    }
    void save_failure() {
        QFETCH(bool, folder_under_file);
        // One sample of protocol 1 makes the smallest CSV, which the limit below needs: the CSV
        // has to be shorter than the summary.
        Harness h(frozen_meta(1, 1));
        std::optional<FileSizeLimit> limit;
        if (folder_under_file) {
            const QString file = h.tmp.filePath("plain");
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.close();
            // A path below a regular file can't become a directory, so the save fails before any
            // file is opened.
            h.folder = file + "/故障瞬态";
        } else {
            const rlim_t bytes = summary_stopping_limit(h);
            QVERIFY(bytes > 0);
            limit.emplace(bytes);
        }
        QVERIFY(h.run());
        // Destroying the limit object right after the download confines it to the save, away from
        // the rest of the test.
        limit.reset();
        QVERIFY(!h.results[0].ok);
        QVERIFY2(h.results[0].reason.startsWith("保存故障瞬态失败："),
                 qPrintable(h.results[0].reason));
        QCOMPARE(h.texts.back().text, "❌ " + h.results[0].reason);
        QCOMPARE(h.drive.events.back().first, "高速故障瞬态读取失败；" + h.results[0].reason);
        QCOMPARE(h.drive.events.back().second, EventLevel::Error);
        QVERIFY(h.status_poll.isActive());
        QCOMPARE(h.busy, (std::vector<bool>{true, false}));
        // Read from the folder the harness now points to. In the summary case the CSV fitted
        // within the limit, so an empty list means that it was taken away again.
        const QStringList left = QDir(h.folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(',')));
    }

    // The file name carries the second of the save. Names an earlier trace holds are never
    // written over: the new pair takes the first free suffix, and a save that fails removes
    // only its own files.
    void taken_names_get_a_suffix_data() {
        QTest::addColumn<QStringList>("taken");  // per stamp: the names an earlier trace holds
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("csv and summary") << QStringList{".csv", ".txt"} << false << "_2";
        // One file of the pair is enough to rule a name out, here and in the next row. Otherwise
        // the new CSV would stand beside a summary that belongs to another trace.
        QTest::newRow("summary alone") << QStringList{".txt"} << false << "_2";
        QTest::newRow("csv alone") << QStringList{".csv"} << false << "_2";
        QTest::newRow("the first suffix too")
            << QStringList{".csv", ".txt", "_2.csv", "_2.txt"} << false << "_3";
        // The suffix isn't looked at in this row; what counts is that the earlier files survive
        // the clean-up.
        QTest::newRow("this save fails") << QStringList{".csv", ".txt"} << true << "";
    }
    void taken_names_get_a_suffix() {
        QFETCH(QStringList, taken);
        QFETCH(bool, fails);
        QFETCH(QString, suffix);
        Harness h(frozen_meta(1, 1));
        QVERIFY(QDir().mkpath(h.folder));
        // An earlier trace's files for every second the save may fall in.
        std::map<QString, QByteArray> earlier;
        const QDateTime now = QDateTime::currentDateTime();
        // The second of the save isn't known in advance, so the names for ten seconds from now on
        // are all occupied and the save meets a taken one whichever it falls in.
        for (int s = 0; s < 10; ++s) {
            const QString stem =
                "BUILD76_FAULT_TRACE_" + now.addSecs(s).toString("yyyyMMdd_HHmmss");
            for (const QString& end : taken) {
                const QString path = QDir(h.folder).filePath(stem + end);
                QFile f(path);
                QVERIFY(f.open(QIODevice::WriteOnly));
                // The content carries the file's own name, so an overwritten or exchanged file can
                // be told from an untouched one.
                earlier[path] = ("earlier trace " + stem + end).toUtf8();
                f.write(earlier[path]);
            }
        }
        std::optional<FileSizeLimit> limit;
        if (fails) {
            // The limit is set after the earlier files are in place, so it bears on the download's
            // files and not on the preparation.
            const rlim_t bytes = summary_stopping_limit(h);
            QVERIFY(bytes > 0);
            limit.emplace(bytes);
        }
        QVERIFY(h.run());
        limit.reset();

        for (const auto& [path, content] : earlier) {
            QFile f(path);
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(path));
            QCOMPARE(f.readAll(), content);
        }
        const DiagTraceResult& r = h.results.at(0);
        const QStringList files = h.files();
        if (fails) {
            QVERIFY(!r.ok);
            QVERIFY2(r.reason.startsWith("保存故障瞬态失败："), qPrintable(r.reason));
            // The contents were compared above. An equal number of files adds that the failed save
            // left none of its own behind.
            QCOMPARE(files.size(), qsizetype(earlier.size()));
            return;
        }
        QVERIFY2(r.ok, qPrintable(r.reason));
        const QString name = QFileInfo(r.csv_path).fileName();
        QVERIFY2(QRegularExpression("^BUILD76_FAULT_TRACE_\\d{8}_\\d{6}" + suffix + "\\.csv$")
                     .match(name)
                     .hasMatch(),
                 qPrintable(name));
        QCOMPARE(r.summary_path, r.csv_path.chopped(4) + ".txt");
        // Exactly one new pair, so a name that was tried and found taken left no extra file.
        QCOMPARE(files.size(), qsizetype(earlier.size()) + 2);
        QFile summary(r.summary_path);
        QVERIFY(summary.open(QIODevice::ReadOnly));
        QCOMPARE(summary.readAll(), diag_trace_summary(h.drive.meta, h.drive.samples).toUtf8());
        QVERIFY(h.texts.back().text.endsWith("CSV：" + r.csv_path + "\n摘要：" + r.summary_path));
    }

    // Downloads one after the other until two fall in the same second: each keeps its pair.
    void downloads_in_one_second_keep_each_trace() {
        Harness h(frozen_meta(3, 3));
        std::set<QString> seconds;
        QStringList first_rows;  // each download's first sample, told apart by its bus voltage
        bool shared = false;
        for (int run = 0; run < 10 && !shared; ++run) {
            // The raw voltage marks the run, 10.00 V for the first and 10.01 V for the second, so
            // a CSV overwritten by a later download would show the wrong first row.
            h.drive.samples[0].vbus_raw_cv = uint16_t(1000 + run);
            first_rows << strings(diag_trace_row(h.drive.meta, h.drive.samples[0])).join(',');
            QVERIFY(h.run());
            QCOMPARE(h.results.size(), size_t(run + 1));
            const DiagTraceResult& r = h.results.back();
            QVERIFY2(r.ok, qPrintable(r.reason));
            // BUILD84_FAULT_TRACE_ has 20 characters, and the 15 after it are the date, an
            // underscore and the time. A failed insertion means that an earlier run had the same
            // second.
            shared = !seconds.insert(QFileInfo(r.csv_path).fileName().mid(20, 15)).second;
        }
        // A download of three samples has pauses of 8 ms, so two soon share a second. The first
        // two may still straddle a change of second, which is why the loop allows up to ten runs.
        QVERIFY(shared);
        // Two files for every run, so the runs within one second have separate names as well.
        QCOMPARE(h.files().size(), 2 * first_rows.size());
        for (qsizetype run = 0; run < first_rows.size(); ++run) {
            QFile csv(h.results[size_t(run)].csv_path);
            QVERIFY(csv.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(csv.readAll()).split("\r\n").value(1), first_rows[run]);
        }
    }
};

// Supplies the main function with the application object that the timers and event loops above
// depend on.
QTEST_MAIN(TestDiagTrace)
#include "test_diag_trace.moc"
