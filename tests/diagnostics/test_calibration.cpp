// Calibration from the host: refusals, the confirmation, the stop delay before the start
// request, the start time-out and answers, the status poll and the decoding of status answers.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <optional>
#include <vector>

#include "diagnostics/calibration.h"
#include "diagnostics/drive_link.h"
#include "protocol/calibration_payloads.h"
#include "protocol/commander.h"

namespace {

constexpr qint64 NS_PER_MS = 1000000;
constexpr int NODE = 7;

const QString TEXT_STOPPING = QStringLiteral("⏳ 正在停止运动命令，随后发送校准请求……");
const QString TEXT_SENT = QStringLiteral("⏳ 校准请求已发送，等待固件确认……");
const QString TEXT_NOT_SENT = QStringLiteral("❌ 校准未发送：CAN总线已经断开。");
const QString TEXT_TIMEOUT =
    QStringLiteral("❌ 校准请求1.5秒无响应：请确认节点号正确，并使用Build30或更新固件。");
const QString TEXT_ACCEPTED = QStringLiteral("✅ 开始校准成功：校准进行中，正在读取进度与结果。");
const QString TEXT_DONE = QStringLiteral(
    "✅ 校准流程完成（0x7F只是完成标志）。请进入 Flash "
    "参数页读取全部并导出报告；三次比较前不要保存到设备。");
const QString TEXT_NOT_STARTED =
    QStringLiteral("⚠️ 校准未启动或尚未完成，0x0080 表示标定结果无效。");
const QString TEXT_NEXT_STEP =
    QStringLiteral("下一步：进入 Flash 参数页点“读取全部”，查看 0x0326～0x032C 的完整轨迹诊断值。");
const QString EVENT_ACCEPTED = QStringLiteral("固件接受校准请求；开始读取进度");

struct Sent {
    int function;
    QByteArray payload;
    qint64 ns;
    bool while_connected;
};

struct Event {
    QString message;
    EventLevel level;
};

// Records every send, also one made while disconnected, which the calibration must not make.
class RecordingLink : public DriveLink {
  public:
    explicit RecordingLink(const QElapsedTimer& clock) : clock_(clock) {}

    bool connected() const override { return is_connected; }
    void send_commander(int function, const Bytes& payload = {}) override {
        sent.push_back(
            {function,
             QByteArray(reinterpret_cast<const char*>(payload.data()), qsizetype(payload.size())),
             clock_.nsecsElapsed(), is_connected});
    }
    void record_event(const QString& message, EventLevel level = EventLevel::Info) override {
        events.push_back({message, level});
    }
    int worker_node() const override { return NODE; }

    std::vector<Sent> sends_of(int function) const {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.function == function) out.push_back(s);
        return out;
    }

    bool is_connected = true;
    std::vector<Sent> sent;
    std::vector<Event> events;

  private:
    const QElapsedTimer& clock_;
};

struct Shown {
    QString text, style;
    qint64 ns;
};

// The program around the calibration: answers its questions and records what it is asked to
// do. Stopping motion behaves like the window's: heartbeat unticked, status poll stopped.
struct Host {
    QElapsedTimer clock;
    bool broadcast = false;
    bool answer_yes = true;
    bool english = false;
    QString model = QStringLiteral("phi25");
    bool poll_running = false;
    bool heartbeat = false;

    QList<QPair<QString, QString>> warnings, questions;
    std::vector<qint64> stop_motion_ns;
    int restarts = 0;
    QList<bool> button;
    std::vector<Shown> shown;

    Host() { clock.start(); }

    CalibrationContext context() {
        CalibrationContext c;
        c.broadcast_motion = [this] { return broadcast; };
        c.warn = [this](const QString& title, const QString& text) {
            warnings.append({title, text});
        };
        c.confirm = [this](const QString& title, const QString& text) {
            questions.append({title, text});
            return answer_yes;
        };
        c.english = [this] { return english; };
        c.model_key = [this] { return model; };
        c.status_poll_running = [this] { return poll_running; };
        c.heartbeat_on = [this] { return heartbeat; };
        c.stop_motion = [this] {
            stop_motion_ns.push_back(clock.nsecsElapsed());
            heartbeat = false;
            poll_running = false;
        };
        c.restart_status_poll = [this] {
            ++restarts;
            poll_running = true;
        };
        c.set_button_enabled = [this](bool enabled) { button.append(enabled); };
        c.show_result = [this](const QString& text, const QString& style) {
            shown.push_back({text, style, clock.nsecsElapsed()});
        };
        return c;
    }
};

struct Rig {
    Host host;
    RecordingLink link{host.clock};
    Calibration calibration;
    QSignalSpy finished{&calibration, &Calibration::finished};

