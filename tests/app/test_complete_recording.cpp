// The complete test recording through the real window against the simulated drive: a whole
// dynamometer test recorded into its folder and checked file by file against what a second host
// on the bus saw; a wave-file failure that ends it silently; last flushes that fail at the stop;
// a second stop; the refusals to start, also while a trace downloads; files that cannot be
// created; a stop while the bus is down; the metadata in the interface's language.
#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <algorithm>
#include <cerrno>
#include <map>

#include <fcntl.h>
#include <sys/resource.h>

#include "app/complete_recording.h"
#include "app/language.h"
#include "can/frame_format.h"
#include "common/csv.h"
#include "common/error_texts.h"
#include "common/file_size_limit.h"
#include "control/bus_scan.h"
#include "control/motion_control.h"
#include "control/plot_page.h"
#include "control/status_display.h"
#include "control/wave_control.h"
#include "diagnostics/diag_trace.h"
#include "diagnostics/fault_snapshot.h"
#include "monitor/frame_monitor.h"
#include "monitor/monitor_page.h"
#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "protocol/payloads.h"
#include "sim/sim_drive.h"
#include "ui/test_chart.h"
#include "window_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTRANE_TEST_SANITIZED 1
#endif
#endif
#ifdef VELTRANE_TEST_SANITIZED
constexpr bool UNDER_SANITIZERS = true;
#else
constexpr bool UNDER_SANITIZERS = false;
#endif

namespace {

const QString NOT_READ_RESULT = QStringLiteral("未读取（程序关闭或CAN断开）");
const QString INFO_TITLE = QStringLiteral("全面诊断记录");

QString text_of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray bytes = file.readAll();
    if (!bytes.startsWith("\xEF\xBB\xBF")) return QStringLiteral("(no byte-order mark)");
    return QString::fromUtf8(bytes.mid(3));
}

QStringList lines_of(const QString& path) {
    return text_of(path).split('\n', Qt::SkipEmptyParts);
}

// The data rows of a CSV file, header left out.
QList<std::vector<std::string>> csv_rows(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QList<std::vector<std::string>> rows;
    for (QByteArray line : file.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        if (line.endsWith('\r')) line.chop(1);
        const auto row =
            read_csv_row(without_utf8_bom(std::string_view(line.constData(), size_t(line.size()))));
        rows << row.value_or(std::vector<std::string>{"unreadable"});
    }
    if (!rows.isEmpty()) rows.removeFirst();
    return rows;
}

// The value after "<key>: " on the line that starts so.
QString summary_value(const QStringList& summary, const QString& key) {
    for (const QString& line : summary)
        if (line.startsWith(key + QStringLiteral(": "))) return line.mid(key.size() + 2);
    return QStringLiteral("(missing %1)").arg(key);
}

// The lines of a summary section, from its heading to the next empty line.
QStringList section(const QString& summary, const QString& heading) {
    const QStringList lines = summary.split('\n');
    const qsizetype at = lines.indexOf(heading);
    if (at < 0) return {};
    QStringList out;
    for (qsizetype i = at + 1; i < lines.size() && !lines[i].isEmpty(); ++i) out << lines[i];
    return out;
}

// The keys of a JSON object in the file's order, at the given indentation.
QStringList keys_at(const QString& json, int indent, const QString& within = {}) {
    QString text = json;
    if (!within.isEmpty()) {
        const qsizetype start = text.indexOf(QStringLiteral("  \"%1\": {\n").arg(within));
        const qsizetype end = text.indexOf(QStringLiteral("\n  }"), start);
        if (start < 0 || end < 0) return {};
        text = text.mid(start, end - start);
    }
    const QRegularExpression key(QStringLiteral("^%1\"([^\"]+)\":").arg(QString(indent, ' ')),
                                 QRegularExpression::MultilineOption);
    QStringList keys;
    for (auto it = key.globalMatch(text); it.hasNext();) keys << it.next().captured(1);
    return keys;
}

int boxes_titled(WindowFixture& f, const QString& title) {
    return int(std::count_if(f.boxes->boxes.begin(), f.boxes->boxes.end(),
                             [&](const RecordingPresenter::Box& b) { return b.title == title; }));
}

QStringList recording_folders(WindowFixture& f) {
    return QDir(QDir(f.dir.path()).filePath(CompleteRecording::RECORD_FOLDER))
        .entryList({QStringLiteral("TEST_*")}, QDir::Dirs);
}

// The metadata keys taken at start, in their order.
const QStringList START_METADATA_KEYS = {
    "接口",
    "通道",
    "CAN速率",
    "电机型号",
    "节点ID",
    "固件版本",
    "设备UID",
    "减速比",
    "开始时运行模式",
    "开始时目标位置_rad",
    "开始时目标速度_rad_s",
    "开始时目标Iq_A",
    "界面显示电流限幅_A",
    "Build82释放保护_界面请求",
    "Build82释放保护_启动确认",
    "外部测功机峰值转矩_Nm_人工",
};

// The 52 diagnostic parameters in the order they are polled.
std::vector<int> polled_order() {
    std::vector<int> numbers = {1025, 1026, 1027, 1028, 1077, 1078, 1079, 1080, 1083, 1084,
                                1085, 1088, 1114, 1116, 1121, 1122, 1123, 1124, 1127, 1128};
    for (int n = 1139; n <= 1170; ++n) numbers.push_back(n);
    return numbers;
}

QString parameter_text(int number) {
    return QStringLiteral("0x") + QStringLiteral("%1").arg(number, 4, 16, QChar('0')).toUpper();
}

// Lets this process open only `more` further files while it lives; the open after them fails
// with "Too many open files", as on a system out of file handles.
class OpenFileLimit {
  public:
    explicit OpenFileLimit(int more) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = past_free_descriptors(more);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~OpenFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    OpenFileLimit(const OpenFileLimit&) = delete;
    OpenFileLimit& operator=(const OpenFileLimit&) = delete;

