// The files of a complete test recording: the polled-parameter table, PARAMETERS.csv with its
// names, sources and flushing, EVENTS.log, the ordered JSON of the state snapshots and the
// summary text.
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <limits>
#include <set>

#include "common/csv.h"
#include "common/file_size_limit.h"
#include "recording/complete_record_files.h"

namespace {

// A file that cannot be opened reads as empty, the same as a file of zero bytes. The content
// checks below expect at least a BOM, so a missing file still fails them.
QByteArray read_all(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// The UTF-8 byte order mark, spelled out byte by byte. It must stay above PARAMETER_HEADER, which
// is built from it: namespace-scope objects in one source file are initialised in the order they
// are written.
const QByteArray BOM("\xEF\xBB\xBF");
// The exact bytes of a freshly opened parameter file: BOM, seven column names and CRLF. Its byte
// length is also the offset at which parameter_rows starts reading, so a changed column has to be
// changed here too.
const QByteArray PARAMETER_HEADER = BOM + "时间,相对开始_s,参数编号,参数名称,数值,属性,来源\r\n";

// The rows after the header, each split into its fields.
std::vector<std::vector<std::string>> parameter_rows(const QString& path) {
    // An empty result has two meanings: no rows yet, or at least one malformed line. Callers
    // compare the row count with a number above zero, so one torn line makes the whole comparison
    // fail instead of passing as a shorter file.
    std::vector<std::vector<std::string>> rows;
    const QByteArray text = read_all(path);
    // The header is skipped by length alone, without comparing it. The text after the last newline
    // becomes an empty final piece, which the loop skips. The split takes place before CSV
    // parsing, so it relies on no field containing a newline.
    const QList<QByteArray> lines = text.mid(PARAMETER_HEADER.size()).split('\n');
    for (const QByteArray& line : lines) {
        if (line.isEmpty()) continue;
        // Splitting at '\n' leaves the '\r' of each CRLF on the line. A line without it was cut
        // off in the middle or ended in the wrong way.
        if (!line.endsWith('\r')) return {};
        // The view leaves out the trailing '\r', which would otherwise end up in the last field.
        // It points into the line's own bytes, and those live in the list until the loop is over.
        const auto fields = read_csv_row(std::string_view(line.constData(), line.size() - 1));
        if (!fields) return {};
        rows.push_back(*fields);
    }
    return rows;
}

// Keys in stored order, so comparing the list checks the order as well as the set of keys. A value
// that is not an object makes std::get throw.
QStringList keys_of(const OrderedJson& json) {
    QStringList keys;
    for (const auto& member : std::get<OrderedJson::Object>(json.value))
        keys << QString::fromStdString(member.first);
    return keys;
}

// Returns a reference into the given json, which must therefore outlive the result. The first
// member with the key wins.
const OrderedJson& member(const OrderedJson& json, const std::string& key) {
    for (const auto& m : std::get<OrderedJson::Object>(json.value))
        if (m.first == key) return m.second;
    // Static, because the function returns a reference and a local would be gone by then. It holds
    // a string and not an object, so passing it on to keys_of throws instead of looking like an
    // empty object.
    static const OrderedJson missing = OrderedJson::of(std::string("<missing>"));
    return missing;
}

// Times on one fixed day in the local time zone, so that the expected texts can be written out in
// full and a difference between two of them depends on the clock times alone.
QDateTime local(int hour, int minute, int second, int ms) {
    return QDateTime(QDate(2026, 9, 28), QTime(hour, minute, second, ms));
}

// The closing block of the summary, identical with and without data. Both expected texts append
// it, so a change to the file list is made once.
const char* const SUMMARY_FILES =
    "文件:\n"
    "CAN原始报文: CAN.csv\n"
    "完整波形数据: WAVE.csv\n"
    "控制器内部诊断参数: PARAMETERS.csv\n"
    "测试操作事件: EVENTS.log\n"
    "开始/结束状态: START_STATE.json / END_STATE.json\n"
    "说明: 输出转矩字段为模型估算；外部测功机峰值和人工时间标记均可留空。\n";

}  // namespace

// QtTest runs each private slot as a separate test. Each one that writes files does so in a
// temporary directory of its own, so none depends on what another left behind.
class TestCompleteRecordFiles : public QObject {
    Q_OBJECT
  private slots:
    void polled_table() {
        const std::vector<PolledParameter>& table = complete_polled_parameters();
        // The fixed size is also what makes index 51 below the last entry, so the spot checks
        // reach both ends of the table.
        QCOMPARE(table.size(), size_t(52));
        struct Spot {
            size_t index;
            int number;
            const char* name;
        };
        // Samples taken at both ends and in between. They pin index, number and name together: a
        // row inserted early shifts all later ones, and then the wrong number turns up at a known
        // index.
        for (const Spot& spot :
             {Spot{0, 1025, "电机编码器位置_rad"}, Spot{1, 1026, "减速器编码器位置_rad"},
              Spot{4, 1077, "请求调制幅值"}, Spot{11, 1088, "当前编码器保持样本数"},
              Spot{12, 1114, "原始计数电机速度_rad_s"}, Spot{20, 1139, "当前允许Iq_A"},
              Spot{33, 1152, "nFAULT_EN_nSLEEP与运行状态"}, Spot{45, 1164, "Build82释放保护状态位"},
              Spot{50, 1169, "Build82动作时实际Iq_A"}, Spot{51, 1170, "Build82动作时母线电压_V"}}) {
            QCOMPARE(table[spot.index].number, spot.number);
            QCOMPARE(QString::fromUtf8(table[spot.index].name), QString::fromUtf8(spot.name));
        }
        // Polled row by row, left pair first: the numbers rise throughout.
        std::set<std::string_view> names;
        for (size_t i = 0; i < table.size(); ++i) {
            // Strictly rising also rules out duplicate numbers. The first row has no predecessor
            // and is left out. The message carries the index of the row that broke the order.
            if (i) QVERIFY2(table[i - 1].number < table[i].number, qPrintable(QString::number(i)));
            // The lookup has to return the very name the table holds for that number, so the table
            // and the function cannot drift apart.
            QCOMPARE(polled_parameter_name(table[i].number), std::optional(table[i].name));
            names.insert(table[i].name);
        }
        // A set keeps one copy of equal names, so two rows sharing a name would leave it smaller
        // than the table.
        QCOMPARE(names.size(), table.size());
        // The lookup matches exactly: a number inside the covered range but without a row gives
        // nothing, not the nearest entry.
        QCOMPARE(polled_parameter_name(1029), std::nullopt);  // between two entries
        QCOMPARE(polled_parameter_name(259), std::nullopt);   // a flash setting
    }

