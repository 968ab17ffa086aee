// The fault-snapshot read: the two parameter tables, the paced series of reads, the reply rules
// and the diagnosis text.
#include "diagnostics/fault_snapshot.h"

#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "diagnostics/drive_link.h"
#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "protocol/payloads.h"

const QString FaultSnapshot::COLOUR_READING = QStringLiteral("#0066cc");
const QString FaultSnapshot::COLOUR_GREY = QStringLiteral("#666");
const QString FaultSnapshot::COLOUR_RED = QStringLiteral("#b00020");
const QString FaultSnapshot::TEXT_READING = QStringLiteral("⏳ 正在读取运行诊断与故障快照……");
const QString FaultSnapshot::TEXT_NO_SNAPSHOT_SUPPORT =
    QStringLiteral("❌ 当前固件没有故障快照功能；请先烧录诊断版固件。");

namespace {

void append_range(std::vector<int>& numbers, int first, int last) {
    for (int n = first; n <= last; ++n) numbers.push_back(n);
}

// --- number formatting, printf style -------------------------------------------------------

// A NaN from the bus may carry a sign bit; it is shown as plain "nan" either way.
double printable(double v) {
    return std::isnan(v) ? std::fabs(v) : v;
}

QString fixed(double v, int decimals) {
    std::array<char, 400> buf{};  // wide enough for %.Nf of the largest double
    std::snprintf(buf.data(), buf.size(), "%.*f", decimals, printable(v));
    return QString::fromLatin1(buf.data());
}

QString signed_fixed(double v, int decimals) {
    std::array<char, 400> buf{};
    std::snprintf(buf.data(), buf.size(), "%+.*f", decimals, printable(v));
    return QString::fromLatin1(buf.data());
}

QString general(double v, int digits) {
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "%.*g", digits, printable(v));
    return QString::fromLatin1(buf.data());
}

// The value rounded to the nearest integer, ties to even. A non-finite value (which a corrupt
// reply can carry) counts as 0; nothing here is ever cast to an integer type out of range.
double rounded(double v) {
    if (!std::isfinite(v)) return 0.0;
    return std::nearbyint(v) + 0.0;  // + 0.0 turns -0 into 0
}

// The rounded value in decimal. "%.0f" of an integral double is exact at any magnitude.
QString integer(double v) {
    std::array<char, 400> buf{};
    std::snprintf(buf.data(), buf.size(), "%.0f", rounded(v));
    return QString::fromLatin1(buf.data());
}

QString signed_integer(double v) {
    std::array<char, 400> buf{};
    std::snprintf(buf.data(), buf.size(), "%+.0f", rounded(v));
    return QString::fromLatin1(buf.data());
}

// The rounded value masked to its low `bits` bits, as two's complement would give it. The
// remainder is taken in floating point (exact), so a huge or negative value needs no cast.
quint64 masked(double v, int bits) {
    const double modulus = std::ldexp(1.0, bits);
    double r = std::fmod(rounded(v), modulus);
    if (r < 0) r += modulus;
    return quint64(r);
}