  private:
    // An open takes the lowest free descriptor: the limit lies just past the `more` lowest.
    static rlim_t past_free_descriptors(int more) {
        for (int fd = 0;; ++fd)
            if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && more-- == 0) return rlim_t(fd);
    }
    rlimit saved_{};
};

QString text_of(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The data rows a CSV file holds now.
int rows_in(const QString& path) {
    return int(csv_rows(path).size());
}

// The record's own keys in START_STATE.json and END_STATE.json, as the display completed it.
QStringList completed_status_keys() {
    QStringList keys = {"sw",
                        "pos",
                        "vel",
                        "torq",
                        "temperature",
                        "mode",
                        "err",
                        "rec",
                        "tec",
                        "motor_encoder_pos",
                        "gearbox_encoder_pos",
                        "iq_actual",
                        "iq_target"};
    for (const SpeedDiagnosticField& field : SPEED_DIAGNOSTIC_FIELDS)
        keys << QString::fromUtf8(field.key.data(), qsizetype(field.key.size()));
    keys << "speed_diag_source"
         << "speed_diag_age_ms"
         << "_diagnostics"
         << "status_hz"
         << "status_age_ms";
    return keys;
}

// Frames as "<identifier> <length> <hex bytes>" texts, counted.
using FrameCounts = std::map<std::string, int>;

FrameCounts counted(const std::vector<std::string>& texts) {
    FrameCounts out;
    for (const std::string& t : texts) ++out[t];
    return out;
}

}  // namespace