    void parameter_rows_written_and_read_back() {
        // Declared before the log and so destroyed after it: the directory outlives the object
        // writing into it.
        QTemporaryDir dir;
        const QString path = dir.filePath("PARAMETERS.csv");
        ParameterLog log;
        QVERIFY(!log.is_open());
        // open reports through an optional: nullopt is success, a value is the error. The check
        // therefore reads the other way round from the bool that write returns.
        QCOMPARE(log.open(path.toStdString()), std::nullopt);
        QVERIFY(log.is_open());
        QCOMPARE(read_all(path), PARAMETER_HEADER);  // header flushed at once

        struct Case {
            const char* time;
            double relative;
            int number;
            double value;
            int attribute;
            // The expected columns in file order: relative time with three decimals, number as
            // four hex digits, name, value, attribute as two hex digits, source. For example 1027
            // is 0x0403 and attribute 255 is 0xFF.
            std::vector<std::string> fields;  // after the time
        };
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // The cases cover the edges of each column. A float 0.1 widened to double keeps its digits
        // as 0.10000000149011612, a whole 2 reads "2.0", and NaN reads "nan". Relative times below
        // zero are written as "0.000", without a minus sign, for -0.0004 and -0.0 as well as for
        // -5.0. Numbers outside the polled table get the operator source, and those with no known
        // name "其他参数".
        const std::vector<Case> cases = {
            {"2026-09-28 14:03:07.042",
             2.5,
             1027,
             double(0.1f),
             1,
             {"2.500", "0x0403", "实际Iq_A", "0.10000000149011612", "0x01", "周期诊断"}},
            // In the catalogue too ("当前允许Iq"): the polled name and source win.
            {"t2",
             0.0005,
             1139,
             1.5,
             1,
             {"0.001", "0x0473", "当前允许Iq_A", "1.5", "0x01", "周期诊断"}},
            {"t3",
             12.0,
             259,
             2.0,
             4,
             {"12.000", "0x0103", "电流限幅", "2.0", "0x04", "操作员/停止快照"}},
            {"t4",
             3600.25,
             0x7001,
             0.0,
             255,
             {"3600.250", "0x7001", "其他参数", "0.0", "0xFF", "操作员/停止快照"}},
            {"t5",
             -0.0004,
             1170,
             -48.25,
             1,
             {"0.000", "0x0492", "Build82动作时母线电压_V", "-48.25", "0x01", "周期诊断"}},
            {"t6",
             -0.0,
             1040,
             1e-05,
             1,
             {"0.000", "0x0410", "其他参数", "1e-05", "0x01", "操作员/停止快照"}},
            {"t7",
             -5.0,
             1027,
             nan,
             255,
             {"0.000", "0x0403", "实际Iq_A", "nan", "0xFF", "周期诊断"}},
        };
        for (const Case& c : cases)
            QVERIFY(log.write(c.time, c.relative, c.number, c.value, c.attribute));
        // The count already includes rows not yet flushed: seven rows are fewer than one batch.
        // close then writes them out and returns the number kept.
        QCOMPARE(log.count(), int(cases.size()));
        QCOMPARE(log.close(), int(cases.size()));
        QVERIFY(!log.is_open());

        const auto rows = parameter_rows(path);
        QCOMPARE(rows.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            // The time text is passed through unchanged, "t2" included, so the log neither parses
            // nor reformats it.
            std::vector<std::string> expected = {cases[i].time};
            expected.insert(expected.end(), cases[i].fields.begin(), cases[i].fields.end());
            QCOMPARE(rows[i], expected);
        }
        // The newest value per number stays for the end snapshot and the summary after close.
        const std::map<int, double>& latest = log.latest();
        // Seven rows but six numbers, as 1027 was written twice. Its later NaN replaced the
        // earlier 0.1, so the newest value wins even when it is not a number.
        QCOMPARE(latest.size(), size_t(6));
        QVERIFY(std::isnan(latest.at(1027)));
        QCOMPARE(latest.at(259), 2.0);
        QCOMPARE(latest.at(1170), -48.25);

        // A new recording starts from nothing.
        QCOMPARE(log.open(path.toStdString()), std::nullopt);
        // Reopening the same path empties the file and clears both the count and the latest
        // values, which had survived the close until here.
        QCOMPARE(log.count(), 0);
        QVERIFY(log.latest().empty());
        // Opening twice is refused with an error and leaves the running recording as it was. The
        // file still holds just its header after the close.
        QVERIFY(log.open(path.toStdString()).has_value());  // already open
        log.close();
        QCOMPARE(read_all(path), PARAMETER_HEADER);
    }