    explicit Rig(CalibrationSettings settings = {})
        : calibration(link, host.context(), std::move(settings)) {}

    // Through the confirmation and the stop delay up to the start request; false when it
    // was not sent.
    bool start_until_sent() {
        calibration.start_calibration_from_pc();
        return QTest::qWaitFor(
            [this] { return link.sends_of(CAN_FUNC_START_CALIBRATION).size() == 1; }, 5000);
    }

    // A run whose start the drive accepted, records cleared; false unless the poll runs.
    bool polling_with_restore_flag() {
        calibration.calibration_restore_status_poll = true;
        if (!calibration.handle_command_result(CAN_FUNC_START_CALIBRATION, 0, {})) return false;
        host.shown.clear();
        link.events.clear();
        return calibration.polling();
    }

    QString last_text() const { return host.shown.empty() ? QString() : host.shown.back().text; }
};

QByteArray to_qbytes(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

QByteArray status_payload(int status, int detail, int stage, int quality, int size = 4,
                          std::optional<int16_t> current = {},
                          std::optional<uint16_t> voltage = {}) {
    CalibrationStatus s;
    s.status = status;
    s.detail = detail;
    s.stage = stage;
    s.quality = quality;
    s.probe_current_ma = current;
    s.probe_voltage_mv = voltage;
    return to_qbytes(pack_calibration_status(s)).left(size);
}

QString confirmation_zh(const QString& model_name) {
    return QStringLiteral("当前选择：") + model_name +
           QStringLiteral(
               "。\n"
               "固件会使用该型号自身的标定配置；上位机不会复制其他型号的极对数、R、L 或 PID。\n"
               "\n"
               "校准会使电机通电并自动小幅转动。\n"
               "\n"
               "请确认：\n"
               "1. 电机未夹紧、未加载，转轴可自由转动；\n"
               "2. 人手和夹具已远离转轴；\n"
               "3. 当前只连接这一台待校准电机。\n"
               "\n"
               "Build71 单机实验：每次校准后到 Flash "
               "参数页“读取全部”并“导出本次校准报告”；三次比较前不要点“保存到设备”。");
}

QString confirmation_en(const QString& model_name) {
    return QStringLiteral("Selected motor: ") + model_name +
           QStringLiteral(
               ".\n"
               "Calibration uses parameters owned by the selected motor's firmware; the PC tool "
               "does not copy R, L, pole pairs or PID values from another model.\n"
               "\n"
               "Calibration energizes the motor and moves it slightly.\n"
               "\n"
               "Confirm that:\n"
               "1. The motor is unloaded and its shaft can rotate freely;\n"
               "2. Hands and fixtures are clear of the shaft;\n"
               "3. Only the motor being calibrated is connected.\n"
               "\n"
               "For Build71 experiments, read all diagnostics and export three reports before "
               "saving anything to device Flash.");
}

}  // namespace

Q_DECLARE_METATYPE(EventLevel)