class TestCompleteRecording : public QObject {
    Q_OBJECT
  private slots:
    // The simulated dynamometer test from the enable to the release, recorded by one click and
    // collected after the stop by itself.
    void a_whole_dynamometer_test() {
        SimDriveConfig drive;
        drive.dyno = SimDynoProfile{};
        drive.trace_samples = 100;
        WindowFixture f(true, drive);
        MainWindow& w = *f.window;
        CompleteRecording& rec = *w.complete_recording;
        w.right_tabs->setCurrentWidget(w.log_tab);  // the frame display counts every frame
        BusMonitor monitor(*f.network);
        f.connect_and_settle();
        const size_t scan_from = monitor.frames().size();
        w.bus_scan->scan_motors();
        // The scan ends with the motion defaults read again for the drive it found, the motor
        // zero offset last; the poll may start before that last read goes out.
        QTRY_VERIFY(w.timer_status->isActive());
        QTRY_VERIFY(std::ranges::count(monitor.parameter_reads(scan_from), PARAM_MOTOR_ZERO) == 1);
        QVERIFY(w.motion_panel->chk_dyno_release_guard->isChecked());
        w.motion_panel->combo_mode->setCurrentIndex(1);  // direct current
        w.motion_panel->edit_current->setText(QStringLiteral("2.0"));
        w.motion_panel->edit_torque_speed_limit->setText(QStringLiteral("6.8"));

        // Quiet bus at the start, so that the frames of the recording are exactly those the
        // monitor sees from here on.
        w.timer_status->stop();
        QTRY_VERIFY(bus_quiet(w, monitor));
        const size_t first_frame = monitor.frames().size();
        int accepted_rows = 0;
        QObject::connect(w.status_display, &StatusDisplay::record_accepted, w.status_display,
                         [&] { accepted_rows += w.wave_control->wave_recording(); });
        // Connected after the window's own routing, so it runs once the window has seen the
        // same answer.
        bool trace_answered = false;
        QObject::connect(w.can_worker, &CanWorker::command_received, &w,
                         [&](int function) { trace_answered |= function == CAN_FUNC_DIAG_TRACE; });

        QTest::mouseClick(rec.btn_start, Qt::LeftButton);
        QVERIFY(rec.recording());
        w.timer_status->start();
        const QString folder = rec.folder();
        QCOMPARE(QFileInfo(folder).absolutePath(),
                 QDir(f.dir.path()).filePath(CompleteRecording::RECORD_FOLDER));
        QVERIFY(QFileInfo(folder).fileName().contains(
            QRegularExpression(QStringLiteral("^TEST_\\d{8}_\\d{6}_\\d{3}$"))));
        QVERIFY(!rec.btn_start->isEnabled());
        QVERIFY(rec.btn_stop->isEnabled() && rec.btn_open->isEnabled());
        QVERIFY(!w.log_tab->btn_can_record_start->isEnabled());
        QVERIFY(!w.graph_tab->btn_wave_record_start->isEnabled());
        QCOMPARE(rec.lbl_status->text(),
                 "正在全面记录（只采集，不控制电机）：" + QFileInfo(folder).fileName());
        // The re-arm of the drive's trace recorder went out at the start.
        {
            const auto& frames = monitor.frames();
            QVERIFY(std::any_of(
                frames.begin() + qsizetype(first_frame), frames.end(), [](const CanMessage& m) {
                    return m.arbitration_id == uint32_t(commander_id(CAN_FUNC_DIAG_TRACE, 1)) &&
                           m.data.size() >= 2 && m.data[0] == 1 && m.data[1] == 2;
                }));
        }
        QCOMPARE(f.journal_count("Build84高速故障瞬态记录器已重新布防，旧故障快照已清空"), 1);

        // Any trace answer is the release guard's while it waits for one: the operator enables
        // once the re-arm has been answered.
        QTRY_VERIFY(trace_answered);
        QTest::mouseClick(rec.btn_mark_load, Qt::LeftButton);
        QCOMPARE(rec.lbl_status->text(), QString("正在完整记录；最近标记：开始加力"));
        QTest::mouseClick(w.motion_panel->btn_enable, Qt::LeftButton);
        const auto& events = rec.statistics().record().events;
        QTRY_VERIFY_WITH_TIMEOUT(!events.empty() && events.back().name == AUTO_EVENT_RELEASE,
                                 25000);

        QVERIFY(rec.last_marker() == QStringLiteral("自动:") + AUTO_EVENT_RELEASE);
        // The guard acts on the released shaft and freezes a trace; the window learns of it
        // through the polled action count.
        QTRY_VERIFY_WITH_TIMEOUT(w.fault_snapshot->runtime_diag_values[PARAM_GUARD_ACTIONS] >= 1.0,
                                 8000);
        QTRY_VERIFY(rec.lbl_status->text().contains("；最近标记=自动:"));
        QTest::mouseClick(w.motion_panel->btn_disable, Qt::LeftButton);
        w.timer_status->stop();
        rec.edit_external_peak->setText(QStringLiteral(" 12.5 "));
        // The count shown lags behind at most: these rows all came before the stop.
        const QRegularExpressionMatch shown =
            QRegularExpression(
                QStringLiteral("^正在全面记录：CAN \\d+条，波形 \\d+点，诊断参数 (\\d+)条"))
                .match(rec.lbl_status->text());
        QVERIFY2(shown.hasMatch(), qPrintable(rec.lbl_status->text()));
        const int rows_before_stop = shown.captured(1).toInt();

        QTest::mouseClick(rec.btn_stop, Qt::LeftButton);
        QVERIFY(rec.recording() && rec.stopping());
        QVERIFY(!rec.btn_stop->isEnabled() && !rec.btn_mark_load->isEnabled());
        QCOMPARE(rec.lbl_status->text(),
                 QString("已停止人工记录，正在自动读取故障快照和高速瞬态……"));
        QTRY_VERIFY_WITH_TIMEOUT(!rec.recording(), 30000);
        QTRY_VERIFY(bus_quiet(w, monitor));
        const size_t end_frame = monitor.frames().size();

        // One information box with the counts, the same as the status line and the journal.
        QCOMPARE(f.boxes->boxes.size(), 1);
        const QString box = f.boxes->boxes[0].text;
        QCOMPARE(f.boxes->boxes[0].title, INFO_TITLE);
        const QRegularExpressionMatch counts =
            QRegularExpression(QStringLiteral("^记录和汇总已生成。\nCAN：(\\d+)条\n波形：(\\d+)点\n"
                                              "诊断参数：(\\d+)条\n高速瞬态：(.+)\n目录：\n(.+)$"))
                .match(box);
        QVERIFY2(counts.hasMatch(), qPrintable(box));
        const int frames = counts.captured(1).toInt();
        const int points = counts.captured(2).toInt();
        const int parameter_rows = counts.captured(3).toInt();
        const QString result = counts.captured(4);
        QCOMPARE(counts.captured(5), folder);
        QCOMPARE(result, rec.diagnostic_result());
        QCOMPARE(rec.lbl_status->text(),
                 QString("记录完成：CAN %1条，波形 %2点，诊断参数 %3条；高速瞬态=%4；目录=%5")
                     .arg(frames)
                     .arg(points)
                     .arg(parameter_rows)
                     .arg(result, folder));
        QCOMPARE(f.journal_count(QString("全面诊断记录停止；CAN条数=%1；波形点数=%2；参数样本=%3；"
                                         "高速瞬态=%4")
                                     .arg(frames)
                                     .arg(points)
                                     .arg(parameter_rows)
                                     .arg(result)),
                 1);
        QVERIFY(rec.btn_start->isEnabled() && !rec.btn_stop->isEnabled());
        QVERIFY(w.log_tab->btn_can_record_start->isEnabled());
        QVERIFY(w.graph_tab->btn_wave_record_start->isEnabled());

        const QDir dir(folder);
        for (const char* name : {"EVENTS.log", "CAN.csv", "WAVE.csv", "PARAMETERS.csv",
                                 "START_STATE.json", "END_STATE.json", "测试摘要.txt"})
            QVERIFY2(QFileInfo(dir.filePath(name)).size() > 0, name);
        QVERIFY(!QImage(dir.filePath(TEST_CHART_FILE_NAME)).isNull());

        // The trace the guard froze, downloaded after the stop into the recording's folder.
        const QStringList traces =
            dir.entryList({QStringLiteral("BUILD*_FAULT_TRACE_*.csv")}, QDir::Files);
        QCOMPARE(traces.size(), 1);
        QString trace_text = traces[0];
        trace_text.replace(QStringLiteral(".csv"), QStringLiteral(".txt"));
        QVERIFY(QFileInfo::exists(dir.filePath(trace_text)));
        QCOMPARE(result,
                 QString("已保存 100 点，触发=%1，文件=%2")
                     .arg(diag_trigger_text(SimDrive::TRACE_REASON_RELEASE_GUARD), traces[0]));

        // The summary.
        const QString summary_text = text_of(dir.filePath("测试摘要.txt"));
        const QStringList summary = summary_text.split('\n');
        QCOMPARE(summary.first(), QString("ORVA电机完整测试记录摘要"));
        QVERIFY(summary_text.endsWith(
            "说明: 输出转矩字段为模型估算；外部测功机峰值和人工时间标记均可留空。\n"));
        QCOMPARE(summary_value(summary, "CAN报文条数"), QString::number(frames));
        QCOMPARE(summary_value(summary, "波形数据点数"), QString::number(points));
        QCOMPARE(summary_value(summary, "诊断参数样本数"), QString::number(parameter_rows));
        QCOMPARE(summary_value(summary, "高速故障瞬态"), result);
        QCOMPARE(summary_value(summary, "Build82释放保护动作次数"), QString("1.0"));
        QCOMPARE(summary_value(summary, "开始时目标Iq_A"), QString("2.0"));
        QCOMPARE(summary_value(summary, "Build82释放保护_启动确认"), QString("已启用并回读确认"));
        QCOMPARE(summary_value(summary, "外部测功机峰值转矩_Nm_人工"), QString("12.5"));
        const QStringList auto_events =
            section(summary_text, QStringLiteral("自动识别的加载/堵转/Iq跌落/释放事件:"));
        QVERIFY2(auto_events.size() >= 4, qPrintable(summary_text));
        const char* phases[] = {AUTO_EVENT_LOAD, AUTO_EVENT_STALL, AUTO_EVENT_COLLAPSE,
                                AUTO_EVENT_RELEASE};
        for (int i = 0; i < 4; ++i) {
            QVERIFY2(
                auto_events[i].contains(QStringLiteral(" 自动判断；第1轮；%1；").arg(phases[i])),
                qPrintable(auto_events.join('\n')));
            if (i > 0) QVERIFY(auto_events[i - 1].left(23) <= auto_events[i].left(23));
        }
        QCOMPARE(auto_events, rec.statistics().event_lines());

        // CAN.csv holds exactly the frames the bus carried while it was recorded, each in its
        // direction.
        const auto can_rows = csv_rows(dir.filePath("CAN.csv"));
        QCOMPARE(int(can_rows.size()), frames);
        std::vector<std::string> tx, rx;
        for (const auto& row : can_rows) {
            QCOMPARE(row.size(), size_t(6));
            QVERIFY(row[1] == "TX" || row[1] == "RX");
            (row[1] == "TX" ? tx : rx).push_back(row[2] + " " + row[3] + " " + row[4]);
        }
        std::vector<std::string> sent, answered;
        const auto& seen = monitor.frames();
        for (size_t i = first_frame; i < end_frame; ++i) {
            const CanMessage& m = seen[i];
            (BusMonitor::is_request(m) ? sent : answered)
                .push_back(format_can_id(m.arbitration_id) + " " + std::to_string(m.data.size()) +
                           " " + format_hex(m.data));
        }
        QCOMPARE(tx.size(), sent.size());
        QCOMPARE(rx.size(), answered.size());
        QVERIFY(counted(tx) == counted(sent));
        QVERIFY(counted(rx) == counted(answered));

        // WAVE.csv: one row per accepted status record until the stop.
        QCOMPARE(int(csv_rows(dir.filePath("WAVE.csv")).size()), points);
        QCOMPARE(accepted_rows, points);
        QVERIFY2(points > 50, qPrintable(QString::number(points)));

        // PARAMETERS.csv: the rotation in the table's order, then the post-stop reads.
        const auto parameters = csv_rows(dir.filePath("PARAMETERS.csv"));
        QCOMPARE(int(parameters.size()), parameter_rows);
        QVERIFY(rows_before_stop > 104 && rows_before_stop <= parameter_rows);
        const std::vector<int> order = polled_order();
        for (int i = 0; i < rows_before_stop; ++i) {
            const auto& row = parameters[i];
            QCOMPARE(row.size(), size_t(7));
            QVERIFY2(row[6] == "周期诊断", (row[2] + " " + row[3] + " " + row[6]).c_str());
            QCOMPARE(QString::fromStdString(row[2]),
                     parameter_text(order[size_t(i) % order.size()]));
        }
        QCOMPARE(parameters[0][3], std::string("电机编码器位置_rad"));
        QCOMPARE(parameters[51][3], std::string("Build82动作时母线电压_V"));
        const auto snapshot_row =
            std::find_if(parameters.begin(), parameters.end(),
                         [](const std::vector<std::string>& r) { return r[2] == "0x0410"; });
        QVERIFY(snapshot_row != parameters.end());  // 1040, the fault snapshot after the stop
        QCOMPARE((*snapshot_row)[6], std::string("操作员/停止快照"));

        // The state snapshots: JSON, their keys in order.
        for (const QString& stage : {QStringLiteral("START"), QStringLiteral("END")}) {
            const QString json = text_of(dir.filePath(stage + "_STATE.json"));
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
            QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
            QCOMPARE(doc.object().value("stage").toString(), stage);
            QCOMPARE(keys_at(json, 2),
                     QStringList({"stage", "captured_at", "metadata", "latest_status",
                                  "flash_parameters", "diagnostic_parameters"}));
            const QStringList metadata = keys_at(json, 4, "metadata");
            QCOMPARE(metadata.mid(0, START_METADATA_KEYS.size()), START_METADATA_KEYS);
            // The newest record with all its fields, each under the record's own key.
            QCOMPARE(keys_at(json, 4, "latest_status"), completed_status_keys());
            const QJsonObject latest = doc.object().value("latest_status").toObject();
            QVERIFY(latest.value("_diagnostics").toObject().contains("gear_ratio"));
            QVERIFY(latest.value("status_hz").toDouble() > 0.0);
            QVERIFY(latest.value("status_age_ms").toDouble() >= 0.0);
            QVERIFY(QStringList({"实时状态帧", "最近有效值"})
                        .contains(latest.value("speed_diag_source").toString()));
            QVERIFY(latest.value("speed_diag_age_ms").toDouble() >= 0.0);
            QVERIFY(latest.value("adc_foc_hz").toDouble() > 0.0);
            QVERIFY(QDateTime::fromString(doc.object().value("captured_at").toString(),
                                          "yyyy-MM-dd'T'HH:mm:ss.zzz")
                        .isValid());
        }
        const QJsonObject end =
            QJsonDocument::fromJson(text_of(dir.filePath("END_STATE.json")).toUtf8()).object();
        QCOMPARE(end.value("diagnostic_parameters").toObject().value("0x048F").toDouble(), 1.0);
        QCOMPARE(end.value("metadata").toObject().value("Build82释放保护_启动确认").toString(),
                 QString("已启用并回读确认"));
        QCOMPARE(end.value("metadata").toObject().value("外部测功机峰值转矩_Nm_人工").toString(),
                 QString("12.5"));

        // EVENTS.log: the start, the automatic events, the stop and its summary line, in order.
        const QStringList event_lines = lines_of(dir.filePath("EVENTS.log"));
        QStringList expected = {"完整测试记录开始；目录=" + folder,
                                "Build84高速故障瞬态记录器已重新布防，旧故障快照已清空",
                                "人工测试标记；开始加力"};
        for (int i = 0; i < 4; ++i) expected << events[size_t(i)].text;
        expected << "操作员点击停止记录；开始收集停止后诊断"
                 << "全面诊断记录停止；CAN条数=";
        qsizetype at = 0;
        for (const QString& text : expected) {
            while (at < event_lines.size() && !event_lines[at].contains(text)) ++at;
            QVERIFY2(at < event_lines.size(), qPrintable(text));
        }
        const QRegularExpression event_line(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[(INFO|WARNING|"
                           "ERROR)\\] \\S"));
        for (const QString& line : event_lines)
            QVERIFY2(event_line.match(line).hasMatch(), qPrintable(line));
        QCOMPARE(f.journal_count("全面诊断记录汇总完成；目录=" + folder), 1);

        // After the recording has ended, a manual download still goes into its folder (a second
        // later, as the file name carries the second).
        QTest::qWait(1000);
        QTest::mouseClick(w.motion_panel->btn_read_diag_trace, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w.diag_trace->active(), 10000);
        QVERIFY2(w.motion_panel->lbl_fault_snapshot->toPlainText().startsWith("✅"),
                 qPrintable(w.motion_panel->lbl_fault_snapshot->toPlainText()));
        QCOMPARE(dir.entryList({QStringLiteral("BUILD*_FAULT_TRACE_*.csv")}, QDir::Files).size(),
                 2);
    }

    // A wave file that can no longer be written ends the recording at once: one error box, no
    // information box, no diagnostics after it.
    void a_wave_write_failure_ends_it_silently() {
        WindowFixture f;
        MainWindow& w = *f.window;
        CompleteRecording& rec = *w.complete_recording;
        f.connect_and_settle();
        BusMonitor monitor(*f.network);
        QTest::mouseClick(rec.btn_start, Qt::LeftButton);
        QVERIFY(rec.recording());
        const QString wave = QDir(rec.folder()).filePath("WAVE.csv");
        StatusRecord record;
        record.vel = 1.0;
        for (int i = 0; i < 200; ++i) w.status_display->update_pdo_ui(record);
        QCOMPARE(w.wave_control->written_count(), 200);
        const qint64 flushed = QFileInfo(wave).size();
        const size_t before_failure = monitor.frames().size();
        // Faster rows that never reach the file.
        StatusRecord lost = record;
        lost.vel = 9.0;
        {
            FileSizeLimit limit(rlim_t(flushed + 200));
            for (int i = 0; i < 100 && rec.recording(); ++i) w.status_display->update_pdo_ui(lost);
        }
        QVERIFY(!rec.recording());
        QCOMPARE(f.boxes->boxes.size(), 1);
        QCOMPARE(f.boxes->boxes[0].kind, MessagePresenter::Kind::Critical);
        QCOMPARE(f.boxes->boxes[0].title, QString("文件操作错误"));
        QVERIFY(f.boxes->boxes[0].text.startsWith("波形日志写入失败: "));
        QCOMPARE(rec.diagnostic_result(), NOT_READ_RESULT);
        QVERIFY(!w.fault_snapshot->pending());
        QVERIFY(w.connection_bar->is_connected);
        QVERIFY(rec.btn_start->isEnabled() && !rec.btn_stop->isEnabled());

        const QString summary = text_of(QDir(rec.folder()).filePath("测试摘要.txt"));
        QVERIFY2(summary.contains("\n高速故障瞬态: " + NOT_READ_RESULT + "\n"),
                 qPrintable(summary));
        QCOMPARE(int(csv_rows(wave).size()), 200);
        // The points are those in the file, the rows the failed flush lost left out.
        QVERIFY2(summary.contains("\n波形数据点数: 200\n"), qPrintable(summary));
        // The statistics, too, are those of the rows in the file.
        QCOMPARE(rec.statistics().record().peak_speed, 1.0);
        QVERIFY2(summary.contains("\n输出速度绝对值峰值_rad_s: 1.000000\n"), qPrintable(summary));
        QCOMPARE(f.journal_count("高速瞬态=" + NOT_READ_RESULT), 1);
        QCOMPARE(f.journal_count("操作员点击停止记录"), 0);

        // Neither the parameter poll nor the post-stop diagnostics speak any more.
        QTest::qWait(4 * CompleteRecording::PARAMETER_POLL_MS + FaultSnapshot::READ_SPACING_MS);
        QCOMPARE(monitor.parameter_reads(before_failure), std::vector<int>{});
        QCOMPARE(monitor.function_count(before_failure, CAN_FUNC_DIAG_TRACE), 0);
        QCOMPARE(boxes_titled(f, INFO_TITLE), 0);
    }

    // The disk fills up just before the stop, while each of the three files still holds rows
    // back: every count reported is that of the rows the file keeps, and each lost flush is
    // journalled as a warning.
    void last_flushes_that_fail_at_the_stop() {
        // The chart's PNG fails on the full disk too, and Qt's PNG writer then leaks its buffer.
        if (UNDER_SANITIZERS)
            QSKIP("Qt leaks a failed PNG write's buffer; runs in the normal build");
        WindowFixture f;
        MainWindow& w = *f.window;
        CompleteRecording& rec = *w.complete_recording;
        w.right_tabs->setCurrentWidget(w.log_tab);  // the frame display counts every frame
        BusMonitor monitor(*f.network);
        f.connect_and_settle();
        rec.start_complete_recording();
        QVERIFY(rec.recording());
        const QDir dir(rec.folder());
        const QString can = dir.filePath("CAN.csv");
        const QString wave = dir.filePath("WAVE.csv");
        const QString parameters = dir.filePath("PARAMETERS.csv");

        // Each file grows well past the journal, so that the disk that refuses their rows still
        // takes the journal's lines.
        const qint64 room = QFileInfo(w.event_log_path).size() + 16384;
        while (QFileInfo(can).size() < room || QFileInfo(wave).size() < room) {
            const int frames = w.can_worker->frame_log_count();
            for (int i = 0; i < 10; ++i) w.send_commander(CAN_FUNC_STATUS);
            QTRY_VERIFY(w.can_worker->frame_log_count() >= frames + 20);
        }
        for (int i = 0; QFileInfo(parameters).size() < room; ++i)
            rec.write_complete_parameter_record(1025, i, 4);
        rec.parameter_timer->stop();
        QTRY_VERIFY(bus_quiet(w, monitor));

        // Rows held back in each file.
        while (rows_in(can) == w.can_worker->frame_log_count()) {
            w.send_commander(CAN_FUNC_STATUS);
            QTRY_VERIFY(bus_quiet(w, monitor));
        }
        StatusRecord record;
        record.vel = 1.0;
        while (rows_in(wave) == w.wave_control->written_count())
            w.status_display->update_pdo_ui(record);
        for (int before = -1; rows_in(parameters) != before;) {
            before = rows_in(parameters);
            rec.write_complete_parameter_record(1026, 2.0, 4);
        }
        const int frames_kept = rows_in(can);
        const int points_kept = rows_in(wave);
        const int rows_kept = rows_in(parameters);
        {
            FileSizeLimit limit(rlim_t(std::min(
                {QFileInfo(can).size(), QFileInfo(wave).size(), QFileInfo(parameters).size()})));
            rec.stop_complete_recording(true);
        }
        QVERIFY(!rec.recording());
        QCOMPARE(rows_in(can), frames_kept);
        QCOMPARE(rows_in(wave), points_kept);
        QCOMPARE(rows_in(parameters), rows_kept);

        QCOMPARE(
            f.journal_count(
                QString("[WARNING] CAN报文日志最后一次写入失败；保留条数=%1；").arg(frames_kept)),
            1);
        QCOMPARE(f.journal_count(
                     QString("[WARNING] 波形日志最后一次写入失败；保留点数=%1；").arg(points_kept)),
                 1);
        QCOMPARE(
            f.journal_count(
                QString("[WARNING] 诊断参数日志最后一次写入失败；保留条数=%1；").arg(rows_kept)),
            1);
        QCOMPARE(f.journal_count(QString("停止记录CAN原始报文；条数=%1；").arg(frames_kept)), 1);
        QCOMPARE(f.journal_count(QString("停止记录波形数据；点数=%1；").arg(points_kept)), 1);
        QCOMPARE(f.journal_count(QString("全面诊断记录停止；CAN条数=%1；波形点数=%2；参数样本=%3；")
                                     .arg(frames_kept)
                                     .arg(points_kept)
                                     .arg(rows_kept)),
                 1);
        QVERIFY2(rec.lbl_status->text().startsWith(
                     QString("记录完成：CAN %1条，波形 %2点，诊断参数 %3条；")
                         .arg(frames_kept)
                         .arg(points_kept)
                         .arg(rows_kept)),
                 qPrintable(rec.lbl_status->text()));
        const QStringList summary = lines_of(dir.filePath("测试摘要.txt"));
        QCOMPARE(summary_value(summary, "CAN报文条数"), QString::number(frames_kept));
        QCOMPARE(summary_value(summary, "波形数据点数"), QString::number(points_kept));
        QCOMPARE(summary_value(summary, "诊断参数样本数"), QString::number(rows_kept));
    }

    // A second stop while the first collects its diagnostics: an operator's click is ignored; a
    // silent stop (closing the window) finishes at once.
    void a_second_stop_while_stopping_data() {
        QTest::addColumn<bool>("silent");
        QTest::newRow("operator") << false;
        QTest::newRow("silent") << true;
    }
    void a_second_stop_while_stopping() {
        QFETCH(bool, silent);
        WindowFixture f;
        MainWindow& w = *f.window;
        CompleteRecording& rec = *w.complete_recording;
        f.connect_and_settle();
        BusMonitor monitor(*f.network);
        QTest::mouseClick(rec.btn_start, Qt::LeftButton);
        QTest::mouseClick(rec.btn_stop, Qt::LeftButton);
        QVERIFY(rec.stopping());
        rec.stop_complete_recording(silent);
        const size_t after_second = monitor.frames().size();
        QCOMPARE(rec.recording(), !silent);
        QTRY_VERIFY_WITH_TIMEOUT(!rec.recording(), 20000);
        QCOMPARE(f.journal_count("操作员点击停止记录；开始收集停止后诊断"), 1);
        QCOMPARE(f.journal_count("全面诊断记录停止；"), 1);
        if (silent) {
            // The trace step the stop had planned never comes.
            QTest::qWait(CompleteRecording::TRACE_STEP_DELAY_MS + 300);
            QCOMPARE(monitor.function_count(after_second, CAN_FUNC_DIAG_TRACE), 0);
            QVERIFY(!w.diag_trace->active());
            QCOMPARE(boxes_titled(f, INFO_TITLE), 0);
        } else {
            // Nothing froze a trace: the download ends with the drive's answer, and once.
            QCOMPARE(rec.diagnostic_result(), QString("尚未捕获到故障触发，请先复现问题"));
            QCOMPARE(boxes_titled(f, INFO_TITLE), 1);
        }
        QCOMPARE(f.journal_count("全面诊断记录停止；"), 1);
        QCOMPARE(f.boxes->boxes.size(), silent ? 0 : 1);
    }

    void refusals_to_start_data() {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("not connected")
            << "not connected" << int(MessagePresenter::Kind::Warning) << "完整测试记录"
            << "请先连接CAN-FD设备。";
        QTest::newRow("wave recording")
            << "wave recording" << int(MessagePresenter::Kind::Information) << "完整测试记录"
            << "已有独立记录正在进行。请先停止原记录，再使用一键完整记录。";
        QTest::newRow("frame recording")
            << "frame recording" << int(MessagePresenter::Kind::Information) << "完整测试记录"
            << "已有独立记录正在进行。请先停止原记录，再使用一键完整记录。";
        QTest::newRow("folder exists")
            << "folder exists" << int(MessagePresenter::Kind::Critical) << "文件操作错误"
            << "无法创建完整测试记录目录";
    }
    void refusals_to_start() {
        QFETCH(QString, situation);
        QFETCH(int, kind);
        QFETCH(QString, title);
        QFETCH(QString, text);
        WindowFixture f;
        MainWindow& w = *f.window;
        CompleteRecording& rec = *w.complete_recording;
        if (situation != "not connected") f.connect_and_settle();
        if (situation == "wave recording")
            QVERIFY(w.wave_control->start_wave_recording_at(f.dir.filePath("wave.csv")));
        if (situation == "frame recording")
            QVERIFY(w.frame_monitor->start_can_recording_at(f.dir.filePath("can.csv")));
        QStringList taken;
        if (situation == "folder exists") {
            // Every folder name the next seconds could give is taken already.
            const QDir root(QDir(f.dir.path()).filePath(CompleteRecording::RECORD_FOLDER));
            const QDateTime now = QDateTime::currentDateTime();
            for (int ms = 0; ms < 5000; ++ms) {
                const QString name = "TEST_" + now.addMSecs(ms).toString("yyyyMMdd_HHmmss_zzz");
                QVERIFY(root.mkpath(name));
                taken << name;
            }
        }
        QTest::mouseClick(rec.btn_start, Qt::LeftButton);
        QVERIFY(!rec.recording());
        QCOMPARE(f.boxes->boxes.size(), 1);
        QCOMPARE(int(f.boxes->boxes[0].kind), kind);
        QCOMPARE(f.boxes->boxes[0].title, title);
        QVERIFY2(f.boxes->boxes[0].text.startsWith(text), qPrintable(f.boxes->boxes[0].text));
        QCOMPARE(recording_folders(f), taken);
        QDirIterator files(f.dir.path(), {QStringLiteral("EVENTS.log")}, QDir::Files,
                           QDirIterator::Subdirectories);
        QVERIFY(!files.hasNext());
        QVERIFY(rec.btn_start->isEnabled() && !rec.btn_stop->isEnabled());
        QCOMPARE(f.journal_count("完整测试记录开始"), 0);
        QCOMPARE(w.connection_bar->is_connected, situation != "not connected");
    }

    // A start during a trace download is refused: its re-arm would wipe the drive's trace on its
    // way here, and the new folder would take the download's files.
    void no_start_while_a_trace_downloads() {
        SimDriveConfig drive;
        drive.trace_samples = 60;
        WindowFixture f(true, drive);
        MainWindow& w = *f.window;
        CompleteRecording& rec = *w.complete_recording;
        f.connect_and_settle();
        f.provoke_over_current();
        BusMonitor monitor(*f.network);
        QTest::mouseClick(w.motion_panel->btn_read_diag_trace, Qt::LeftButton);
        QVERIFY(w.diag_trace->active());
        QTest::mouseClick(rec.btn_start, Qt::LeftButton);
        QVERIFY(!rec.recording());
        QCOMPARE(f.boxes->boxes.size(), 1);
        QCOMPARE(f.boxes->boxes[0].kind, MessagePresenter::Kind::Information);
        QCOMPARE(f.boxes->boxes[0].title, QString("完整测试记录"));
        QCOMPARE(f.boxes->boxes[0].text,
                 QString("高速故障瞬态正在下载。请等待下载结束后，再开始一键完整记录。"));
        QCOMPARE(english_text(f.boxes->boxes[0].text),
                 QString("A high-speed fault trace is being downloaded. Wait until it has "
                         "finished, then start the complete recording."));
        QVERIFY(rec.btn_start->isEnabled() && !rec.btn_stop->isEnabled());
        QCOMPARE(f.journal_count("完整测试记录开始"), 0);

        // The download runs to its end, its files where a download without a recording puts
        // them, and no re-arm went out.
        QTRY_VERIFY_WITH_TIMEOUT(!w.diag_trace->active(), 15000);
        QVERIFY2(w.motion_panel->lbl_fault_snapshot->toPlainText().startsWith(
                     "✅ 高速故障瞬态已保存：60点"),
                 qPrintable(w.motion_panel->lbl_fault_snapshot->toPlainText()));
        QVERIFY(recording_folders(f).isEmpty());
        QCOMPARE(QDir(QDir(f.dir.path()).filePath("故障瞬态"))
                     .entryList({QStringLiteral("BUILD*_FAULT_TRACE_*.csv")}, QDir::Files)
                     .size(),
                 1);
        const auto& frames = monitor.frames();
        QVERIFY(std::none_of(frames.begin(), frames.end(), [](const CanMessage& m) {
            return m.arbitration_id == uint32_t(commander_id(CAN_FUNC_DIAG_TRACE, 1)) &&
                   m.data.size() >= 2 && m.data[0] == 1 && m.data[1] == 2;
        }));
    }

    // A file of the recording that cannot be created: one error box and journal line, the start
    // given up, and nothing left running or open; the next start works.
    void files_that_cannot_be_created_data() {
        QTest::addColumn<int>("opens");  // files that can still be opened: EVENTS.log first
        QTest::addColumn<QString>("marker");
        QTest::addColumn<bool>("frames_started");
        QTest::newRow("CAN.csv") << 1 << text_of(ERR_CREATE_FRAME_LOG) << false;
        QTest::newRow("WAVE.csv") << 2 << text_of(ERR_CREATE_WAVE_LOG) << true;
        QTest::newRow("PARAMETERS.csv") << 3 << text_of(ERR_CREATE_DIAG_LOG) << true;
    }
    void files_that_cannot_be_created() {
        // The sanitizers check a pointer by writing it to a pipe of their own, which the
        // descriptor limit below denies them: they would report the window's own catch.
        if (UNDER_SANITIZERS)
            QSKIP("needs free descriptors the sanitizers take; runs in the normal build");
        QFETCH(int, opens);
        QFETCH(QString, marker);
        QFETCH(bool, frames_started);
        WindowFixture f;
        MainWindow& w = *f.window;
        CompleteRecording& rec = *w.complete_recording;
        w.right_tabs->setCurrentWidget(w.log_tab);  // the frame display counts every frame
        BusMonitor monitor(*f.network);
        f.connect_and_settle();
        const size_t from = monitor.frames().size();
        {
            OpenFileLimit limit(opens);
            rec.start_complete_recording();
        }
        QVERIFY(!rec.recording());
        QCOMPARE(f.boxes->boxes.size(), 1);
        QCOMPARE(f.boxes->boxes[0].kind, MessagePresenter::Kind::Critical);
        QCOMPARE(f.boxes->boxes[0].title, QString("文件操作错误"));
        QVERIFY2(f.boxes->boxes[0].text.startsWith(marker + ": "),
                 qPrintable(f.boxes->boxes[0].text));
        QCOMPARE(f.journal_count("[ERROR] " + marker + ": "), 1);
        QCOMPARE(f.journal_count("[ERROR] 完整测试记录启动失败"), 1);
        QCOMPARE(f.journal_count("完整测试记录开始"), 0);
        QCOMPARE(f.journal_count("开始记录CAN原始报文"), int(frames_started));
        QCOMPARE(f.journal_count("停止记录CAN原始报文；条数=0；"), int(frames_started));
        QCOMPARE(rec.lbl_status->text(), QString("启动失败，请检查日志目录。"));

        // Nothing runs on: no recording, no poll, no re-arm, the buttons as before.
        QVERIFY(!w.frame_monitor->can_recording);
        QVERIFY(!w.wave_control->wave_recording());
        QVERIFY(!rec.parameter_timer->isActive());
        QVERIFY(rec.btn_start->isEnabled() && !rec.btn_stop->isEnabled());
        QVERIFY(!rec.btn_mark_load->isEnabled() && !rec.btn_mark_release->isEnabled());
        QVERIFY(w.log_tab->btn_can_record_start->isEnabled());
        QVERIFY(!w.log_tab->btn_can_record_stop->isEnabled());
        QVERIFY(w.graph_tab->btn_wave_record_start->isEnabled());
        QVERIFY(!w.graph_tab->btn_wave_record_stop->isEnabled());
        QCOMPARE(monitor.function_count(from, CAN_FUNC_DIAG_TRACE), 0);
        QCOMPARE(monitor.parameter_reads(from), std::vector<int>{});

        // Nor is anything left open: the traffic and events after it reach none of its files.
        const QStringList folders = recording_folders(f);
        QCOMPARE(folders.size(), 1);
        const QDir dir(QDir(QDir(f.dir.path()).filePath(CompleteRecording::RECORD_FOLDER))
                           .filePath(folders[0]));
        const QString events = dir.filePath("EVENTS.log");
        QVERIFY(lines_of(events).last().contains("[ERROR] 完整测试记录启动失败"));
        w.send_commander(CAN_FUNC_STATUS);
        QTRY_VERIFY(monitor.count(0, false) > 0);
        QTRY_VERIFY(bus_quiet(w, monitor));
        w.record_event(QStringLiteral("启动失败之后"));
        QVERIFY(!text_of(events).contains("启动失败之后"));
        QCOMPARE(QFileInfo::exists(dir.filePath("CAN.csv")), frames_started);
        if (frames_started) QCOMPARE(rows_in(dir.filePath("CAN.csv")), 0);
        if (opens >= 3) QCOMPARE(rows_in(dir.filePath("WAVE.csv")), 0);
        QVERIFY(!QFileInfo::exists(dir.filePath("PARAMETERS.csv")) ||
                QFileInfo(dir.filePath("PARAMETERS.csv")).size() == 0);
        QVERIFY(!QFileInfo::exists(dir.filePath("START_STATE.json")));

        // With files to be had again, the next start works.
        QTest::qWait(2);  // a folder name of its own
        rec.start_complete_recording();
        QVERIFY(rec.recording());
        rec.stop_complete_recording(true);
        QVERIFY(!rec.recording());
    }

    // The metadata holds what the widgets show, in the interface's language.
    void metadata_in_the_interface_language() {
        WindowFixture f;
        MainWindow& w = *f.window;
        CompleteRecording& rec = *w.complete_recording;
        f.connect_and_settle();
        QTest::mouseClick(w.connection_bar->btn_language, Qt::LeftButton);
        QVERIFY(w.language->english());
        const QString interface = w.connection_bar->combo_interface->currentText();
        QVERIFY2(!interface.isEmpty() && !has_chinese(interface), qPrintable(interface));
        rec.start_complete_recording();
        QVERIFY(rec.recording());
        const QJsonObject metadata =
            QJsonDocument::fromJson(
                text_of(QDir(rec.folder()).filePath("START_STATE.json")).toUtf8())
                .object()
                .value("metadata")
                .toObject();
        QCOMPARE(metadata.value("接口").toString(), interface);
        QCOMPARE(metadata.value("电机型号").toString(),
                 w.connection_bar->combo_motor_model->currentText());
        QCOMPARE(metadata.value("开始时运行模式").toString(),
                 w.motion_panel->combo_mode->currentText());
        rec.stop_complete_recording(true);
    }

    // With the bus down there is nothing to collect: the stop finishes at once, without a box.
    void a_stop_while_disconnected() {
        WindowFixture f;
        MainWindow& w = *f.window;
        CompleteRecording& rec = *w.complete_recording;
        f.connect_and_settle();
        QTest::mouseClick(rec.btn_start, Qt::LeftButton);
        w.connection_bar->toggle_connection();
        QVERIFY(!w.connection_bar->is_connected);
        QVERIFY(rec.recording());  // a disconnect does not end it
        QTest::mouseClick(rec.btn_stop, Qt::LeftButton);
        QVERIFY(!rec.recording());
        QCOMPARE(rec.diagnostic_result(), NOT_READ_RESULT);
        QVERIFY(f.boxes->boxes.isEmpty());
        QVERIFY(rec.lbl_status->text().startsWith("记录完成："));
        QVERIFY(rec.lbl_status->text().contains("高速瞬态=" + NOT_READ_RESULT));
        const QString summary = text_of(QDir(rec.folder()).filePath("测试摘要.txt"));
        QVERIFY(summary.contains("\n高速故障瞬态: " + NOT_READ_RESULT + "\n"));
        QCOMPARE(f.journal_count("操作员点击停止记录"), 0);
        QCOMPARE(f.journal_count("高速瞬态=" + NOT_READ_RESULT), 1);
    }
};

QTEST_MAIN(TestCompleteRecording)
#include "test_complete_recording.moc"