    void parameter_rows_reach_the_disk_every_20th_row() {
        QTemporaryDir dir;
        const QString path = dir.filePath("PARAMETERS.csv");
        ParameterLog log;
        QCOMPARE(log.open(path.toStdString()), std::nullopt);
        // Size with no rows in it, the baseline for the check that nothing more has arrived. A new
        // QFileInfo is made for each measurement because one object may return a cached size.
        const qint64 header_size = QFileInfo(path).size();
        // Starts at 1 to write one row fewer than a batch, so the next write is the one that
        // triggers the flush.
        for (int i = 1; i < ParameterLog::FLUSH_ROWS; ++i) QVERIFY(log.write("t", i, 1025, i, 1));
        QCOMPARE(QFileInfo(path).size(), header_size);  // 19 rows still held back
        QVERIFY(log.write("t", 20, 1025, 20, 1));
        QCOMPARE(parameter_rows(path).size(), size_t(20));
        // The first row of the second batch is held back again: the flush follows the number of
        // rows since the last one, not the fact that an earlier flush took place.
        QVERIFY(log.write("t", 21, 1025, 21, 1));
        QCOMPARE(parameter_rows(path).size(), size_t(20));
        // Rows 22 to 39 bring the held rows to 19, one short of the next flush. Row 40 then moves
        // the file from 20 to 40 rows in one step.
        for (int i = 22; i < 40; ++i) QVERIFY(log.write("t", i, 1025, i, 1));
        QCOMPARE(parameter_rows(path).size(), size_t(20));
        QVERIFY(log.write("t", 40, 1025, 40, 1));
        QCOMPARE(parameter_rows(path).size(), size_t(40));
        QVERIFY(log.write("t", 41, 1025, 41, 1));
        QCOMPARE(parameter_rows(path).size(), size_t(40));
        QCOMPARE(log.close(), 41);  // close flushes the rest
        const auto rows = parameter_rows(path);
        QCOMPARE(rows.size(), size_t(41));
        // Field 1 is the relative time, here equal to the row number, so "41.000" shows that the
        // last row written is also the last in the file.
        QCOMPARE(rows.back()[1], std::string("41.000"));
    }

    void a_parameter_write_failure_loses_only_its_rows() {
        QTemporaryDir dir;
        const QString path = dir.filePath("PARAMETERS.csv");
        ParameterLog log;
        QCOMPARE(log.open(path.toStdString()), std::nullopt);
        // One full batch, flushed by its last row. Its size is the point to which the file must
        // return after the failure.
        for (int i = 0; i < ParameterLog::FLUSH_ROWS; ++i) QVERIFY(log.write("t", 1, 1025, 1, 1));
        const qint64 flushed = QFileInfo(path).size();
        bool failed = false;
        {
            // A row written below takes 67 bytes, so 100 bytes hold one whole row and part of a
            // second. The flush can therefore start and break off inside a row, which is the case
            // that could leave a torn line. The limit ends with the block.
            FileSizeLimit limit(flushed + 100);  // room for some rows, not for twenty
            // write stands on the left of || so that it runs in each round. With the operands
            // swapped, the first failure would short-circuit the remaining calls and fewer rows
            // would be tried.
            for (int i = 0; i < ParameterLog::FLUSH_ROWS; ++i)
                failed = !log.write("t", 2, 1026, 2.5, 1) || failed;
        }
        QVERIFY(failed);
        QVERIFY(!log.error().empty());
        // A failed flush does not end the recording: the log stays open and accepts later rows,
        // while error() keeps the reason.
        QVERIFY(log.is_open());
        QCOMPARE(QFileInfo(path).size(), flushed);  // no torn row left behind
        QCOMPARE(log.latest().at(1026), 2.5);       // kept although its row was lost
        // The count is that of the rows in the file, the lost ones left out.
        QCOMPARE(log.count(), ParameterLog::FLUSH_ROWS);
        QCOMPARE(int(parameter_rows(path).size()), log.count());
        // Rows after the failure are tried again and land behind the earlier ones.
        for (int i = 0; i < ParameterLog::FLUSH_ROWS; ++i) QVERIFY(log.write("t", 3, 1027, 3, 1));
        QCOMPARE(int(parameter_rows(path).size()), 2 * ParameterLog::FLUSH_ROWS);
        std::string failure;
        // close reports just its own flush. The earlier failure was signalled by write and does
        // not appear here again, and the returned count leaves out the lost rows.
        QCOMPARE(log.close(&failure), 2 * ParameterLog::FLUSH_ROWS);
        QVERIFY(failure.empty());
        const auto rows = parameter_rows(path);
        QCOMPARE(rows.size(), size_t(40));
        // After cutting the file back, the writing position has to move back too. Otherwise the
        // next batch would start beyond the end and the gap would show up as extra bytes before
        // the first field of a row.
        for (const auto& row : rows) QCOMPARE(row[0], std::string("t"));  // no gap before a row
        // 0x0401 is 1025 and 0x0403 is 1027: the first and third batches stand next to each other,
        // with no row of the lost 1026 batch counted between them.
        QCOMPARE(rows.front()[2], std::string("0x0401"));
        QCOMPARE(rows.back()[2], std::string("0x0403"));

        // The parent directory does not exist and is not created, so open returns an error. The
        // log stays closed and write then answers false.
        ParameterLog elsewhere;
        QVERIFY(elsewhere.open((dir.path() + "/missing/PARAMETERS.csv").toStdString()));
        QVERIFY(!elsewhere.write("t", 1, 1025, 1, 1));
    }