class TestCalibration : public QObject {
    Q_OBJECT
  private slots:
    void refused_before_anything_is_sent_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("broadcast");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("disconnected") << false << false << "提示"
                                      << "请先连接CAN总线。";
        QTest::newRow("disconnected, broadcast") << false << true << "提示"
                                                 << "请先连接CAN总线。";
        QTest::newRow("broadcast") << true << true << "禁止广播校准"
                                   << "校准只能针对当前控制节点执行。";
    }
    void refused_before_anything_is_sent() {
        QFETCH(bool, connected);
        QFETCH(bool, broadcast);
        QFETCH(QString, title);
        QFETCH(QString, text);
        Rig r;
        r.link.is_connected = connected;
        r.host.broadcast = broadcast;
        r.host.heartbeat = true;
        r.calibration.start_calibration_from_pc();
        QCOMPARE(r.host.warnings, (QList<QPair<QString, QString>>{{title, text}}));
        QVERIFY(r.host.questions.isEmpty());
        QVERIFY(r.host.stop_motion_ns.empty());
        QVERIFY(r.host.button.isEmpty());
        QVERIFY(r.link.events.empty());
        QVERIFY(!r.calibration.calibration_restore_status_poll);
        QCOMPARE(r.finished.size(), 1);
        QCOMPARE(r.finished.at(0).at(0).toBool(), false);
        QCOMPARE(r.finished.at(0).at(1).toString(), text);
        // Nothing may follow once the stop delay has passed.
        QTest::qWait(Calibration::START_DELAY_MS + 100);
        QVERIFY(r.link.sent.empty());
        QVERIFY(r.host.shown.empty());
    }

    void declining_sends_nothing() {
        Rig r;
        r.host.answer_yes = false;
        r.host.poll_running = true;
        r.host.heartbeat = true;
        r.calibration.start_calibration_from_pc();
        QCOMPARE(r.host.questions.size(), 1);
        QVERIFY(r.host.stop_motion_ns.empty());
        QVERIFY(r.host.poll_running);
        QVERIFY(r.host.heartbeat);
        QVERIFY(r.host.button.isEmpty());
        QVERIFY(r.link.events.empty());
        QVERIFY(!r.calibration.calibration_restore_status_poll);
        QCOMPARE(r.finished.size(), 1);
        QCOMPARE(r.finished.at(0).at(0).toBool(), false);
        QTest::qWait(Calibration::START_DELAY_MS + 100);
        QVERIFY(r.link.sent.empty());
        QVERIFY(r.host.shown.empty());
        QCOMPARE(r.host.restarts, 0);
    }

    void confirmation_dialog_data() {
        QTest::addColumn<bool>("english");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString zh = QStringLiteral("确认开始校准");
        const QString en = QStringLiteral("Confirm calibration");
        QTest::newRow("zh phi12") << false << "phi12_1204" << zh
                                  << confirmation_zh("Φ12（1204 / 4 极对 / MP6540）");
        QTest::newRow("zh phi16") << false << "phi16_dual" << zh
                                  << confirmation_zh("Φ16 双排（16-14）");
        QTest::newRow("zh phi25") << false << "phi25" << zh
                                  << confirmation_zh("Φ25（7 极对 / DRV8316）");
        QTest::newRow("zh unknown model")
            << false << "phi99" << zh << confirmation_zh("Φ16 双排（16-14）");
        QTest::newRow("en phi12") << true << "phi12_1204" << en
                                  << confirmation_en("Φ12 (1204 / 4 pole pairs / MP6540)");
        QTest::newRow("en phi25") << true << "phi25" << en
                                  << confirmation_en("Φ25 (7 pole pairs / DRV8316)");
        QTest::newRow("en unknown model")
            << true << "" << en << confirmation_en("Φ16 dual-row (16-14)");
    }
    void confirmation_dialog() {
        QFETCH(bool, english);
        QFETCH(QString, model);
        QFETCH(QString, title);
        QFETCH(QString, text);
        Rig r;
        r.host.answer_yes = false;
        r.host.english = english;
        r.host.model = model;
        r.calibration.start_calibration_from_pc();
        QCOMPARE(r.host.questions.size(), 1);
        QCOMPARE(r.host.questions.at(0).first, title);
        QCOMPARE(r.host.questions.at(0).second, text);
    }

    void start_request_follows_the_stop_data() {
        QTest::addColumn<bool>("custom");
        QTest::addColumn<QByteArray>("word");
        QTest::addColumn<bool>("poll_running");
        QTest::addColumn<bool>("heartbeat");
        QTest::newRow("default word, poll running")
            << false << QByteArray(CALIBRATION_WORD.data(), qsizetype(CALIBRATION_WORD.size()))
            << true << false;
        QTest::newRow("custom word, heartbeat on") << true << QByteArray("W0RD") << false << true;
        QTest::newRow("custom word, nothing running")
            << true << QByteArray("X7q!") << false << false;
    }
    void start_request_follows_the_stop() {
        QFETCH(bool, custom);
        QFETCH(QByteArray, word);
        QFETCH(bool, poll_running);
        QFETCH(bool, heartbeat);
        CalibrationSettings settings;
        if (custom) settings.confirmation_word = word;
        Rig r(settings);
        r.host.poll_running = poll_running;
        r.host.heartbeat = heartbeat;
        r.calibration.start_calibration_from_pc();

        QCOMPARE(r.host.stop_motion_ns.size(), size_t(1));
        QCOMPARE(r.host.button, QList<bool>{false});
        QCOMPARE(r.calibration.calibration_restore_status_poll, poll_running || heartbeat);
        QCOMPARE(r.link.events.size(), size_t(1));
        QCOMPARE(r.link.events[0].message, QStringLiteral("开始电机校准；型号=phi25；节点=7"));
        QCOMPARE(r.link.events[0].level, EventLevel::Info);
        QCOMPARE(r.host.shown.size(), size_t(1));
        QCOMPARE(r.host.shown[0].text, TEXT_STOPPING);
        QCOMPARE(r.host.shown[0].style, Calibration::STYLE_WAITING);
        QVERIFY(Calibration::STYLE_WAITING.contains("#b36b00"));
        QVERIFY(Calibration::STYLE_WAITING.contains("bold"));
        QVERIFY(r.link.sent.empty());

        QTRY_COMPARE_WITH_TIMEOUT(r.link.sent.size(), size_t(1), 5000);
        const Sent& start = r.link.sent[0];
        QCOMPARE(start.function, CAN_FUNC_START_CALIBRATION);
        QCOMPARE(start.payload, word);
        QVERIFY(start.while_connected);
        QVERIFY2(start.ns - r.host.stop_motion_ns[0] >= Calibration::START_DELAY_MS * NS_PER_MS,
                 qPrintable(QString::number((start.ns - r.host.stop_motion_ns[0]) / NS_PER_MS)));
        QCOMPARE(r.last_text(), TEXT_SENT);
        QCOMPARE(r.host.shown.back().style, Calibration::STYLE_WAITING);
        QCOMPARE(r.host.button, QList<bool>{false});
        QCOMPARE(r.finished.size(), 0);
    }

    void disconnected_during_the_stop_delay() {
        Rig r;
        r.host.heartbeat = true;
        r.calibration.start_calibration_from_pc();
        QVERIFY(r.calibration.calibration_restore_status_poll);
        r.link.is_connected = false;
        QTRY_COMPARE_WITH_TIMEOUT(r.last_text(), TEXT_NOT_SENT, 5000);
        QCOMPARE(r.host.shown.back().style, Calibration::STYLE_RED);
        QVERIFY(r.link.sent.empty());
        QCOMPARE(r.host.button, (QList<bool>{false, true}));
        QCOMPARE(r.host.restarts, 0);
        QVERIFY(!r.calibration.calibration_restore_status_poll);
        QCOMPARE(r.finished.size(), 1);
        QCOMPARE(r.finished.at(0).at(0).toBool(), false);
        QCOMPARE(r.finished.at(0).at(1).toString(), TEXT_NOT_SENT);
    }

    void start_timeout_data() {
        QTest::addColumn<bool>("poll_running");
        QTest::addColumn<bool>("heartbeat");
        QTest::addColumn<bool>("disconnect");
        QTest::addColumn<int>("restarts");
        QTest::newRow("nothing was running") << false << false << false << 0;
        QTest::newRow("poll was running") << true << false << false << 1;
        QTest::newRow("heartbeat was on") << false << true << false << 1;
        QTest::newRow("poll was running, bus lost") << true << false << true << 0;
    }
    void start_timeout() {
        QFETCH(bool, poll_running);
        QFETCH(bool, heartbeat);
        QFETCH(bool, disconnect);
        QFETCH(int, restarts);
        Rig r;
        r.host.poll_running = poll_running;
        r.host.heartbeat = heartbeat;
        QVERIFY(r.start_until_sent());
        const qint64 sent_ns = r.link.sent[0].ns;
        if (disconnect) r.link.is_connected = false;
        QTRY_COMPARE_WITH_TIMEOUT(r.last_text(), TEXT_TIMEOUT, 10000);
        const Shown& shown = r.host.shown.back();
        QVERIFY2(shown.ns - sent_ns >= Calibration::START_TIMEOUT_MS * NS_PER_MS,
                 qPrintable(QString::number((shown.ns - sent_ns) / NS_PER_MS)));
        QCOMPARE(shown.style, Calibration::STYLE_RED);
        QCOMPARE(r.link.events.back().message, QStringLiteral("校准启动请求超时（1.5秒）"));
        QCOMPARE(r.link.events.back().level, EventLevel::Error);
        QCOMPARE(r.host.button, (QList<bool>{false, true}));
        QCOMPARE(r.host.restarts, restarts);
        QVERIFY(!r.calibration.calibration_restore_status_poll);
        QVERIFY(!r.calibration.polling());
        QCOMPARE(r.finished.size(), 1);
        QCOMPARE(r.finished.at(0).at(0).toBool(), false);
        QCOMPARE(r.finished.at(0).at(1).toString(), TEXT_TIMEOUT);
        QCOMPARE(r.link.sent.size(), size_t(1));

        // A start answer arriving after the time-out is still taken.
        QVERIFY(r.calibration.handle_command_result(CAN_FUNC_START_CALIBRATION, 0, {}));
        QCOMPARE(r.last_text(), TEXT_ACCEPTED);
        QVERIFY(r.calibration.polling());
    }

    void start_rejected_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::newRow("1") << 1 << "固件拒绝了请求";
        QTest::newRow("2") << 2 << "确认口令或报文长度错误";
        QTest::newRow("3") << 3 << "电机/FSM尚未回到待机，请先停止";
        QTest::newRow("4") << 4 << "CAN使能状态尚未释放";
        QTest::newRow("5") << 5 << "存在锁存故障，请先清除故障";
        QTest::newRow("6") << 6 << "MA600编码器未就绪";
        QTest::newRow("7") << 7 << "固件状态机拒绝进入校准";
        QTest::newRow("99") << 99 << "结果码 99";
        QTest::newRow("empty answer") << 255 << "结果码 255";
    }
    void start_rejected() {
        QFETCH(int, code);
        QFETCH(QString, reason);
        Rig r;
        r.host.heartbeat = true;
        QVERIFY(r.start_until_sent());
        QVERIFY(r.calibration.handle_command_result(CAN_FUNC_START_CALIBRATION, code,
                                                    QByteArray(1, char(code))));
        const QString text = QStringLiteral("❌ 开始校准失败：") + reason;
        QCOMPARE(r.last_text(), text);
        QCOMPARE(r.host.shown.back().style, Calibration::STYLE_RED);
        // The start event and the rejection, no generic command-response event.
        QCOMPARE(r.link.events.size(), size_t(2));
        QCOMPARE(r.link.events[1].message, text);
        QCOMPARE(r.link.events[1].level, EventLevel::Error);
        QCOMPARE(r.host.button, (QList<bool>{false, true}));
        QVERIFY(!r.calibration.polling());
        QCOMPARE(r.host.restarts, 1);
        QVERIFY(!r.calibration.calibration_restore_status_poll);
        QCOMPARE(r.finished.size(), 1);
        QCOMPARE(r.finished.at(0).at(0).toBool(), false);
        QCOMPARE(r.finished.at(0).at(1).toString(), text);
    }

    void accepted_start_polls_every_500_ms() {
        Rig r;
        r.host.heartbeat = true;
        QVERIFY(r.start_until_sent());
        QVERIFY(r.calibration.handle_command_result(CAN_FUNC_START_CALIBRATION, 0,
                                                    QByteArray(1, '\0')));
        const qint64 accepted_ns = r.host.clock.nsecsElapsed();
        QCOMPARE(r.last_text(), TEXT_ACCEPTED);
        QCOMPARE(r.host.button, (QList<bool>{false, true}));
        QCOMPARE(r.link.events.back().message, EVENT_ACCEPTED);
        QCOMPARE(r.link.events.back().level, EventLevel::Info);
        QCOMPARE(r.link.events.size(), size_t(2));
        QVERIFY(r.calibration.polling());
        QCOMPARE(r.host.restarts, 0);
        QVERIFY(r.calibration.calibration_restore_status_poll);

        // Probes between the deadlines: Qt runs due timers in the order of their deadlines, so
        // what they count does not depend on how late the event loop is. At 300 ms only the
        // first request is out; at 1750 ms the first and the ticks at 500, 1000 and 1500 ms
        // (a 400 ms poll would have sent five).
        const auto status_requests = [&r] {
            return int(r.link.sends_of(CAN_FUNC_CALIBRATION_STATUS).size());
        };
        int at_300_ms = -1, at_1750_ms = -1;
        QTimer::singleShot(300, Qt::PreciseTimer, &r.calibration,
                           [&] { at_300_ms = status_requests(); });
        QTimer::singleShot(1750, Qt::PreciseTimer, &r.calibration,
                           [&] { at_1750_ms = status_requests(); });
        QTRY_VERIFY_WITH_TIMEOUT(at_1750_ms >= 0 && status_requests() >= 4, 10000);
        QCOMPARE(at_300_ms, 1);
        QVERIFY2(at_1750_ms <= 4, qPrintable(QString::number(at_1750_ms)));

        const std::vector<Sent> requests = r.link.sends_of(CAN_FUNC_CALIBRATION_STATUS);
        for (const Sent& s : requests) QVERIFY(s.payload.isEmpty());
        QVERIFY(requests[0].ns - accepted_ns >= Calibration::FIRST_STATUS_DELAY_MS * NS_PER_MS);
        // Tick k of the poll is due k * 500 ms after the acceptance, never earlier.
        for (size_t k = 1; k < requests.size(); ++k) {
            const qint64 after_ms = (requests[k].ns - accepted_ns) / NS_PER_MS;
            QVERIFY2(requests[k].ns - accepted_ns >= qint64(k) * Calibration::POLL_MS * NS_PER_MS,
                     qPrintable(QStringLiteral("tick %1 after %2 ms").arg(k).arg(after_ms)));
        }
        // Beyond the start time-out, which the answer stopped.
        for (const Shown& s : r.host.shown) QVERIFY(s.text != TEXT_TIMEOUT);
        QCOMPARE(r.finished.size(), 0);

        QVERIFY(r.calibration.handle_command_result(CAN_FUNC_CALIBRATION_STATUS, 2,
                                                    status_payload(2, 0, 18, 0x7F)));
        QVERIFY(!r.calibration.polling());
        QCOMPARE(r.host.restarts, 1);
        QCOMPARE(r.finished.size(), 1);
        QCOMPARE(r.finished.at(0).at(0).toBool(), true);
    }

    void status_answers_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("event");  // empty: none
        QTest::addColumn<EventLevel>("level");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("success");
        const QString running_tail = QStringLiteral("；请勿断电或触碰转轴。");
        const QString& waiting = Calibration::STYLE_WAITING;
        const QString& green = Calibration::STYLE_GREEN;
        const QString& red = Calibration::STYLE_RED;

        QTest::newRow("running, 2 bytes")
            << status_payload(1, 0, 0, 0, 2)
            << "⏳ 校准进行中：阶段 0（未启动）\n质量标志：0x00" + running_tail << waiting << ""
            << EventLevel::Info << true << false;
        QTest::newRow("running, probe, negative current")
            << status_payload(1, 0, 7, 0x15, 8, int16_t(-1234), uint16_t(2500))
            << "⏳ 校准进行中：阶段 7（相电感测量）\n质量标志：0x15；探测电压 2.500V，电流响应 "
               "-1.234A" +
                   running_tail
            << waiting << "" << EventLevel::Info << true << false;
        QTest::newRow("running, probe, positive current")
            << status_payload(1, 0, 13, 0x3F, 8, int16_t(56), uint16_t(65535))
            << "⏳ 校准进行中：阶段 13（编码器方向运动结束/轨迹验收）\n质量标志：0x3F；探测电压 "
               "65.535V，电流响应 +0.056A" +
                   running_tail
            << waiting << "" << EventLevel::Info << true << false;
        QTest::newRow("running, 7 bytes")
            << status_payload(1, 0, 4, 0x0A, 7, int16_t(100), uint16_t(100))
            << "⏳ 校准进行中：阶段 4（相电阻测量）\n质量标志：0x0A" + running_tail << waiting << ""
            << EventLevel::Info << true << false;
        QTest::newRow("running, stage 25")
            << status_payload(1, 0, 25, 0)
            << "⏳ 校准进行中：阶段 25（未知阶段）\n质量标志：0x00" + running_tail << waiting << ""
            << EventLevel::Info << true << false;
        QTest::newRow("finished, 0x7F")
            << status_payload(2, 0, 18, 0x7F) << TEXT_DONE << green
            << "校准结束；状态=2；阶段=18；质量=0x7F" << EventLevel::Info << false << true;
        QTest::newRow("finished, 0x3F")
            << status_payload(2, 0, 18, 0x3F)
            << "❌ 校准状态异常：设备称已完成，但质量标志仅 0x3F，请勿保存。" << red
            << "校准结束；状态=3；阶段=18；质量=0x3F" << EventLevel::Error << false << false;
        QTest::newRow("finished, 3 bytes, no quality")
            << status_payload(2, 0, 18, 0, 3) << TEXT_DONE << green
            << "校准结束；状态=2；阶段=18；质量=0x00" << EventLevel::Info << false << true;
        QTest::newRow("failed, detail 12")
            << status_payload(3, 12, 19, 0)
            << "❌ 校准失败：未知校准错误 12\n失败阶段：19（错误处理）  "
               "质量标志：0x00（本次结果无效，不能保存）。\n" +
                   TEXT_NEXT_STEP
            << red << "校准失败；错误=12；阶段=19；质量=0x00" << EventLevel::Error << false
            << false;
        QTest::newRow("failed, detail 8, probe")
            << status_payload(3, 8, 13, 0x1F, 8, int16_t(-250), uint16_t(1200))
            << "❌ 校准失败：标定运动轨迹未通过（到Flash参数页读取0x0326～0x032C诊断值）\n"
               "失败阶段：13（编码器方向运动结束/轨迹验收）  "
               "质量标志：0x1F（本次结果无效，不能保存）；探测电压 1.200V，电流响应 -0.250A。\n" +
                   TEXT_NEXT_STEP
            << red << "校准失败；错误=8；阶段=13；质量=0x1F" << EventLevel::Error << false << false;
        QTest::newRow("failed, detail 1, 2 bytes")
            << status_payload(3, 1, 0, 0, 2)
            << "❌ 校准失败：相电阻测量超范围（检查电机线、供电和校准电流设置）\n失败阶段：0（未启"
               "动）  质量标志：0x00（本次结果无效，不能保存）。\n" +
                   TEXT_NEXT_STEP
            << red << "校准失败；错误=1；阶段=0；质量=0x00" << EventLevel::Error << false << false;
        QTest::newRow("not started") << status_payload(0, 0, 0, 0) << TEXT_NOT_STARTED << red << ""
                                     << EventLevel::Info << false << false;
        QTest::newRow("unknown status 9") << status_payload(9, 0, 5, 0x7F) << TEXT_NOT_STARTED
                                          << red << "" << EventLevel::Info << false << false;
    }
    void status_answers() {
        QFETCH(QByteArray, payload);
        QFETCH(QString, text);
        QFETCH(QString, style);
        QFETCH(QString, event);
        QFETCH(EventLevel, level);
        QFETCH(bool, running);
        QFETCH(bool, success);
        Rig r;
        QVERIFY(r.polling_with_restore_flag());
        QVERIFY(r.calibration.handle_command_result(CAN_FUNC_CALIBRATION_STATUS, 0, payload));
        QCOMPARE(r.host.shown.size(), size_t(1));
        QCOMPARE(r.host.shown[0].text, text);
        QCOMPARE(r.host.shown[0].style, style);
        if (event.isEmpty()) {
            QVERIFY(r.link.events.empty());
        } else {
            QCOMPARE(r.link.events.size(), size_t(1));
            QCOMPARE(r.link.events[0].message, event);
            QCOMPARE(r.link.events[0].level, level);
        }
        QCOMPARE(r.calibration.polling(), running);
        QCOMPARE(r.host.restarts, running ? 0 : 1);
        QCOMPARE(r.calibration.calibration_restore_status_poll, running);
        QCOMPARE(r.finished.size(), running ? 0 : 1);
        if (!running) {
            QCOMPARE(r.finished.at(0).at(0).toBool(), success);
            QCOMPARE(r.finished.at(0).at(1).toString(), text);
        }
    }

    void result_styles() {
        QVERIFY(Calibration::STYLE_GREEN.contains("color: green"));
        QVERIFY(Calibration::STYLE_RED.contains("color: red"));
        for (const QString& style :
             {Calibration::STYLE_WAITING, Calibration::STYLE_GREEN, Calibration::STYLE_RED})
            QVERIFY(style.contains("font-weight: bold"));
    }

    void short_status_answer_ignored_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("1 byte, finished") << status_payload(2, 0, 0, 0x7F, 1);
        QTest::newRow("1 byte, not started") << status_payload(0, 0, 0, 0, 1);
    }
    void short_status_answer_ignored() {
        QFETCH(QByteArray, payload);
        Rig r;
        QVERIFY(r.polling_with_restore_flag());
        QVERIFY(r.calibration.handle_command_result(CAN_FUNC_CALIBRATION_STATUS, 255, payload));
        QVERIFY(r.host.shown.empty());
        QVERIFY(r.link.events.empty());
        QVERIFY(r.calibration.polling());
        QVERIFY(r.calibration.calibration_restore_status_poll);
        QCOMPARE(r.host.restarts, 0);
        QCOMPARE(r.finished.size(), 0);
    }

    void other_functions_not_taken_data() {
        QTest::addColumn<int>("function");
        QTest::newRow("status") << CAN_FUNC_STATUS;
        QTest::newRow("position") << CAN_FUNC_POSITION;
        QTest::newRow("clear alarm") << CAN_FUNC_CLEAR_ALARM;
        QTest::newRow("encoder zero") << CAN_FUNC_ENCODER_ZERO;
        QTest::newRow("diagnostic trace") << CAN_FUNC_DIAG_TRACE;
        QTest::newRow("write parameter") << CAN_FUNC_WRITE_PARAM;
    }
    void other_functions_not_taken() {
        QFETCH(int, function);
        Rig r;
        QVERIFY(r.polling_with_restore_flag());
        QVERIFY(!r.calibration.handle_command_result(function, 0, status_payload(2, 0, 18, 0x7F)));
        QVERIFY(r.host.shown.empty());
        QVERIFY(r.link.events.empty());
        QVERIFY(r.calibration.polling());
        QCOMPARE(r.host.button, QList<bool>{true});  // from the start answer only
        QCOMPARE(r.finished.size(), 0);
    }

    void status_request_only_while_connected() {
        Rig r;
        r.calibration.request_calibration_status();
        r.link.is_connected = false;
        r.calibration.request_calibration_status();
        QCOMPARE(r.link.sent.size(), size_t(1));
        QCOMPARE(r.link.sent[0].function, CAN_FUNC_CALIBRATION_STATUS);
        QVERIFY(r.link.sent[0].payload.isEmpty());
        QVERIFY(r.link.sent[0].while_connected);
    }

    void poll_sends_nothing_while_disconnected() {
        Rig r;
        QVERIFY(r.polling_with_restore_flag());
        r.link.is_connected = false;
        // The first request and one tick of the poll: still polling, nothing sent.
        QTest::qWait(Calibration::POLL_MS + 100);
        QVERIFY(r.calibration.polling());
        QVERIFY(r.link.sent.empty());
    }

    void stop_timers_cancels_everything() {
        Rig r;
        r.host.heartbeat = true;
        r.calibration.start_calibration_from_pc();
        r.calibration.stop_timers();
        QVERIFY(r.calibration.handle_command_result(CAN_FUNC_START_CALIBRATION, 0, {}));
        QVERIFY(r.calibration.polling());
        r.calibration.stop_timers();
        QVERIFY(!r.calibration.polling());
        const size_t shown = r.host.shown.size();
        QTest::qWait(Calibration::START_DELAY_MS + 100);
        QVERIFY(r.link.sent.empty());
        QCOMPARE(r.host.shown.size(), shown);
        QCOMPARE(r.host.restarts, 0);  // closing restores nothing
    }

    void stage_names_data() {
        QTest::addColumn<int>("stage");
        QTest::addColumn<QString>("name");
        QTest::newRow("0") << 0 << "未启动";
        QTest::newRow("1") << 1 << "电流零偏准备";
        QTest::newRow("2") << 2 << "电流零偏采样";
        QTest::newRow("3") << 3 << "相电阻测量准备";
        QTest::newRow("5") << 5 << "相电阻结果检查";
        QTest::newRow("6") << 6 << "相电感测量准备";
        QTest::newRow("8") << 8 << "相电感结果检查";
        QTest::newRow("9") << 9 << "编码器方向运动准备";
        QTest::newRow("10") << 10 << "编码器方向锁定";
        QTest::newRow("11") << 11 << "编码器方向运动";
        QTest::newRow("12") << 12 << "编码器方向稳定等待";
        QTest::newRow("14") << 14 << "编码器偏置标定准备";
        QTest::newRow("15") << 15 << "编码器偏置锁定";
        QTest::newRow("16") << 16 << "编码器偏置正向采样";
        QTest::newRow("17") << 17 << "编码器偏置反向采样";
        QTest::newRow("18") << 18 << "编码器偏置结果检查";
        QTest::newRow("19") << 19 << "错误处理";
        QTest::newRow("20") << 20 << "未知阶段";
        QTest::newRow("255") << 255 << "未知阶段";
        QTest::newRow("-1") << -1 << "未知阶段";
    }
    void stage_names() {
        QFETCH(int, stage);
        QFETCH(QString, name);
        QCOMPARE(calibration_stage_name(stage), name);
    }

    void failure_texts_data() {
        QTest::addColumn<int>("detail");
        QTest::addColumn<QString>("text");
        QTest::newRow("1") << 1 << "相电阻测量超范围（检查电机线、供电和校准电流设置）";
        QTest::newRow("2") << 2 << "识别到的极对数超范围（检查编码器和电机型号）";
        QTest::newRow("3") << 3 << "电流采样ADC饱和（检查采样增益、偏置和接线）";
        QTest::newRow("4") << 4 << "电流采样无响应（检查相线、驱动使能和采样通道）";
        QTest::newRow("5") << 5 << "相电感测量超范围（检查相线和电机型号）";
        QTest::newRow("6") << 6 << "MP6540未就绪或校准过程中退出";
        QTest::newRow("7") << 7 << "MA600通信异常";
        QTest::newRow("8") << 8 << "标定运动轨迹未通过（到Flash参数页读取0x0326～0x032C诊断值）";
        QTest::newRow("9") << 9 << "校准相电流超过安全限制";
        QTest::newRow("0") << 0 << "未知校准错误 0";
        QTest::newRow("10") << 10 << "未知校准错误 10";
        QTest::newRow("255") << 255 << "未知校准错误 255";
    }
    void failure_texts() {
        QFETCH(int, detail);
        QFETCH(QString, text);
        QCOMPARE(calibration_failure_text(detail), text);
    }

    void rejection_texts_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "结果码 0";
        QTest::newRow("1") << 1 << "固件拒绝了请求";
        QTest::newRow("7") << 7 << "固件状态机拒绝进入校准";
        QTest::newRow("8") << 8 << "结果码 8";
        QTest::newRow("-1") << -1 << "结果码 -1";
    }
    void rejection_texts() {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(calibration_rejection_text(code), text);
    }
};

QTEST_GUILESS_MAIN(TestCalibration)
#include "test_calibration.moc"
