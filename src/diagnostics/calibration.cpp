// Calibration from the host: preconditions, confirmation, the delayed start request, its
// answer and the status poll with the decoding of stages, failures and quality flags.
#include "diagnostics/calibration.h"

#include <QStringList>
#include <QTimer>
#include <array>
#include <utility>

#include "diagnostics/drive_link.h"
#include "protocol/calibration_payloads.h"
#include "protocol/commander.h"

const QString Calibration::STYLE_WAITING =
    QStringLiteral("color: #b36b00; font-weight: bold; margin-top: 4px;");
const QString Calibration::STYLE_GREEN =
    QStringLiteral("color: green; font-weight: bold; margin-top: 4px;");
const QString Calibration::STYLE_RED =
    QStringLiteral("color: red; font-weight: bold; margin-top: 4px;");

namespace {

constexpr std::array<const char*, 20> STAGE_NAMES = {
    "未启动",
    "电流零偏准备",
    "电流零偏采样",
    "相电阻测量准备",
    "相电阻测量",
    "相电阻结果检查",
    "相电感测量准备",
    "相电感测量",
    "相电感结果检查",
    "编码器方向运动准备",
    "编码器方向锁定",
    "编码器方向运动",
    "编码器方向稳定等待",
    "编码器方向运动结束/轨迹验收",
    "编码器偏置标定准备",
    "编码器偏置锁定",
    "编码器偏置正向采样",
    "编码器偏置反向采样",
    "编码器偏置结果检查",
    "错误处理",
};

// Indexed by failure detail - 1.
constexpr std::array<const char*, 9> FAILURE_TEXTS = {
    "相电阻测量超范围（检查电机线、供电和校准电流设置）",
    "识别到的极对数超范围（检查编码器和电机型号）",
    "电流采样ADC饱和（检查采样增益、偏置和接线）",
    "电流采样无响应（检查相线、驱动使能和采样通道）",
    "相电感测量超范围（检查相线和电机型号）",
    "MP6540未就绪或校准过程中退出",
    "MA600通信异常",
    "标定运动轨迹未通过（到Flash参数页读取0x0326～0x032C诊断值）",
    "校准相电流超过安全限制",
};

// Indexed by start result - 1 (CALIBRATION_START_REFUSED .. CALIBRATION_START_FSM_REFUSED).
constexpr std::array<const char*, 7> REJECTION_TEXTS = {
    "固件拒绝了请求",         "确认口令或报文长度错误",     "电机/FSM尚未回到待机，请先停止",
    "CAN使能状态尚未释放",    "存在锁存故障，请先清除故障", "MA600编码器未就绪",
    "固件状态机拒绝进入校准",
};

struct ModelName {
    const char* key;
    const char* chinese;
    const char* english;
};

constexpr std::array<ModelName, 3> MODEL_NAMES = {{
    {"phi12_1204", "Φ12（1204 / 4 极对 / MP6540）", "Φ12 (1204 / 4 pole pairs / MP6540)"},
    {"phi16_dual", "Φ16 双排（16-14）", "Φ16 dual-row (16-14)"},
    {"phi25", "Φ25（7 极对 / DRV8316）", "Φ25 (7 pole pairs / DRV8316)"},
}};
constexpr size_t FALLBACK_MODEL = 1;  // the Φ16 dual-row entry

const QString TEXT_STOPPING = QStringLiteral("⏳ 正在停止运动命令，随后发送校准请求……");
const QString TEXT_NOT_SENT = QStringLiteral("❌ 校准未发送：CAN总线已经断开。");
const QString TEXT_SENT = QStringLiteral("⏳ 校准请求已发送，等待固件确认……");
const QString TEXT_TIMEOUT =
    QStringLiteral("❌ 校准请求1.5秒无响应：请确认节点号正确，并使用Build30或更新固件。");

QString hex2(int value) {
    return QString::asprintf("0x%02X", unsigned(value & 0xFF));
}

QString stage_text(int stage) {
    return QStringLiteral("%1（%2）").arg(stage).arg(calibration_stage_name(stage));
}

// "；探测电压 …V，电流响应 …A" when the answer carries the probe values, else empty.
QString probe_text(const CalibrationStatus& status) {
    if (!status.probe_current_ma || !status.probe_voltage_mv) return {};
    return QStringLiteral("；探测电压 %1V，电流响应 %2A")
        .arg(QString::asprintf("%.3f", *status.probe_voltage_mv / 1000.0),
             QString::asprintf("%+.3f", *status.probe_current_ma / 1000.0));
}

QString confirmation_text(const QString& model_name, bool english) {
    const QStringList lines =
        english
            ? QStringList{
                  QStringLiteral("Selected motor: %1.").arg(model_name),
                  QStringLiteral("Calibration uses parameters owned by the selected motor's "
                                 "firmware; the PC tool does not copy R, L, pole pairs or PID "
                                 "values from another model."),
                  QString(),
                  QStringLiteral("Calibration energizes the motor and moves it slightly."),
                  QString(),
                  QStringLiteral("Confirm that:"),
                  QStringLiteral("1. The motor is unloaded and its shaft can rotate freely;"),
                  QStringLiteral("2. Hands and fixtures are clear of the shaft;"),
                  QStringLiteral("3. Only the motor being calibrated is connected."),
                  QString(),
                  QStringLiteral("For Build71 experiments, read all diagnostics and export three "
                                 "reports before saving anything to device Flash."),
              }
            : QStringList{
                  QStringLiteral("当前选择：%1。").arg(model_name),
                  QStringLiteral("固件会使用该型号自身的标定配置；上位机不会复制其他型号的极对数"
                                 "、R、L 或 PID。"),
                  QString(),
                  QStringLiteral("校准会使电机通电并自动小幅转动。"),
                  QString(),
                  QStringLiteral("请确认："),
                  QStringLiteral("1. 电机未夹紧、未加载，转轴可自由转动；"),
                  QStringLiteral("2. 人手和夹具已远离转轴；"),
                  QStringLiteral("3. 当前只连接这一台待校准电机。"),
                  QString(),
                  QStringLiteral("Build71 单机实验：每次校准后到 Flash 参数页“读取全部”并“导出本"
                                 "次校准报告”；三次比较前不要点“保存到设备”。"),
              };
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

QString calibration_stage_name(int stage) {
    if (stage < 0 || size_t(stage) >= STAGE_NAMES.size()) return QStringLiteral("未知阶段");
    return QString::fromUtf8(STAGE_NAMES[size_t(stage)]);
}

QString calibration_failure_text(int detail) {
    if (detail < 1 || size_t(detail) > FAILURE_TEXTS.size())
        return QStringLiteral("未知校准错误 %1").arg(detail);
    return QString::fromUtf8(FAILURE_TEXTS[size_t(detail - 1)]);
}

QString calibration_rejection_text(int code) {
    if (code < CALIBRATION_START_REFUSED || size_t(code) > REJECTION_TEXTS.size())
        return QStringLiteral("结果码 %1").arg(code);
    return QString::fromUtf8(REJECTION_TEXTS[size_t(code - 1)]);
}

QString calibration_model_name(const QString& key, bool english) {
    const ModelName* model = &MODEL_NAMES[FALLBACK_MODEL];
    for (const ModelName& m : MODEL_NAMES)
        if (key == QLatin1String(m.key)) model = &m;
    return QString::fromUtf8(english ? model->english : model->chinese);
}

Calibration::Calibration(DriveLink& link, CalibrationContext context, CalibrationSettings settings,
                         QObject* parent)
    : QObject(parent),
      link_(link),
      context_(std::move(context)),
      settings_(std::move(settings)),
      start_timer_(new QTimer(this)),
      poll_timer_(new QTimer(this)),
      send_delay_timer_(new QTimer(this)),
      first_status_timer_(new QTimer(this)) {
    // Precise timers: a coarse one may fire up to 5 % early, and the drive needs the full
    // stop delay before it is asked to calibrate.
    for (QTimer* timer : {start_timer_, poll_timer_, send_delay_timer_, first_status_timer_})
        timer->setTimerType(Qt::PreciseTimer);
    start_timer_->setSingleShot(true);
    start_timer_->setInterval(START_TIMEOUT_MS);
    poll_timer_->setInterval(POLL_MS);
    send_delay_timer_->setSingleShot(true);
    send_delay_timer_->setInterval(START_DELAY_MS);
    first_status_timer_->setSingleShot(true);
    first_status_timer_->setInterval(FIRST_STATUS_DELAY_MS);
    connect(start_timer_, &QTimer::timeout, this, &Calibration::on_start_timeout);
    connect(poll_timer_, &QTimer::timeout, this, &Calibration::request_calibration_status);
    connect(send_delay_timer_, &QTimer::timeout, this, &Calibration::send_start);
    connect(first_status_timer_, &QTimer::timeout, this, &Calibration::request_calibration_status);
}

void Calibration::start_calibration_from_pc() {
    if (!link_.connected()) {
        const QString text = QStringLiteral("请先连接CAN总线。");
        context_.warn(QStringLiteral("提示"), text);
        emit finished(false, text);
        return;
    }
    if (context_.broadcast_motion()) {
        const QString text = QStringLiteral("校准只能针对当前控制节点执行。");
        context_.warn(QStringLiteral("禁止广播校准"), text);
        emit finished(false, text);
        return;
    }
    const bool english = context_.english();
    const QString model_key = context_.model_key();
    const QString title =
        english ? QStringLiteral("Confirm calibration") : QStringLiteral("确认开始校准");
    if (!context_.confirm(title,
                          confirmation_text(calibration_model_name(model_key, english), english))) {
        emit finished(false, QString());
        return;
    }
    link_.record_event(
        QStringLiteral("开始电机校准；型号=%1；节点=%2").arg(model_key).arg(link_.worker_node()));
    if (context_.status_poll_running() || context_.heartbeat_on())
        calibration_restore_status_poll = true;
    context_.stop_motion();
    start_timer_->stop();
    stop_polling();
    context_.set_button_enabled(false);
    show(TEXT_STOPPING, STYLE_WAITING);
    send_delay_timer_->start();
}

void Calibration::send_start() {
    if (!link_.connected()) {
        context_.set_button_enabled(true);
        show(TEXT_NOT_SENT, STYLE_RED);
        restore_polling();
        emit finished(false, TEXT_NOT_SENT);
        return;
    }
    show(TEXT_SENT, STYLE_WAITING);
    const QByteArray& word = settings_.confirmation_word;
    link_.send_commander(CAN_FUNC_START_CALIBRATION,
                         pack_calibration_start(std::string_view(word.constData(), word.size())));
    start_timer_->start();
}

void Calibration::on_start_timeout() {
    context_.set_button_enabled(true);
    stop_polling();
    restore_polling();
    show(TEXT_TIMEOUT, STYLE_RED);
    link_.record_event(QStringLiteral("校准启动请求超时（1.5秒）"), EventLevel::Error);
    emit finished(false, TEXT_TIMEOUT);
}

void Calibration::request_calibration_status() {
    if (link_.connected()) link_.send_commander(CAN_FUNC_CALIBRATION_STATUS);
}

bool Calibration::handle_command_result(int function, int result, const QByteArray& payload) {
    if (function == CAN_FUNC_START_CALIBRATION) {
        take_start_answer(result);
        return true;
    }
    if (function == CAN_FUNC_CALIBRATION_STATUS) {
        take_status(payload);
        return true;
    }
    return false;
}

void Calibration::take_start_answer(int result) {
    start_timer_->stop();
    context_.set_button_enabled(true);
    if (result == CALIBRATION_START_ACCEPTED) {
        show(QStringLiteral("✅ 开始校准成功：校准进行中，正在读取进度与结果。"), STYLE_GREEN);
        start_polling();
        link_.record_event(QStringLiteral("固件接受校准请求；开始读取进度"));
        return;
    }
    stop_polling();
    restore_polling();
    const QString text = QStringLiteral("❌ 开始校准失败：") + calibration_rejection_text(result);
    show(text, STYLE_RED);
    link_.record_event(text, EventLevel::Error);
    emit finished(false, text);
}

void Calibration::take_status(const QByteArray& payload) {
    const auto status = unpack_calibration_status(
        ByteView(reinterpret_cast<const uint8_t*>(payload.constData()), size_t(payload.size())));
    if (!status) return;
    const QString probe = probe_text(*status);
    const QString quality = hex2(status->quality);

    if (status->status == CALIBRATION_RUNNING) {
        show(QStringLiteral("⏳ 校准进行中：阶段 %1\n质量标志：%2%3；请勿断电或触碰转轴。")
                 .arg(stage_text(status->stage), quality, probe),
             STYLE_WAITING);
        return;
    }

    stop_polling();
    restore_polling();
    if (status->status == CALIBRATION_FINISHED) {
        // 0x7F only marks completion; anything else from a "finished" drive is suspect.
        const bool anomaly = status->has_quality && status->quality != CALIBRATION_QUALITY_COMPLETE;
        const int final_status = anomaly ? CALIBRATION_FAILED : CALIBRATION_FINISHED;
        const QString text =
            anomaly ? QStringLiteral("❌ 校准状态异常：设备称已完成，但质量标志仅 %1，请勿保存。")
                          .arg(quality)
                    : QStringLiteral(
                          "✅ 校准流程完成（0x7F只是完成标志）。请进入 Flash "
                          "参数页读取全部并导出报告；三次比较前不要保存到设备。");
        show(text, anomaly ? STYLE_RED : STYLE_GREEN);
        link_.record_event(QStringLiteral("校准结束；状态=%1；阶段=%2；质量=%3")
                               .arg(final_status)
                               .arg(status->stage)
                               .arg(quality),
                           anomaly ? EventLevel::Error : EventLevel::Info);
        emit finished(!anomaly, text);
        return;
    }
    if (status->status == CALIBRATION_FAILED) {
        const QString text =
            QStringLiteral(
                "❌ 校准失败：%1\n失败阶段：%2  质量标志：%3（本次结果无效，不能保存）%4。\n"
                "下一步：进入 Flash 参数页点“读取全部”，查看 0x0326～0x032C 的完整轨迹诊断值。")
                .arg(calibration_failure_text(status->detail), stage_text(status->stage), quality,
                     probe);
        show(text, STYLE_RED);
        link_.record_event(QStringLiteral("校准失败；错误=%1；阶段=%2；质量=%3")
                               .arg(status->detail)
                               .arg(status->stage)
                               .arg(quality),
                           EventLevel::Error);
        emit finished(false, text);
        return;
    }
    const QString text = QStringLiteral(
        "⚠️ 校准未启动或尚未完成，0x0080 表示标定结果无效。");
    show(text, STYLE_RED);
    emit finished(false, text);
}

void Calibration::restore_polling() {
    if (calibration_restore_status_poll && link_.connected()) context_.restart_status_poll();
    calibration_restore_status_poll = false;
}

void Calibration::start_polling() {
    poll_timer_->start();
    first_status_timer_->start();
}

void Calibration::stop_polling() {
    poll_timer_->stop();
    first_status_timer_->stop();
}

void Calibration::show(const QString& text, const QString& style) {
    context_.show_result(text, style);
}

void Calibration::stop_timers() {
    start_timer_->stop();
    send_delay_timer_->stop();
    stop_polling();
}

bool Calibration::polling() const {
    return poll_timer_->isActive();
}