    // The disk fills just before the close: the rows still held are lost, and the count says so.
    void a_failed_last_flush_counts_the_rows_kept() {
        QTemporaryDir dir;
        const QString path = dir.filePath("PARAMETERS.csv");
        ParameterLog log;
        QCOMPARE(log.open(path.toStdString()), std::nullopt);
        // 25 rows: the 20th flushes the first batch and five stay in memory. All writes succeed,
        // so the loss can only show at the close.
        for (int i = 0; i < ParameterLog::FLUSH_ROWS + 5; ++i)
            QVERIFY(log.write("t", 1, 1025, 1, 1));
        QCOMPARE(log.count(), ParameterLog::FLUSH_ROWS + 5);
        std::string failure;
        // A value no count can have, so the check below cannot pass on a leftover.
        int kept = -1;
        {
            // A limit equal to the current size leaves no room for even one byte. The close has to
            // run inside this block, while the limit holds.
            FileSizeLimit limit(QFileInfo(path).size());
            kept = log.close(&failure);
        }
        QCOMPARE(kept, ParameterLog::FLUSH_ROWS);
        QVERIFY(!failure.empty());
        // The log ends up closed even though its last flush failed. The count drops from 25 to 20,
        // in the returned value and in count() alike, to match the file.
        QVERIFY(!log.is_open());
        QCOMPARE(log.count(), ParameterLog::FLUSH_ROWS);
        QCOMPARE(int(parameter_rows(path).size()), ParameterLog::FLUSH_ROWS);
    }

    void event_file() {
        QTemporaryDir dir;
        const QString path = dir.filePath("EVENTS.log");
        EventFile events;
        // Without an open file write answers false, and the later content check shows that the
        // text is not kept for the next open.
        QVERIFY(!events.write("2026-09-28 14:03:07.042", EventLevel::Info, "未打开"));
        QCOMPARE(events.open(path.toStdString()), std::nullopt);
        QVERIFY(events.is_open());
        // Unlike the parameter table, the event log starts with a BOM and no header, and its lines
        // end in a plain '\n'.
        QCOMPARE(read_all(path), BOM);
        const QByteArray first = "2026-09-28 14:03:07.042 [INFO] 完整测试记录开始；目录=TEST_1\n";
        QVERIFY(events.write("2026-09-28 14:03:07.042", EventLevel::Info,
                             "完整测试记录开始；目录=TEST_1"));
        // Read back while the file is still open: each event is visible at once, with no batch to
        // wait for, so an interrupted recording keeps the events up to that moment.
        QCOMPARE(read_all(path), BOM + first);  // on disk line by line
        QVERIFY(
            events.write("2026-09-28 14:03:08.500", EventLevel::Warning, "故障快照有2项未回复"));
        QVERIFY(events.write("2026-09-28 14:03:09.001", EventLevel::Error, "结束状态快照写入失败"));
        QCOMPARE(read_all(path), BOM + first +
                                     "2026-09-28 14:03:08.500 [WARNING] 故障快照有2项未回复\n"
                                     "2026-09-28 14:03:09.001 [ERROR] 结束状态快照写入失败\n");
        events.close();
        QVERIFY(!events.is_open());
        QVERIFY(!events.write("t", EventLevel::Info, "after close"));

        // A full disk costs the line it hit, not the lines after it.
        QCOMPARE(events.open(path.toStdString()), std::nullopt);
        {
            // No room beyond the BOM, so this line fails completely. The next write comes after
            // the limit has ended and must succeed without reopening the file, with nothing of
            // "lost" in front of it.
            FileSizeLimit limit(QFileInfo(path).size());
            QVERIFY(!events.write("t", EventLevel::Info, "lost"));
        }
        QVERIFY(events.write("t", EventLevel::Info, "kept"));
        events.close();
        QCOMPARE(read_all(path), BOM + "t [INFO] kept\n");

        EventFile missing;
        QVERIFY(missing.open((dir.path() + "/missing/EVENTS.log").toStdString()).has_value());
        QVERIFY(!missing.is_open());
    }

