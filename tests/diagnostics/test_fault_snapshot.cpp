// The fault snapshot: the diagnosis text, the paced series of 75 reads and the reply rules.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "diagnostics/drive_link.h"
#include "diagnostics/fault_snapshot.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"

using Values = std::map<int, double>;
Q_DECLARE_METATYPE(Values)

namespace {

const QString READING = QStringLiteral("⏳ 正在读取运行诊断与故障快照……");
const QString NO_SUPPORT = QStringLiteral("❌ 当前固件没有故障快照功能；请先烧录诊断版固件。");
const QString GREY = QStringLiteral("#666");
const QString RED = QStringLiteral("#b00020");
const QString BLUE = QStringLiteral("#0066cc");

// Records every send with the time it was made; it records sends made while "disconnected"
// too, so that a read that should have been skipped shows up.
class RecordingLink : public DriveLink {
  public:
    struct Sent {
        int function;
        Bytes payload;
        qint64 ns;
    };

    RecordingLink() { clock.start(); }
    bool connected() const override { return is_connected; }
    void send_commander(int function, const Bytes& payload) override {
        sent.push_back({function, payload, clock.nsecsElapsed()});
        if (after_send) after_send();
    }
    void record_event(const QString& message, EventLevel) override { events << message; }
    int worker_node() const override { return 5; }

    std::vector<int> read_numbers(size_t from = 0) const {
        std::vector<int> numbers;
        for (size_t i = from; i < sent.size(); ++i) {
            const auto number = sent[i].function == CAN_FUNC_READ_PARAM
                                    ? unpack_param_read_payload(sent[i].payload)
                                    : std::nullopt;
            numbers.push_back(number.value_or(-1));
        }
        return numbers;
    }