QString hex(quint64 v, int digits) {
    return QString::number(v, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

// --- name tables ---------------------------------------------------------------------------

QString name_or_unknown(const std::vector<std::pair<int, const char*>>& table, double v) {
    const double code = rounded(v);
    for (const auto& [key, name] : table)
        if (code == double(key)) return QString::fromUtf8(name);
    return QStringLiteral("未知") + integer(v);
}

QString stop_source_name(double v) {
    static const std::vector<std::pair<int, const char*>> table = {
        {0, "无记录/本次运行尚未停止"}, {1, "CAN运动命令主动失能"}, {2, "串口/菜单主动停止"},
        {3, "保护故障触发停机"},        {4, "受控减速超时停机"},    {5, "CAN运动命令超时"},
        {6, "CAN控制器/总线故障停机"},
    };
    return name_or_unknown(table, v);
}

QString capture_stop_name(double v) {
    static const std::vector<std::pair<int, const char*>> table = {
        {0, "无"},
        {1, "减速器端MA600连续20ms通信失败"},
        {2, "电机端速度连续超限"},
        {3, "输出轴速度连续超限"},
        {4, "运行模式被意外改动"},
    };
    return name_or_unknown(table, v);
}

QString reset_cause_text(quint64 flags) {
    static const std::vector<std::pair<int, const char*>> table = {
        {1, "外部复位脚"},  {2, "软件复位"},        {4, "独立看门狗"},        {8, "窗口看门狗"},
        {16, "低功耗复位"}, {32, "OptionByte复位"}, {64, "掉电/欠压BOR复位"},
    };
    QStringList names;
    for (const auto& [bit, name] : table)
        if (flags & quint64(bit)) names << QString::fromUtf8(name);
    return names.isEmpty() ? QStringLiteral("无复位标志") : names.join(QLatin1Char('+'));
}

}  // namespace

// --- the diagnosis text --------------------------------------------------------------------

FaultSnapshotText fault_snapshot_text(const std::map<int, double>& values) {
    const auto v = [&values](int number) {
        const auto it = values.find(number);
        return it == values.end() ? 0.0 : it->second;
    };
    const auto n = [&v](int number) { return integer(v(number)); };

    const quint64 reset_flags = masked(v(1053), 8);
    const QString diagnosis = QStringLiteral("停止来源=") + stop_source_name(v(1052)) +
                              QStringLiteral("；本次启动复位原因=") +
                              reset_cause_text(reset_flags) + QStringLiteral("(0x") +
                              hex(reset_flags, 2) + QStringLiteral(")");

    const double target_iq = v(1083);
    const double follow =
        std::fabs(target_iq) >= 0.05 ? 100.0 * std::fabs(v(1084) / target_iq) : 0.0;
    const double scale = std::min(1.0, v(1078));
    const QString voltage_state =
        scale < 0.999 ? QStringLiteral("已到电压限幅") : QStringLiteral("未到电压限幅");

    QString speed;
    if (v(1111) >= 1.0) {
        speed = QStringLiteral("\n实时测速诊断（窗口=") + fixed(v(1120), 0) +
                QStringLiteral("ms）：ADC/FOC中断=") + fixed(v(1111), 1) +
                QStringLiteral("Hz，编码器采样=") + fixed(v(1112), 1) +
                QStringLiteral("Hz，重复样本=") + fixed(v(1113), 2) +
                QStringLiteral("%，原始计数/位置差分/控制估算速度=") + signed_fixed(v(1114), 3) +
                QLatin1Char('/') + signed_fixed(v(1115), 3) + QLatin1Char('/') +
                signed_fixed(v(1116), 3) + QStringLiteral("rad/s（电机轴），估算÷计数=") +
                fixed(v(1117), 3) + QStringLiteral("倍，平均/启动后最大步长=") + fixed(v(1118), 3) +
                QLatin1Char('/') + fixed(v(1119), 0) + QStringLiteral(" count。");
    } else {
        speed =
            QStringLiteral("\n测速诊断：当前固件未提供实时测速数据，或上电后尚未形成首个1秒窗口。");
    }

    const QString runtime =
        QStringLiteral("运行诊断：实际/目标Iq=") + fixed(v(1084), 3) + QLatin1Char('/') +
        fixed(target_iq, 3) + QStringLiteral(" A（跟随=") + fixed(follow, 0) +
        QStringLiteral("%）；调制请求=") + fixed(v(1077), 3) + QStringLiteral("，电压缩放=") +
        fixed(scale, 3) + QStringLiteral("（") + voltage_state + QStringLiteral("），Vq=") +
        fixed(v(1079), 2) + QStringLiteral(" V；三相当前峰值=") + fixed(v(1080), 2) +
        QStringLiteral(" A；电流PI有效Kp/Ki=") + general(v(1081), 4) + QLatin1Char('/') +
        general(v(1082), 4) + QStringLiteral("；当前手工R/L=") +
        general(v(PARAM_PHASE_RESISTANCE), 6) + QStringLiteral("Ω/") +
        general(v(PARAM_PHASE_INDUCTANCE), 7) + QStringLiteral("H；MA600累计拒绝=") + n(1072) +
        QStringLiteral("，异常保持样本=") + n(1073) + QStringLiteral("，恢复次数=") + n(1074) +
        QStringLiteral("，最大拒绝差值14=") + n(1075) + QStringLiteral("，跟踪残差当前/峰值=") +
        signed_integer(v(1085)) + QLatin1Char('/') + n(1086) + QStringLiteral("，参考速度上限=") +
        fixed(v(1087), 1) + QStringLiteral("rad/s，连续异常保持当前/峰值/停机阈值=") + n(1088) +
        QLatin1Char('/') + n(1089) + QLatin1Char('/') + n(1090) +
        QStringLiteral("样本，异常保持当前=") +
        (v(1076) != 0.0 ? QStringLiteral("是") : QStringLiteral("否")) +
        QStringLiteral("；CAN恢复=") + n(1124) + QStringLiteral("次，HAL状态=") + n(1125) +
        QStringLiteral("，错误=0x") + hex(masked(v(1126), 32), 8) +
        QStringLiteral("，TX丢弃/RX读取错误=") + n(1127) + QLatin1Char('/') + n(1128) +
        QStringLiteral("；BCT受限停机原因=") + capture_stop_name(v(1110)) + QStringLiteral("。") +
        speed;

    if (rounded(v(1040)) == 0.0) {
        return {
            QStringLiteral("ℹ 未保存保护故障快照；") + diagnosis + QStringLiteral("。\n") + runtime,
            FaultSnapshot::COLOUR_GREY};
    }

    const quint64 word = masked(v(1048), 16);
    const quint64 angle = (word >> 2) & 0x3FFF;
    const quint64 last = masked(v(1049), 14);
    const quint64 flags = masked(v(1041), 16);

    QStringList frames;
    for (int k = 1; k <= 3; ++k) {
        const int b = 1056 + 4 * (k - 1);
        frames << QStringLiteral("#%1 T+").arg(k) + n(b + 3) + QStringLiteral("us SPI16=0x") +
                      hex(masked(v(b), 16), 4) + QStringLiteral(" 角度14=0x") +
                      hex(masked(v(b + 1), 14), 4) + QStringLiteral(" 差值=") +
                      signed_integer(v(b + 2));
    }

    // An overspeed that coincides with MA600 angle anomalies is most likely the encoder's doing.
    const QString note =
        (flags & 0x4) && rounded(v(1047)) > 0.0
            ? QStringLiteral(
                  "判定提示：本次超速与MA600角度异常同时发生，优先按编码器假超速处理。\n")
            : QString();

    const QString text =
        QStringLiteral("⚠ 故障瞬间：标志=0x") + hex(flags, 4) + QStringLiteral("；母线=") +
        fixed(v(1042), 2) + QStringLiteral(" V；三相峰值=") + fixed(v(1043), 2) +
        QStringLiteral(" A；实际/目标Iq=") + fixed(v(1044), 2) + QLatin1Char('/') +
        fixed(v(1045), 2) + QStringLiteral(" A；MA600通信失败=") + n(1046) +
        QStringLiteral("，角度异常=") + n(1047) + QStringLiteral("，末帧SPI16=0x") + hex(word, 4) +
        QStringLiteral("，末帧角度14=0x") + hex(angle, 4) + QStringLiteral("，最后有效角度14=0x") +
        hex(last, 4) + QStringLiteral("；故障速度/本次峰值=") + fixed(v(1050), 1) +
        QLatin1Char('/') + fixed(v(1051), 1) + QStringLiteral(" rad/s；nFAULT连续低=") + n(1054) +
        QStringLiteral("次；") + diagnosis + QStringLiteral("。\n") + note +
        QStringLiteral("MA600连续异常帧（起始tick=") + n(1055) + QStringLiteral("ms）：") +
        frames.join(QStringLiteral("；")) + QLatin1Char('\n') + runtime;
    return {text, FaultSnapshot::COLOUR_RED};
}

// --- the read ------------------------------------------------------------------------------

FaultSnapshot::FaultSnapshot(DriveLink& link, QObject* parent) : QObject(parent), link_(link) {
    for (int number : runtime_numbers()) runtime_diag_values[number] = 0.0;
    runtime_diag_values[1078] = 1.0;  // voltage-vector scale: not limited
    runtime_diag_values[1090] = 3.0;  // anomaly-hold samples that stop the drive
    for (int number : snapshot_numbers()) fault_snapshot_values[number] = 0.0;
}

const std::vector<int>& FaultSnapshot::runtime_numbers() {
    static const std::vector<int> numbers = [] {
        std::vector<int> n{PARAM_PHASE_RESISTANCE, PARAM_PHASE_INDUCTANCE};
        append_range(n, 1072, 1090);
        append_range(n, 1110, 1128);
        append_range(n, 1164, 1170);
        return n;
    }();
    return numbers;
}

const std::vector<int>& FaultSnapshot::snapshot_numbers() {
    static const std::vector<int> numbers = [] {
        std::vector<int> n;
        append_range(n, FIRST_SNAPSHOT, LAST_SNAPSHOT);
        return n;
    }();
    return numbers;
}

bool FaultSnapshot::read_fault_snapshot() {
    if (!link_.connected()) return false;
    link_.record_event(QStringLiteral("读取运行诊断/故障快照；节点=%1").arg(link_.worker_node()));

    std::vector<int> order = runtime_numbers();
    order.insert(order.end(), snapshot_numbers().begin(), snapshot_numbers().end());
    fault_snapshot_pending = std::set<int>(order.begin(), order.end());
    emit text_changed(TEXT_READING, COLOUR_READING, false);

    // Reads still scheduled by an earlier series see a newer generation and stay unsent.
    const quint64 generation = ++generation_;
    // The first read goes out at once; each later one is timed from the same start, so the
    // k-th never leaves before k spacings after the first, however late the first was.
    link_.send_commander(CAN_FUNC_READ_PARAM, param_read_payload(order.front()));
    for (size_t k = 1; k < order.size(); ++k) {
        const int number = order[k];
        QTimer::singleShot(
            int(k) * READ_SPACING_MS, Qt::PreciseTimer, this, [this, generation, number] {
                if (generation != generation_ || !link_.connected()) return;
                link_.send_commander(CAN_FUNC_READ_PARAM, param_read_payload(number));
            });
    }
    return true;
}

bool FaultSnapshot::take_reply(int number, double value, int attribute) {
    const bool missing = attribute == PARAM_ATTR_MISSING;
    const bool was_pending = !fault_snapshot_pending.empty();

    if (auto it = runtime_diag_values.find(number); it != runtime_diag_values.end()) {
        it->second = missing ? 0.0 : value;
    } else if (auto snap = fault_snapshot_values.find(number);
               snap != fault_snapshot_values.end()) {
        if (missing && number < FIRST_OPTIONAL_SNAPSHOT) {
            // The core of the snapshot is absent: this firmware has no snapshot at all.
            fault_snapshot_pending.clear();
            emit text_changed(TEXT_NO_SNAPSHOT_SUPPORT, COLOUR_RED, false);
            if (was_pending) emit completed();
            return true;
        }
        snap->second = missing ? 0.0 : value;
    } else {
        return false;
    }

    fault_snapshot_pending.erase(number);
    if (fault_snapshot_pending.empty()) {
        show_result();
        if (was_pending) emit completed();
    }
    return number != PARAM_PHASE_RESISTANCE && number != PARAM_PHASE_INDUCTANCE;
}

void FaultSnapshot::reset_for_recording() {
    fault_snapshot_pending.clear();
    for (auto& [number, value] : fault_snapshot_values) value = 0.0;
}

void FaultSnapshot::show_result() {
    std::map<int, double> values = runtime_diag_values;
    values.insert(fault_snapshot_values.begin(), fault_snapshot_values.end());
    const FaultSnapshotText result = fault_snapshot_text(values);
    emit text_changed(result.text, result.colour, true);
}