    void ordered_json() {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // One member for each kind of value and each special case of the writer, in an order that
        // is not alphabetical, so a writer that sorted its keys would be noticed.
        const OrderedJson json = OrderedJson::object({
            {"名称", OrderedJson::of(std::string("电机Φ25"))},
            {"count", OrderedJson::of(3.0)},
            {"ratio", OrderedJson::of(0.1)},
            {"negative", OrderedJson::of(-2.5)},
            {"small", OrderedJson::of(1e-05)},
            {"big", OrderedJson::of(123456789012345.0)},
            {"not_a_number", OrderedJson::of(nan)},
            {"infinite", OrderedJson::of(-std::numeric_limits<double>::infinity())},
            {"flag", OrderedJson::of(true)},
            {"off", OrderedJson::of(false)},
            {"none", OrderedJson::null()},
            {"quoted", OrderedJson::of(std::string("a\"b\\c\n\t\x01"))},
            {"nested",
             OrderedJson::object({{"empty", OrderedJson::object()},
                                  {"inner", OrderedJson::object({{"x", OrderedJson::of(36.0)}})}})},
            {"empty", OrderedJson::object()},
        });
        const std::string expected =
            "{\n"
            "  \"名称\": \"电机Φ25\",\n"
            "  \"count\": 3,\n"
            "  \"ratio\": 0.1,\n"
            "  \"negative\": -2.5,\n"
            "  \"small\": 1e-05,\n"
            "  \"big\": 123456789012345,\n"
            "  \"not_a_number\": \"nan\",\n"
            "  \"infinite\": \"-inf\",\n"
            "  \"flag\": true,\n"
            "  \"off\": false,\n"
            "  \"none\": null,\n"
            "  \"quoted\": \"a\\\"b\\\\c\\n\\t\\u0001\",\n"
            "  \"nested\": {\n"
            "    \"empty\": {},\n"
            "    \"inner\": {\n"
            "      \"x\": 36\n"
            "    }\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}\n";
        const std::string text = ordered_json_text(json);
        QCOMPARE(QString::fromStdString(text), QString::fromStdString(expected));

        // Any JSON reader takes it back.
        QJsonParseError error;
        // The exact text above could be wrong in the same way as the writer. An independent parser
        // also shows that the escapes turn back into the original characters and that 1e-05 is
        // accepted as a number.
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(doc.object().value("quoted").toString(), QString("a\"b\\c\n\t\x01"));
        QCOMPARE(doc.object().value("名称").toString(), QString("电机Φ25"));
        QCOMPARE(doc.object().value("small").toDouble(), 1e-05);

        QCOMPARE(ordered_json_text(OrderedJson::object()), std::string("{}\n"));
    }