    bool is_connected = true;
    std::vector<Sent> sent;
    QStringList events;
    std::function<void()> after_send;
    QElapsedTimer clock;
};

std::vector<int> range(int first, int last) {
    std::vector<int> numbers;
    for (int n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::vector<int> RUNTIME_ORDER =
    concat({{769, 770}, range(1072, 1090), range(1110, 1128), range(1164, 1170)});
const std::vector<int> READ_ORDER = concat({RUNTIME_ORDER, range(1040, 1067)});

// The values a fresh program holds, with the given ones on top.
Values with(std::initializer_list<std::pair<const int, double>> changes) {
    Values values{{1078, 1.0}, {1090, 3.0}};
    for (const auto& [number, value] : changes) values[number] = value;
    return values;
}

// Waits until every read a series started now could still send has had its time.
void wait_past_series() {
    QTimer past_end;
    past_end.setSingleShot(true);
    past_end.setTimerType(Qt::PreciseTimer);
    QSignalSpy fired(&past_end, &QTimer::timeout);
    past_end.start(75 * FaultSnapshot::READ_SPACING_MS + 200);
    QVERIFY(fired.wait(10000));
}

const Values FULL_FAULT = with({
    {1040, 1},      {1041, 2},       {1042, 24.125}, {1043, 35.25},    {1044, -12.75},
    {1045, -13.0},  {1046, 3},       {1047, 0},      {1048, 65535},    {1049, 16389},
    {1050, 123.45}, {1051, -200.05}, {1052, 3},      {1053, 5},        {1054, 7},
    {1055, 123456}, {1056, 70196},   {1057, 16383},  {1058, -8191},    {1059, 0},
    {1060, 43981},  {1061, 32767},   {1062, 37},     {1063, 125},      {1064, 2.5},
    {1065, 3.5},    {1066, 0},       {1067, 250},    {769, 0.1234567}, {770, 0.00012345678},
    {1072, 10},     {1073, 2.5},     {1074, 3.5},    {1075, 812},      {1076, 1},
    {1077, 0.8125}, {1078, 0.95},    {1079, 11.5},   {1080, 20.25},    {1081, 0.0123456},
    {1082, 250.0},  {1083, 2.0},     {1084, 1.9},    {1085, -12},      {1086, 40},
    {1087, 314.16}, {1088, 1},       {1089, 2},      {1090, 3},        {1110, 9},
    {1111, 20000},  {1112, 10000},   {1113, 1.5},    {1114, -0.5},     {1115, 0.25},
    {1116, 10.125}, {1117, 1.0005},  {1118, 3.5},    {1119, 12.5},     {1120, 1000},
    {1124, 2},      {1125, 5},       {1126, -1},     {1127, 3},        {1128, 4},
});

Values fault_with(std::initializer_list<std::pair<const int, double>> changes) {
    Values values = FULL_FAULT;
    for (const auto& [number, value] : changes) values[number] = value;
    return values;
}

const QString NO_SNAPSHOT_TEXT = QStringLiteral(
    "ℹ 未保存保护故障快照；停止来源=无记录/本次运行尚未停止；本次启动复位原因=无复位标志(0x00)。\n"
    "运行诊断：实际/目标Iq=0.000/0.000 "
    "A（跟随=0%）；调制请求=0.000，电压缩放=1.000（未到电压限幅），"
    "Vq=0.00 V；三相当前峰值=0.00 A；电流PI有效Kp/Ki=0/0；当前手工R/L=0Ω/0H；MA600累计拒绝=0，"
    "异常保持样本=0，恢复次数=0，最大拒绝差值14=0，跟踪残差当前/峰值=+0/0，参考速度上限=0.0rad/s，"
    "连续异常保持当前/峰值/停机阈值=0/0/3样本，异常保持当前=否；CAN恢复=0次，HAL状态=0，"
    "错误=0x00000000，TX丢弃/RX读取错误=0/0；BCT受限停机原因=无。\n"
    "测速诊断：当前固件未提供实时测速数据，或上电后尚未形成首个1秒窗口。");

const QString FULL_FAULT_TEXT = QStringLiteral(
    "⚠ 故障瞬间：标志=0x0002；母线=24.12 V；三相峰值=35.25 A；实际/目标Iq=-12.75/-13.00 A；"
    "MA600通信失败=3，角度异常=0，末帧SPI16=0xFFFF，末帧角度14=0x3FFF，最后有效角度14=0x0005；"
    "故障速度/本次峰值=123.5/-200.1 rad/s；nFAULT连续低=7次；停止来源=保护故障触发停机；"
    "本次启动复位原因=外部复位脚+独立看门狗(0x05)。\n"
    "MA600连续异常帧（起始tick=123456ms）：#1 T+0us SPI16=0x1234 角度14=0x3FFF 差值=-8191；"
    "#2 T+125us SPI16=0xABCD 角度14=0x3FFF 差值=+37；#3 T+250us SPI16=0x0002 角度14=0x0004 "
    "差值=+0\n"
    "运行诊断：实际/目标Iq=1.900/2.000 "
    "A（跟随=95%）；调制请求=0.812，电压缩放=0.950（已到电压限幅），"
    "Vq=11.50 V；三相当前峰值=20.25 A；电流PI有效Kp/Ki=0.01235/250；"
    "当前手工R/L=0.123457Ω/0.0001234568H；MA600累计拒绝=10，异常保持样本=2，恢复次数=4，"
    "最大拒绝差值14=812，跟踪残差当前/峰值=-12/40，参考速度上限=314.2rad/s，"
    "连续异常保持当前/峰值/停机阈值=1/2/3样本，异常保持当前=是；CAN恢复=2次，HAL状态=5，"
    "错误=0xFFFFFFFF，TX丢弃/RX读取错误=3/4；BCT受限停机原因=未知9。\n"
    "实时测速诊断（窗口=1000ms）：ADC/FOC中断=20000.0Hz，编码器采样=10000.0Hz，重复样本=1.50%，"
    "原始计数/位置差分/控制估算速度=-0.500/+0.250/+10.125rad/s（电机轴），估算÷计数=1.000倍，"
    "平均/启动后最大步长=3.500/12 count。");

const QString FALSE_OVERSPEED_NOTE =
    QStringLiteral("判定提示：本次超速与MA600角度异常同时发生，优先按编码器假超速处理。\n");

}  // namespace

class TestFaultSnapshot : public QObject {
    Q_OBJECT
  private slots:
    void text_data();
    void text();
    void initial_tables();
    void read_series_order_and_spacing();
    void read_refused_while_disconnected();
    void read_skipped_after_disconnect();
    void new_read_restarts_series();
    void routing_data();
    void routing();
    void missing_optional_fields_count_as_zero();
    void missing_core_fields_mean_no_snapshot_support();
    void recording_reset_and_live_refresh();
};

void TestFaultSnapshot::text_data() {
    QTest::addColumn<Values>("values");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("whole");         // the exact text, or empty
    QTest::addColumn<QStringList>("contains");  // parts that must appear
    QTest::addColumn<QStringList>("absent");    // parts that must not

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    QTest::newRow("no snapshot, fresh values")
        << with({}) << GREY << NO_SNAPSHOT_TEXT << QStringList{} << QStringList{};
    QTest::newRow("over-current style fault, every field")
        << FULL_FAULT << RED << FULL_FAULT_TEXT << QStringList{} << QStringList{};
    QTest::newRow("valid flag 0.5 rounds to 0")
        << with({{1040, 0.5}}) << GREY << QString() << QStringList{"ℹ 未保存保护故障快照；"}
        << QStringList{"⚠"};
    QTest::newRow("valid flag 1.5 rounds to 2")
        << with({{1040, 1.5}}) << RED << QString() << QStringList{"⚠ 故障瞬间：标志=0x0000；"}
        << QStringList{"ℹ"};
    QTest::newRow("overspeed with angle anomalies")
        << fault_with({{1041, 4}, {1047, 2}}) << RED << QString()
        << QStringList{"标志=0x0004；", "角度异常=2，",
                       "(0x05)。\n" + FALSE_OVERSPEED_NOTE +
                           "MA600连续异常帧（起始tick=123456ms）："}
        << QStringList{};
    QTest::newRow("overspeed without angle anomalies")
        << fault_with({{1041, 4}, {1047, 0}}) << RED << QString()
        << QStringList{"标志=0x0004；", "(0x05)。\nMA600连续异常帧"} << QStringList{"判定提示"};
    QTest::newRow("anomalies without overspeed")
        << fault_with({{1041, 0x10003}, {1047, 2}}) << RED << QString()
        << QStringList{"标志=0x0003；"} << QStringList{"判定提示"};
    QTest::newRow("reset pin and watchdog")
        << with({{1053, 5}}) << GREY << QString()
        << QStringList{"本次启动复位原因=外部复位脚+独立看门狗(0x05)。\n"} << QStringList{};
    QTest::newRow("no reset flag")
        << with({{1053, 0}}) << GREY << QString()
        << QStringList{"本次启动复位原因=无复位标志(0x00)。\n"} << QStringList{};
    QTest::newRow("every reset flag, high bits masked off")
        << with({{1053, 511}}) << GREY << QString()
        << QStringList{"本次启动复位原因=外部复位脚+软件复位+独立看门狗+窗口看门狗+低功耗复位+"
                       "OptionByte复位+掉电/欠压BOR复位(0xFF)"}
        << QStringList{};
    QTest::newRow("stop source unknown") << with({{1052, 9}}) << GREY << QString()
                                         << QStringList{"停止来源=未知9；"} << QStringList{};
    QTest::newRow("stop source bus fault")
        << with({{1052, 6}}) << GREY << QString()
        << QStringList{"停止来源=CAN控制器/总线故障停机；"} << QStringList{};
    QTest::newRow("scale above 1 is capped")
        << with({{1078, 1.2}}) << GREY << QString() << QStringList{"电压缩放=1.000（未到电压限幅）"}
        << QStringList{};
    QTest::newRow("scale 0.95 is limited")
        << with({{1078, 0.95}}) << GREY << QString()
        << QStringList{"电压缩放=0.950（已到电压限幅）"} << QStringList{};
    QTest::newRow("scale exactly on the limit")
        << with({{1078, 0.999}}) << GREY << QString()
        << QStringList{"电压缩放=0.999（未到电压限幅）"} << QStringList{};
    QTest::newRow("target Iq below 0.05 A")
        << with({{1083, 0.049}, {1084, 1.0}}) << GREY << QString()
        << QStringList{"实际/目标Iq=1.000/0.049 A（跟随=0%）"} << QStringList{};
    QTest::newRow("target Iq exactly -0.05 A")
        << with({{1083, -0.05}, {1084, 0.05}}) << GREY << QString()
        << QStringList{"实际/目标Iq=0.050/-0.050 A（跟随=100%）"} << QStringList{};
    QTest::newRow("CAN error -0.6 rounds to -1")
        << with({{1126, -0.6}}) << GREY << QString() << QStringList{"错误=0xFFFFFFFF，"}
        << QStringList{};
    QTest::newRow("CAN error -0.4 rounds to 0")
        << with({{1126, -0.4}}) << GREY << QString() << QStringList{"错误=0x00000000，"}
        << QStringList{};
    QTest::newRow("CAN error above 32 bits")
        << with({{1126, 4294967296.0 + 17}}) << GREY << QString()
        << QStringList{"错误=0x00000011，"} << QStringList{};
    QTest::newRow("speed diagnostics below 1 Hz")
        << with({{1111, 0.99}, {1120, 1000}}) << GREY << QString()
        << QStringList{"\n测速诊断：当前固件未提供实时测速数据，或上电后尚未形成首个1秒窗口。"}
        << QStringList{"实时测速诊断"};
    QTest::newRow("speed diagnostics at 1 Hz")
        << with({{1111, 1.0}, {1119, 2.5}, {1120, 999.5}}) << GREY << QString()
        << QStringList{"BCT受限停机原因=无。\n实时测速诊断（窗口=1000ms）：ADC/FOC中断=1.0Hz，",
                       "=0.000/2 count。"}
        << QStringList{"测速诊断：当前固件未提供"};
    QTest::newRow("capture stop: communication failure")
        << with({{1110, 1}}) << GREY << QString()
        << QStringList{"BCT受限停机原因=减速器端MA600连续20ms通信失败。"} << QStringList{};
    QTest::newRow("capture stop: mode changed")
        << with({{1110, 4}}) << GREY << QString()
        << QStringList{"BCT受限停机原因=运行模式被意外改动。"} << QStringList{};
    QTest::newRow("capture stop: unknown")
        << with({{1110, 5}}) << GREY << QString() << QStringList{"BCT受限停机原因=未知5。"}
        << QStringList{};
    QTest::newRow("integers round half to even")
        << with({{1072, 2.5}, {1073, 3.5}, {1085, -2.5}, {1086, 0.5}}) << GREY << QString()
        << QStringList{"MA600累计拒绝=2，异常保持样本=4，", "跟踪残差当前/峰值=-2/0，"}
        << QStringList{};
    QTest::newRow("counters at their limits")
        << fault_with({{1048, 65536 + 0xFFFC},
                       {1049, -1},
                       {1056, -1},
                       {1057, 16384},
                       {1058, -16383},
                       {1060, 65536},
                       {1061, -2},
                       {1062, 16383},
                       {1064, 0xFFFF},
                       {1065, 0x3FFF},
                       {1066, -0.4}})
        << RED << QString()
        << QStringList{"末帧SPI16=0xFFFC，末帧角度14=0x3FFF，最后有效角度14=0x3FFF；",
                       "#1 T+0us SPI16=0xFFFF 角度14=0x0000 差值=-16383；",
                       "#2 T+125us SPI16=0x0000 角度14=0x3FFE 差值=+16383；",
                       "#3 T+250us SPI16=0xFFFF 角度14=0x3FFF 差值=+0\n"}
        << QStringList{};
    QTest::newRow("small and large significant digits")
        << with({{769, 1234567.0}, {770, 1.0e-9}, {1081, 12345.0}, {1082, 0.5}}) << GREY
        << QString()
        << QStringList{"电流PI有效Kp/Ki=1.234e+04/0.5；当前手工R/L=1.23457e+06Ω/1e-09H；"}
        << QStringList{};
    // A corrupt reply must not crash the text: integers count as 0, decimals show nan or inf.
    QTest::newRow("non-finite values")
        << fault_with({{1048, inf}, {1085, nan}, {1126, -inf}, {1042, -nan}, {1079, inf}}) << RED
        << QString()
        << QStringList{"母线=nan V；", "末帧SPI16=0x0000，末帧角度14=0x0000，", "Vq=inf V；",
                       "跟踪残差当前/峰值=+0/40，", "错误=0x00000000，"}
        << QStringList{"-nan"};
}

void TestFaultSnapshot::text() {
    QFETCH(Values, values);
    QFETCH(QString, colour);
    QFETCH(QString, whole);
    QFETCH(QStringList, contains);
    QFETCH(QStringList, absent);

    const FaultSnapshotText result = fault_snapshot_text(values);
    QCOMPARE(result.colour, colour);
    if (!whole.isEmpty()) QCOMPARE(result.text, whole);
    for (const QString& part : contains)
        QVERIFY2(result.text.contains(part), qPrintable(part + " not in:\n" + result.text));
    for (const QString& part : absent)
        QVERIFY2(!result.text.contains(part), qPrintable(part + " in:\n" + result.text));
    // Whatever the values: the grey form has three lines, the red form four, or five with the
    // false-overspeed note.
    const auto lines = result.text.count(QLatin1Char('\n')) + 1;
    QCOMPARE(lines, colour == GREY ? 3 : result.text.contains("判定提示") ? 5 : 4);
}

void TestFaultSnapshot::initial_tables() {
    RecordingLink link;
    FaultSnapshot snap(link);
    QCOMPARE(FaultSnapshot::runtime_numbers(), RUNTIME_ORDER);
    QCOMPARE(FaultSnapshot::snapshot_numbers(), range(1040, 1067));
    QCOMPARE(snap.runtime_diag_values.size(), size_t(47));
    QCOMPARE(snap.fault_snapshot_values.size(), size_t(28));
    for (const auto& [number, value] : snap.runtime_diag_values)
        QCOMPARE(value, number == 1078 ? 1.0 : number == 1090 ? 3.0 : 0.0);
    for (const auto& [number, value] : snap.fault_snapshot_values) QCOMPARE(value, 0.0);
    QVERIFY(!snap.pending());
}

void TestFaultSnapshot::read_series_order_and_spacing() {
    RecordingLink link;
    FaultSnapshot snap(link);
    QSignalSpy texts(&snap, &FaultSnapshot::text_changed);

    QVERIFY(snap.read_fault_snapshot());
    QCOMPARE(link.events, QStringList{"读取运行诊断/故障快照；节点=5"});
    QCOMPARE(texts.size(), 1);
    QCOMPARE(texts[0], (QVariantList{READING, BLUE, false}));
    QCOMPARE(snap.fault_snapshot_pending, std::set<int>(READ_ORDER.begin(), READ_ORDER.end()));

    QTRY_COMPARE_WITH_TIMEOUT(link.sent.size(), size_t(75), 10000);
    QCOMPARE(link.read_numbers(), READ_ORDER);
    // Every read keeps its place in the 35 ms grid that starts with the first one.
    for (size_t k = 1; k < link.sent.size(); ++k) {
        const qint64 since_first = link.sent[k].ns - link.sent[0].ns;
        QVERIFY2(since_first >= qint64(k) * 35 * 1000000,
                 qPrintable(QStringLiteral("read %1 after %2 ns").arg(k).arg(since_first)));
    }
    wait_past_series();
    QCOMPARE(link.sent.size(), size_t(75));
}

void TestFaultSnapshot::read_refused_while_disconnected() {
    RecordingLink link;
    link.is_connected = false;
    FaultSnapshot snap(link);
    QSignalSpy texts(&snap, &FaultSnapshot::text_changed);
    QVERIFY(!snap.read_fault_snapshot());
    QVERIFY(link.events.isEmpty());
    QCOMPARE(texts.size(), 0);
    QVERIFY(!snap.pending());
    wait_past_series();
    QVERIFY(link.sent.empty());
}

void TestFaultSnapshot::read_skipped_after_disconnect() {
    RecordingLink link;
    link.after_send = [&link] {
        if (link.sent.size() == 10) link.is_connected = false;
    };
    FaultSnapshot snap(link);
    QVERIFY(snap.read_fault_snapshot());
    wait_past_series();
    QCOMPARE(link.read_numbers(), std::vector<int>(READ_ORDER.begin(), READ_ORDER.begin() + 10));
}

void TestFaultSnapshot::new_read_restarts_series() {
    RecordingLink link;
    FaultSnapshot snap(link);
    QVERIFY(snap.read_fault_snapshot());
    QTRY_VERIFY_WITH_TIMEOUT(link.sent.size() >= 5, 10000);
    snap.take_reply(769, 0.5, PARAM_ATTR_WRITABLE);
    QCOMPARE(snap.fault_snapshot_pending.size(), size_t(74));

    const size_t first_series = link.sent.size();
    QVERIFY(snap.read_fault_snapshot());
    QCOMPARE(snap.fault_snapshot_pending.size(), size_t(75));
    QCOMPARE(link.events.size(), 2);
    wait_past_series();
    // Only the fresh series: the first one's remaining reads never leave.
    QCOMPARE(link.read_numbers(first_series), READ_ORDER);
}

void TestFaultSnapshot::routing_data() {
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("attribute");
    QTest::addColumn<bool>("ends_here");
    QTest::addColumn<bool>("stored");

    const struct {
        int number;
        int attribute;
        bool ends_here;
        bool stored;
    } rows[] = {
        {769, PARAM_ATTR_WRITABLE, false, true},   {770, PARAM_ATTR_WRITABLE, false, true},
        {769, PARAM_ATTR_MISSING, false, true},    {1072, PARAM_ATTR_READONLY, true, true},
        {1090, PARAM_ATTR_READONLY, true, true},   {1110, PARAM_ATTR_READONLY, true, true},
        {1128, PARAM_ATTR_READONLY, true, true},   {1164, PARAM_ATTR_READONLY, true, true},
        {1170, PARAM_ATTR_MISSING, true, true},    {1040, PARAM_ATTR_READONLY, true, true},
        {1067, PARAM_ATTR_READONLY, true, true},   {1052, PARAM_ATTR_MISSING, true, true},
        {1041, PARAM_ATTR_MISSING, true, false},   {1039, PARAM_ATTR_READONLY, false, false},
        {1068, PARAM_ATTR_READONLY, false, false}, {1071, PARAM_ATTR_READONLY, false, false},
        {1091, PARAM_ATTR_READONLY, false, false}, {1109, PARAM_ATTR_READONLY, false, false},
        {1129, PARAM_ATTR_READONLY, false, false}, {1163, PARAM_ATTR_READONLY, false, false},
        {1171, PARAM_ATTR_READONLY, false, false}, {771, PARAM_ATTR_WRITABLE, false, false},
        {260, PARAM_ATTR_READONLY, false, false},
    };
    for (const auto& row : rows)
        QTest::addRow("%d attribute %d", row.number, row.attribute)
            << row.number << row.attribute << row.ends_here << row.stored;
}

void TestFaultSnapshot::routing() {
    QFETCH(int, number);
    QFETCH(int, attribute);
    QFETCH(bool, ends_here);
    QFETCH(bool, stored);

    RecordingLink link;
    FaultSnapshot snap(link);
    const auto before_runtime = snap.runtime_diag_values;
    const auto before_snapshot = snap.fault_snapshot_values;
    QSignalSpy texts(&snap, &FaultSnapshot::text_changed);

    QCOMPARE(snap.take_reply(number, 7.0, attribute), ends_here);

    const double expected = attribute == PARAM_ATTR_MISSING ? 0.0 : 7.0;
    auto after_runtime = snap.runtime_diag_values;
    auto after_snapshot = snap.fault_snapshot_values;
    if (stored) {
        const auto& table = after_runtime.count(number) ? after_runtime : after_snapshot;
        QCOMPARE(table.at(number), expected);
        after_runtime.erase(number);
        after_snapshot.erase(number);
    }
    // Nothing else changes, and a reply of neither table leaves the box alone.
    for (const auto& [n, v] : after_runtime) QCOMPARE(v, before_runtime.at(n));
    for (const auto& [n, v] : after_snapshot) QCOMPARE(v, before_snapshot.at(n));
    QCOMPARE(after_runtime.size() + after_snapshot.size() + (stored ? 1 : 0), size_t(75));
    if (!ends_here && number != 769 && number != 770) QCOMPARE(texts.size(), 0);
}

void TestFaultSnapshot::missing_optional_fields_count_as_zero() {
    RecordingLink link;
    FaultSnapshot snap(link);
    for (int number = 1052; number <= 1067; ++number)
        snap.fault_snapshot_values[number] = 9.0;  // left over from an earlier read
    QVERIFY(snap.read_fault_snapshot());
    QSignalSpy texts(&snap, &FaultSnapshot::text_changed);
    QSignalSpy completed(&snap, &FaultSnapshot::completed);

    for (size_t i = 0; i < READ_ORDER.size(); ++i) {
        const int number = READ_ORDER[i];
        QCOMPARE(completed.size(), 0);
        QCOMPARE(texts.size(), 0);
        double value = 1.0;
        int attribute = PARAM_ATTR_READONLY;
        if (number >= 1052 && number <= 1067) attribute = PARAM_ATTR_MISSING;
        if (number == 1078) attribute = PARAM_ATTR_MISSING;  // counts 0, not its initial 1.0
        if (number == 1041) value = 4.0;
        if (number == 1047) value = 2.0;
        snap.take_reply(number, value, attribute);
    }
    QCOMPARE(completed.size(), 1);
    QVERIFY(!snap.pending());
    QCOMPARE(snap.runtime_diag_values.at(1078), 0.0);
    for (int number = 1052; number <= 1067; ++number)
        QCOMPARE(snap.fault_snapshot_values.at(number), 0.0);

    QCOMPARE(texts.size(), 1);
    const QString text = texts[0][0].toString();
    QCOMPARE(texts[0][1].toString(), RED);
    QCOMPARE(texts[0][2].toBool(), true);
    Values merged(snap.runtime_diag_values);
    merged.insert(snap.fault_snapshot_values.begin(), snap.fault_snapshot_values.end());
    QCOMPARE(text, fault_snapshot_text(merged).text);
    for (const QString& part :
         {QStringLiteral("停止来源=无记录/本次运行尚未停止；本次启动复位原因=无复位标志(0x00)。"),
          QStringLiteral("nFAULT连续低=0次；"), QStringLiteral("（起始tick=0ms）："),
          QStringLiteral("#1 T+0us SPI16=0x0000 角度14=0x0000 差值=+0；"),
          QStringLiteral("电压缩放=0.000（已到电压限幅）"), FALSE_OVERSPEED_NOTE})
        QVERIFY2(text.contains(part), qPrintable(part));
}

void TestFaultSnapshot::missing_core_fields_mean_no_snapshot_support() {
    RecordingLink link;
    FaultSnapshot snap(link);
    QVERIFY(snap.read_fault_snapshot());
    QSignalSpy texts(&snap, &FaultSnapshot::text_changed);
    QSignalSpy completed(&snap, &FaultSnapshot::completed);

    QVERIFY(snap.take_reply(769, 0.25, PARAM_ATTR_WRITABLE) == false);
    QVERIFY(snap.take_reply(1040, 1.0, PARAM_ATTR_READONLY));
    QCOMPARE(texts.size(), 0);
    QVERIFY(snap.take_reply(1041, 4.0, PARAM_ATTR_MISSING));
    QCOMPARE(texts.size(), 1);
    QCOMPARE(texts[0], (QVariantList{NO_SUPPORT, RED, false}));
    QVERIFY(!snap.pending());
    QCOMPARE(completed.size(), 1);

    // The rest of the series keeps arriving: each reply shows the result built so far.
    QVERIFY(snap.take_reply(1042, 48.0, PARAM_ATTR_READONLY));
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts[1][1].toString(), RED);
    QCOMPARE(texts[1][2].toBool(), true);
    QVERIFY(texts[1][0].toString().startsWith("⚠ 故障瞬间：标志=0x0000；母线=48.00 V；"));
    QVERIFY(texts[1][0].toString().contains("当前手工R/L=0.25Ω/0H；"));
    QVERIFY(snap.take_reply(1078, 0.5, PARAM_ATTR_READONLY));
    QCOMPARE(texts.size(), 3);
    QVERIFY(texts[2][0].toString().contains("电压缩放=0.500（已到电压限幅）"));
    QVERIFY(snap.take_reply(1060, 0.0, PARAM_ATTR_MISSING));
    QCOMPARE(texts.size(), 4);
    QCOMPARE(texts[3][2].toBool(), true);
    QCOMPARE(completed.size(), 1);
}

void TestFaultSnapshot::recording_reset_and_live_refresh() {
    RecordingLink link;
    FaultSnapshot snap(link);
    QVERIFY(snap.read_fault_snapshot());
    for (int number = 1040; number <= 1067; ++number)
        snap.take_reply(number, 3.0, PARAM_ATTR_READONLY);
    snap.take_reply(1072, 6.0, PARAM_ATTR_READONLY);
    QVERIFY(snap.pending());

    QSignalSpy texts(&snap, &FaultSnapshot::text_changed);
    QSignalSpy completed(&snap, &FaultSnapshot::completed);
    snap.reset_for_recording();
    QVERIFY(!snap.pending());
    for (const auto& [number, value] : snap.fault_snapshot_values) QCOMPARE(value, 0.0);
    QCOMPARE(snap.runtime_diag_values.at(1072), 6.0);
    QCOMPARE(texts.size(), 0);

    // While recording, polled runtime values refresh the box; no read completes.
    snap.take_reply(1080, 12.5, PARAM_ATTR_READONLY);
    QCOMPARE(texts.size(), 1);
    QCOMPARE(texts[0][1].toString(), GREY);
    QVERIFY(texts[0][0].toString().contains("三相当前峰值=12.50 A；"));
    QVERIFY(texts[0][0].toString().contains("MA600累计拒绝=6，"));
    QCOMPARE(completed.size(), 0);
}

QTEST_GUILESS_MAIN(TestFaultSnapshot)
#include "test_fault_snapshot.moc"