    // The newest record with every field the display completed it with, each under its own key.
    void status_record_as_json() {
        // temperature, gearbox_encoder_pos and the speed diagnostics are left unset on purpose:
        // they have to appear as null, not be dropped and not turn into 0.
        StatusRecord r;
        r.sw = 0x0027;
        r.pos = 1.25;
        r.vel = -0.5;
        r.torq = 0.0;
        r.mode = 3;
        r.err = 0x0010;
        r.rec = 1;
        r.tec = 2;
        r.motor_encoder_pos = 45.0;
        r.iq_actual = double(0.1f);
        r.iq_target = 0.2;
        StatusCompletion c;
        c.speed_diag_source = "尚未收到";
        c.diagnostics.gear_ratio = 36.0;
        c.diagnostics.iq_error_a = 0.1;
        c.status_hz = 19.5;
        c.status_age_ms = 3.25;

        // Taken from the field table itself, so a speed field added there is expected here as
        // well. The key is passed with its length, as a view need not end in a zero byte.
        QStringList speed_keys;
        for (const SpeedDiagnosticField& field : SPEED_DIAGNOSTIC_FIELDS)
            speed_keys << QString::fromUtf8(field.key.data(), qsizetype(field.key.size()));
        // The full key order: record fields, then the speed fields on the same level, then what
        // the completion adds. "_diagnostics" is the one nested object.
        const QStringList record_keys =
            QStringList({"sw", "pos", "vel", "torq", "temperature", "mode", "err", "rec", "tec",
                         "motor_encoder_pos", "gearbox_encoder_pos", "iq_actual", "iq_target"}) +
            speed_keys +
            QStringList({"speed_diag_source", "speed_diag_age_ms", "_diagnostics", "status_hz",
                         "status_age_ms"});
        OrderedJson json = status_json(r, c);
        QCOMPARE(keys_of(json), record_keys);
        QCOMPARE(
            keys_of(member(json, "_diagnostics")),
            QStringList({"gear_ratio", "output_position_rad", "output_position_deg", "output_turns",
                         "motor_position_rad", "motor_turns", "motor_output_position_rad",
                         "motor_velocity_rad_s", "gearbox_raw_rad", "gearbox_raw_deg",
                         "gearbox_zeroed_rad", "gearbox_zeroed_deg", "dual_encoder_error_rad",
                         "dual_encoder_error_deg", "iq_error_a"}));

        // Values are read back from the text and not from the object, so the number formatting is
        // covered too: 0x27 comes back as 39, and the widened float 0.1 without loss.
        QJsonObject o =
            QJsonDocument::fromJson(QByteArray::fromStdString(ordered_json_text(json))).object();
        QCOMPARE(o.value("sw").toInt(), 0x27);
        QCOMPARE(o.value("pos").toDouble(), 1.25);
        QCOMPARE(o.value("vel").toDouble(), -0.5);
        QVERIFY(o.value("temperature").isNull());
        QCOMPARE(o.value("mode").toInt(), 3);
        QCOMPARE(o.value("err").toInt(), 0x10);
        QCOMPARE(o.value("rec").toInt(), 1);
        QCOMPARE(o.value("tec").toInt(), 2);
        QCOMPARE(o.value("motor_encoder_pos").toDouble(), 45.0);
        QVERIFY(o.value("gearbox_encoder_pos").isNull());
        QCOMPARE(o.value("iq_actual").toDouble(), double(0.1f));
        QCOMPARE(o.value("iq_target").toDouble(), 0.2);
        // With no speed diagnostics in the record, each of their keys is still present and null.
        // The key itself is reported if one is not.
        for (const QString& key : speed_keys) QVERIFY2(o.value(key).isNull(), qPrintable(key));
        QCOMPARE(o.value("speed_diag_source").toString(), QString("尚未收到"));
        QVERIFY(o.value("speed_diag_age_ms").isNull());  // none received yet
        QCOMPARE(o.value("_diagnostics").toObject().value("gear_ratio").toDouble(), 36.0);
        QCOMPARE(o.value("_diagnostics").toObject().value("iq_error_a").toDouble(), 0.1);
        QVERIFY(o.value("_diagnostics").toObject().value("motor_turns").isNull());
        QCOMPARE(o.value("status_hz").toDouble(), 19.5);
        QCOMPARE(o.value("status_age_ms").toDouble(), 3.25);

        // Just two of the speed fields are filled, so the object being present does not imply that
        // its fields are: encoder_sample_hz stays null next to the two values.
        SpeedDiagnostics speed;
        speed.adc_foc_hz = 20000.0;
        speed.average_abs_delta = 12.5;
        r.speed_diagnostics = speed;
        r.temperature = 41.5;
        c.speed_diag_source = "最近有效值";
        c.speed_diag_age_ms = 120.0;
        json = status_json(r, c);
        // The same key list as before: which values are present changes nulls into numbers but
        // never the set or order of keys.
        QCOMPARE(keys_of(json), record_keys);
        o = QJsonDocument::fromJson(QByteArray::fromStdString(ordered_json_text(json))).object();
        QCOMPARE(o.value("temperature").toDouble(), 41.5);
        QCOMPARE(o.value("adc_foc_hz").toDouble(), 20000.0);
        QVERIFY(o.value("encoder_sample_hz").isNull());
        QCOMPARE(o.value("average_abs_delta").toDouble(), 12.5);
        QCOMPARE(o.value("speed_diag_source").toString(), QString("最近有效值"));
        QCOMPARE(o.value("speed_diag_age_ms").toDouble(), 120.0);
    }

    void state_snapshot() {
        const std::vector<std::pair<QString, QString>> metadata = {
            {"接口", "模拟驱动器"}, {"减速比", "36.0"}, {"外部测功机峰值转矩_Nm_人工", "未填写"}};
        // The numbers are passed in falling order and come out rising: 259 and 262 as 0x0103 and
        // 0x0106, 1027 and 1164 as 0x0403 and 0x048C. Metadata stays text, so the ratio "36.0"
        // keeps its quotes while the parameter 36.0 becomes 36.
        const std::string text =
            state_snapshot_text("START", local(14, 3, 7, 42), metadata, std::nullopt,
                                {{262, 36.0}, {259, 1.5}}, {{1164, 3.0}, {1027, 0.25}});
        QCOMPARE(QString::fromStdString(text),
                 QString("{\n"
                         "  \"stage\": \"START\",\n"
                         "  \"captured_at\": \"2026-09-28T14:03:07.042\",\n"
                         "  \"metadata\": {\n"
                         "    \"接口\": \"模拟驱动器\",\n"
                         "    \"减速比\": \"36.0\",\n"
                         "    \"外部测功机峰值转矩_Nm_人工\": \"未填写\"\n"
                         "  },\n"
                         "  \"latest_status\": {},\n"
                         "  \"flash_parameters\": {\n"
                         "    \"0x0103\": 1.5,\n"
                         "    \"0x0106\": 36\n"
                         "  },\n"
                         "  \"diagnostic_parameters\": {\n"
                         "    \"0x0403\": 0.25,\n"
                         "    \"0x048C\": 3\n"
                         "  }\n"
                         "}\n"));

        // The newest status record nests one level down; nothing recorded leaves empty objects.
        StatusRecord r;
        r.sw = 0x0027;
        // 5 ms must be padded to .005, as .5 would read as half a second. The untouched completion
        // gives 0 for the rate and age, but null for the diagnostics it never received.
        const std::string end =
            state_snapshot_text("END", local(9, 0, 0, 5), {}, status_json(r, {}), {}, {});
        // Only the edges of the nested status are compared, since its inner keys have their own
        // test. The four spaces before "sw" show the extra level, and 39 is 0x0027 in decimal.
        QVERIFY(end.find("  \"captured_at\": \"2026-09-28T09:00:00.005\",\n"
                         "  \"metadata\": {},\n"
                         "  \"latest_status\": {\n"
                         "    \"sw\": 39,\n"
                         "    \"pos\": 0,\n") != std::string::npos);
        QVERIFY(end.find("      \"iq_error_a\": null\n"
                         "    },\n"
                         "    \"status_hz\": 0,\n"
                         "    \"status_age_ms\": 0\n"
                         "  },\n"
                         "  \"flash_parameters\": {},\n"
                         "  \"diagnostic_parameters\": {}\n"
                         "}\n") != std::string::npos);
    }

    void summary() {
        CompleteSummary none;
        none.start = local(14, 3, 7, 42);
        // The end lies 42 ms before the start. The duration is held at 0.000, while both times are
        // still printed as given.
        none.end = local(14, 3, 7, 0);  // a clock set back: never a negative duration
        none.metadata = {{"接口", "模拟驱动器"}, {"外部测功机峰值转矩_Nm_人工", "未填写"}};
        // With no status record, these two are the source for the REC and TEC lines, which show 5
        // and 7 while the other status lines read "无数据".
        none.last_rec = 5;
        none.last_tec = 7;
        none.statistics_lines = {"实际Iq绝对值峰值_A: 0.000000", "最高MCU温度_C: 无数据"};
        none.diagnostic_result = "未读取（程序关闭或CAN断开）";
        // Values present but zero, to set them apart from missing ones: the valid flag reads 0 and
        // the voltage 0.0, not "无数据".
        for (int n = 1040; n <= 1067; ++n) none.fault_snapshot[n] = 0.0;

        CompleteSummary full;
        full.start = local(14, 3, 7, 42);
        // From 14:03:07.042 to 14:05:10.500 is 2 min 3.458 s, printed as 123.458.
        full.end = local(14, 5, 10, 500);
        full.frames = 12345;
        full.points = 2400;
        full.parameter_rows = 2380;
        full.metadata = {{"接口", "simulator"}, {"节点ID", "1"}};
        StatusRecord r;
        r.mode = 3;
        r.sw = 0x0027;
        r.err = 0x00A1;
        r.pos = 1.25;
        r.vel = -0.5;
        r.iq_actual = double(0.1f);
        r.iq_target = 2.0;
        r.temperature = 41.5;
        r.rec = 3;
        r.tec = 4;
        full.latest = r;
        full.last_rec = 99;  // only for a recording without a status record
        full.last_tec = 99;
        full.statistics_lines = {"实际Iq绝对值峰值_A: 1.250000", "出现过的运行模式: 3"};
        full.event_lines = {"14:04:01.100 开始加载；Iq=1.2 A", "14:04:30.000 释放负载"};
        full.diagnostic_result = "已保存 512 点，触发=过流，文件=X_FAULT_TRACE_1.csv";
        // The flag 1040 is printed as a whole number, and 0.6 gives 1, so it is not simply cut off
        // to 0. The other values keep their digits: the float 1.1 reads 1.100000023841858. 1044
        // and 1045 share one line as actual and target.
        full.fault_snapshot = {
            {1040, 0.6}, {1042, 24.5}, {1043, 12.0}, {1044, double(1.1f)}, {1045, -3.25}};
        // 1164 and 1167 fill a line each, while 1168, 1169 and 1170 share the last one, so a
        // single missing value has to be replaced inside that line.
        full.latest_parameters = {
            {1164, 3.0}, {1167, 2.0}, {1168, 0.125}, {1169, -1.5}, {1170, 23.75}};

        StatusRecord without_extension;  // no Iq values and no valid temperature
        // A copy of the full summary, with just the pieces under test taken away. The full one
        // stays intact for the table below.
        CompleteSummary partial = full;
        partial.latest = without_extension;
        partial.fault_snapshot.erase(1040);
        partial.latest_parameters.erase(1169);

        struct Case {
            const char* name;
            // A reference, not a copy: the summaries have to stay alive, and unchanged, until the
            // loop over the cases is done.
            const CompleteSummary& summary;
            std::string expected;
        };
        const Case cases[] = {
            {"no status record", none,
             std::string("ORVA电机完整测试记录摘要\n"
                         "开始时间: 2026-09-28 14:03:07.042\n"
                         "结束时间: 2026-09-28 14:03:07.000\n"
                         "持续时间_s: 0.000\n"
                         "CAN报文条数: 0\n"
                         "波形数据点数: 0\n"
                         "诊断参数样本数: 0\n"
                         "\n"
                         "设备、开始时命令与人工输入:\n"
                         "接口: 模拟驱动器\n"
                         "外部测功机峰值转矩_Nm_人工: 未填写\n"
                         "\n"
                         "结束时最新状态:\n"
                         "模式: 无数据\n"
                         "状态字: 无数据\n"
                         "故障码: 无数据\n"
                         "实际位置_rad: 无数据\n"
                         "减速器速度_rad_s: 无数据\n"
                         "实际Iq_A: 无数据\n"
                         "理论Iq_A: 无数据\n"
                         "MCU温度_C: 无数据\n"
                         "REC: 5\n"
                         "TEC: 7\n"
                         "\n"
                         "全程自动统计:\n"
                         "实际Iq绝对值峰值_A: 0.000000\n"
                         "最高MCU温度_C: 无数据\n"
                         "\n"
                         "自动识别的加载/堵转/Iq跌落/释放事件:\n"
                         "未识别到（不影响高速故障瞬态判定）\n"
                         "\n"
                         "停止后诊断:\n"
                         "高速故障瞬态: 未读取（程序关闭或CAN断开）\n"
                         "故障快照有效标志: 0\n"
                         "故障快照母线电压_V: 0.0\n"
                         "故障快照最大相电流_A: 0.0\n"
                         "故障快照实际/目标Iq_A: 0.0/0.0\n"
                         "Build82释放保护最终状态位: 无数据\n"
                         "Build82释放保护动作次数: 无数据\n"
                         "Build82动作时速度/Iq/母线: 无数据/无数据/无数据\n"
                         "\n") +
                 SUMMARY_FILES},
            {"full", full,
             std::string("ORVA电机完整测试记录摘要\n"
                         "开始时间: 2026-09-28 14:03:07.042\n"
                         "结束时间: 2026-09-28 14:05:10.500\n"
                         "持续时间_s: 123.458\n"
                         "CAN报文条数: 12345\n"
                         "波形数据点数: 2400\n"
                         "诊断参数样本数: 2380\n"
                         "\n"
                         "设备、开始时命令与人工输入:\n"
                         "接口: simulator\n"
                         "节点ID: 1\n"
                         "\n"
                         "结束时最新状态:\n"
                         "模式: 3\n"
                         "状态字: 0x0027\n"
                         "故障码: 0x00A1\n"
                         "实际位置_rad: 1.25\n"
                         "减速器速度_rad_s: -0.5\n"
                         "实际Iq_A: 0.10000000149011612\n"
                         "理论Iq_A: 2.0\n"
                         "MCU温度_C: 41.5\n"
                         "REC: 3\n"
                         "TEC: 4\n"
                         "\n"
                         "全程自动统计:\n"
                         "实际Iq绝对值峰值_A: 1.250000\n"
                         "出现过的运行模式: 3\n"
                         "\n"
                         "自动识别的加载/堵转/Iq跌落/释放事件:\n"
                         "14:04:01.100 开始加载；Iq=1.2 A\n"
                         "14:04:30.000 释放负载\n"
                         "\n"
                         "停止后诊断:\n"
                         "高速故障瞬态: 已保存 512 点，触发=过流，文件=X_FAULT_TRACE_1.csv\n"
                         "故障快照有效标志: 1\n"
                         "故障快照母线电压_V: 24.5\n"
                         "故障快照最大相电流_A: 12.0\n"
                         "故障快照实际/目标Iq_A: 1.100000023841858/-3.25\n"
                         "Build82释放保护最终状态位: 3.0\n"
                         "Build82释放保护动作次数: 2.0\n"
                         "Build82动作时速度/Iq/母线: 0.125/-1.5/23.75\n"
                         "\n") +
                 SUMMARY_FILES},
        };
        for (const Case& c : cases) {
            const QString text = QString::fromStdString(complete_summary_text(c.summary));
            const QString expected = QString::fromStdString(c.expected);
            // The whole texts decide; the line-by-line part runs only on a difference and names
            // the first line that differs, which a comparison of two long strings would not show
            // clearly.
            if (text != expected) {
                const QStringList got = text.split('\n'), want = expected.split('\n');
                // Stops at the shorter text, so neither list is read past its end. QVERIFY2 leaves
                // the test at the first mismatch, so the failure below is reached only when the
                // shared lines agree and one text has more lines.
                for (qsizetype i = 0; i < std::min(got.size(), want.size()); ++i)
                    QVERIFY2(got[i] == want[i], qPrintable(QString("%1, line %2: %3 != %4")
                                                               .arg(c.name)
                                                               .arg(i + 1)
                                                               .arg(got[i], want[i])));
                QFAIL(qPrintable(QString("%1: %2 lines, %3 expected")
                                     .arg(c.name)
                                     .arg(got.size())
                                     .arg(want.size())));
            }
        }

        // A record without the extension and a missing value each read "无数据" on their own.
        const QStringList lines =
            QString::fromStdString(complete_summary_text(partial)).split('\n');
        // Whole lines are looked up, wherever they stand. "REC: 0" comes from the record although
        // last_rec is 99. Erasing 1169 blanks only the middle of its line, and erasing 1040 turns
        // the flag into "无数据", not 0.
        for (const char* line :
             {"模式: 0", "状态字: 0x0021", "实际位置_rad: 0.0", "实际Iq_A: 无数据",
              "理论Iq_A: 无数据", "MCU温度_C: 无数据", "REC: 0", "故障快照有效标志: 无数据",
              "Build82动作时速度/Iq/母线: 0.125/无数据/23.75"})
            QVERIFY2(lines.contains(QString::fromUtf8(line)), line);
    }
};

// Supplies main and runs the slots. The moc output is included below it because the Q_OBJECT class
// is declared in this source file and not in a header.
QTEST_MAIN(TestCompleteRecordFiles)
#include "test_complete_record_files.moc"
