/*
 * Runs one capture as a sequence driven by timers and drive answers: write the setting, wait, spin
 * up, sample, stop, analyse and save. start_bct_capture() sends the write, handle_command_result()
 * routes the answers, and begin_capture() starts two repeating timers, one renewing the velocity
 * command and one calling request_sample(). write_pending_ covers the time from the write until
 * begin_capture(), phase_ the time after it. Once motion has begun, both endings go through
 * wind_down(), which disables the drive; only stop_bct_capture() goes on to finish().
 */
#include "diagnostics/bct_capture.h"

#include <QDateTime>
#include <QDir>
#include <QTimer>
#include <cmath>

#include "diagnostics/drive_link.h"
#include "protocol/bct_payloads.h"
#include "protocol/bytes.h"
#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "protocol/payloads.h"

const QString BctCapture::STYLE_GREY = QStringLiteral("color: #555;");
const QString BctCapture::STYLE_BLUE = QStringLiteral("color: #0066cc;");
const QString BctCapture::STYLE_BOLD_BLUE = QStringLiteral("color: #0066cc; font-weight: bold;");
const QString BctCapture::STYLE_BOLD_RED = QStringLiteral("color: red; font-weight: bold;");
const QString BctCapture::STYLE_RED = QStringLiteral("color: red;");
const QString BctCapture::STYLE_BOLD_GREEN = QStringLiteral("color: #155724; font-weight: bold;");

namespace {

// A negative number brings its own sign, so only the plus is added: 0.05 becomes "+0.050".
QString signed3(double value) {
    return (value >= 0 ? QStringLiteral("+") : QString()) + QString::number(value, 'f', 3);
}

}  // namespace

BctCapture::BctCapture(DriveLink& link, BctCaptureContext context, QObject* parent)
    : QObject(parent),
      capture_timer(new QTimer(this)),
      motion_timer(new QTimer(this)),
      link_(link),
      context_(std::move(context)),
      write_timer_(new QTimer(this)),
      begin_timer_(new QTimer(this)) {
    // Nothing is started here. Intervals are fixed once, so the later start() calls need no
    // argument.
    capture_timer->setInterval(SAMPLE_MS);
    motion_timer->setInterval(MOTION_MS);
    // Coarse timers may fire up to 5 % early; the time-out and the settling delay are promises.
    write_timer_->setTimerType(Qt::PreciseTimer);
    write_timer_->setSingleShot(true);
    write_timer_->setInterval(WRITE_TIMEOUT_MS);
    begin_timer_->setTimerType(Qt::PreciseTimer);
    begin_timer_->setSingleShot(true);
    begin_timer_->setInterval(SETTLE_DELAY_MS);
    connect(capture_timer, &QTimer::timeout, this, &BctCapture::request_sample);
    connect(motion_timer, &QTimer::timeout, this, &BctCapture::send_motion);
    connect(write_timer_, &QTimer::timeout, this, [this] {
        // The flag is cleared before anything is reported, so an answer that arrives after the
        // time-out is no longer taken as this write's.
        if (!write_pending_) return;
        write_pending_ = false;
        emit controls_idle(true);
        show(QStringLiteral(
                 "❌ 设置BCT等待响应超时。请确认已烧录Build46、节点选择正确且CAN连接正常。"),
             STYLE_BOLD_RED);
        link_.record_event(QStringLiteral("BCT设置等待响应超时"), EventLevel::Error);
    });
    connect(begin_timer_, &QTimer::timeout, this, &BctCapture::begin_capture);
}

void BctCapture::show(const QString& text, const QString& style) {
    emit status_changed(text, style);
}

// Nothing is sent and no state changes until all checks have passed and the user has confirmed the
// motion.
void BctCapture::start_bct_capture() {
    if (!link_.connected()) {
        context_.warn(QStringLiteral("BCT采集"),
                      QStringLiteral("请先连接CAN总线并扫描到Build46设备。"));
        return;
    }
    // Silent, because a capture or its preparation is already under way.
    if (active() || write_pending_) return;
    if (context_.drive_busy()) {
        context_.warn(QStringLiteral("BCT采集"),
                      QStringLiteral("设备仍显示为使能/运行状态，必须先停止到待机。"));
        return;
    }
    const BctCaptureSettings settings = context_.settings();
    const double speed = settings.direction * settings.speed;
    if (!context_.confirm(QStringLiteral("确认低速转动"),
                          QStringLiteral("点“是”后电机会自动以减速器输出 %1 rad/s 转动。\n"
                                         "请确认旋转件无人员/工具，断电开关在手边。")
                              .arg(signed3(speed))))
        return;
    // The run keeps its own copy, so the motion, the CSV and the result key all use the confirmed
    // settings even if the page's inputs change meanwhile.
    run_ = settings;
    write_pending_ = true;
    emit controls_idle(false);
    const QString axis = bct_axis_name(run_.axis);
    show(QStringLiteral("⏳ 正在临时设置 BCT=%1、%2；只写运行寄存器，不写NVM……")
             .arg(run_.bct)
             .arg(axis),
         STYLE_BLUE);
    // The axis goes above the low byte and the BCT value into it: axis 1 with BCT 86 gives 256 +
    // 86 = 342. The value has to stay within 0..255, or it would change the axis.
    const int profile = run_.axis * 256 + run_.bct;
    link_.record_event(
        QStringLiteral("BCT采集：写运行寄存器1106=%1（BCT=%2、%3），输出速度=%4 rad/s")
            .arg(profile)
            .arg(run_.bct)
            .arg(axis, signed3(speed)));
    link_.send_commander(CAN_FUNC_WRITE_PARAM, param_write_payload(PARAM_BCT_PROFILE, profile));
    write_timer_->start();
}

// Returns true when the answer belonged to the capture, false to leave it to others. The write
// answer is tested before active() because the phase is still idle then. While begin_timer_ runs,
// the write has been answered already, so a further write answer is not taken for it.
bool BctCapture::handle_command_result(int function, int result, const QByteArray& payload) {
    if (function == CAN_FUNC_WRITE_PARAM && write_pending_ && !begin_timer_->isActive()) {
        take_write_answer(result, payload);
        return true;
    }
    if (!active()) return false;
    if (function == CAN_FUNC_BCT_SNAPSHOT) {
        take_snapshot(result, payload);
        return true;
    }
    // The velocity command is repeated all through the run, so a rejection can arrive at any
    // moment of it; accepted ones need no action.
    if (function == CAN_FUNC_VELOCITY) {
        if (result != 0)
            abort(
                QStringLiteral(
                    "Build46停止低速采集：%1（结果码=%2）。请先读取运行诊断/故障快照，再清除故障。")
                    .arg(bct_rejection_text(result))
                    .arg(result));
        return true;
    }
    return false;
}

void BctCapture::take_write_answer(int result, const QByteArray& payload) {
    const ByteView bytes = byte_view(payload);
    // Two bytes of parameter number and at least one more for the result code; anything shorter
    // has no number.
    const std::optional<int> number =
        bytes.size() >= 3 ? std::optional<int>(le::u16(bytes, 0)) : std::nullopt;
    // The last payload byte is the code; the frame's own result serves only when the payload is
    // empty.
    const int code = bytes.empty() ? result : bytes.back();
    write_timer_->stop();
    // A missing number compares unequal too, so a payload that is too short is reported as a
    // mismatch.
    if (number != PARAM_BCT_PROFILE || code != 0) {
        write_pending_ = false;
        emit controls_idle(true);
        const QString detail = number == PARAM_BCT_PROFILE
                                   ? QStringLiteral("固件拒绝设置，结果码=%1").arg(code)
                                   : QStringLiteral("收到的参数响应与BCT请求不匹配");
        show(QStringLiteral("❌ BCT设置失败：%1。请确认设备是Build46且处于待机。").arg(detail),
             STYLE_BOLD_RED);
        link_.record_event(QStringLiteral("BCT设置失败：") + detail, EventLevel::Error);
        return;
    }
    show(QStringLiteral("✅ BCT临时寄存器写入并校验成功；等待编码器稳定300ms后启动……"),
         STYLE_BOLD_BLUE);
    // write_pending_ stays set during this delay, so a second start is refused and a stop can
    // still cancel before the motor moves.
    begin_timer_->start();
}

// Phase and start time are set before request_sample() is called at the end, because it reads
// both.
void BctCapture::begin_capture() {
    phase_ = Phase::Settling;
    write_pending_ = false;
    sample_pending_ = false;
    sampler_.reset();
    missed_responses_ = 0;
    settle_started_ = now();
    // Status polling rests for the whole run; wind_down() starts it again.
    if (context_.status_poll) context_.status_poll->stop();
    emit curve_changed({});
    emit stop_enabled(true);
    show(QStringLiteral("● BCT=%1、%2：正在以输出轴 %3 rad/s 启动，先稳定5秒。")
             .arg(run_.bct)
             .arg(bct_axis_name(run_.axis), signed3(run_.direction * run_.speed)),
         STYLE_BOLD_RED);
    // Command and first sample call are made directly because a timer first fires only after a
    // full interval.
    send_motion();
    motion_timer->start();
    capture_timer->start();
    request_sample();
}

void BctCapture::send_motion() {
    link_.send_commander(CAN_FUNC_VELOCITY, motion_command_payload(CAN_FUNC_VELOCITY, true,
                                                                   run_.direction * run_.speed, 1.0,
                                                                   MOTION_RAMP, MOTION_RAMP));
}

// The disable commands go out back to back without waiting for answers, and not at all without a
// connection.
void BctCapture::send_disable() {
    if (!link_.connected()) return;
    const Bytes disabled = motion_command_payload(CAN_FUNC_VELOCITY, false, 0.0);
    for (int i = 0; i < DISABLE_REPEATS; ++i) link_.send_commander(CAN_FUNC_VELOCITY, disabled);
}

// Each tick of capture_timer ends here. It moves the run from settling to capturing, ends it when
// the time is up, and otherwise sends a snapshot request.
void BctCapture::request_sample() {
    if (!active()) return;
    const double t = now();
    if (phase_ == Phase::Settling) {
        const double elapsed = t - settle_started_;
        if (elapsed < SETTLE_SECONDS) {
            show(QStringLiteral(
                     "● 低速启动稳定中：%1/5.0秒。发现方向错误、异响或抖动请立即点停止或断电。")
                     .arg(elapsed, 0, 'f', 1),
                 STYLE_BOLD_RED);
            return;
        }
        // Settling is over and the function carries on, so the first request goes out in this same
        // tick. Capture time counts from here, not from the start of the motion.
        phase_ = Phase::Capturing;
        capture_started_ = t;
        sampler_.reset();
        sample_pending_ = false;
    }
    // A lost connection ends the run like an elapsed time does, so the samples taken so far are
    // still analysed and saved.
    if (t - capture_started_ >= run_.duration_s || !link_.connected()) {
        stop_bct_capture();
        return;
    }
    // Only one request is awaited at a time. While the wait lasts, ticks do nothing; after it, the
    // request counts as missed and a new one is sent.
    if (sample_pending_) {
        if (t - sample_request_time_ < RESPONSE_WAIT_SECONDS) return;
        ++missed_responses_;
    }
    sample_pending_ = true;
    sample_request_time_ = t;
    link_.send_commander(CAN_FUNC_BCT_SNAPSHOT);
}

void BctCapture::take_snapshot(int result, const QByteArray& payload) {
    sample_pending_ = false;
    const std::optional<BctSnapshotReply> reply = unpack_bct_snapshot(byte_view(payload));
    // Four things must hold: the frame's result, a payload that can be unpacked, the result inside
    // it and its valid flag. One bad snapshot ends the run, so a sample list never holds a failed
    // reading.
    if (result != 0 || !reply || reply->result != 0 || !reply->valid) {
        abort(QStringLiteral("双编码器快照失败，请确认减速器端MA600通信正常。"));
        return;
    }
    // Tested after the checks above, so a bad snapshot also aborts while settling, but a good one
    // is not stored then.
    if (phase_ != Phase::Capturing) return;
    const BctSample& sample = sampler_.add(*reply);
    const size_t n = sampler_.samples().size();
    // The status line is renewed with every tenth sample only.
    if (n % 10 == 0)
        show(QStringLiteral("● 正在采集：%1/%2秒，样本=%3，电机磁角圈数≈%4，丢响应=%5。")
                 .arg(sample.time_s, 0, 'f', 1)
                 .arg(run_.duration_s)
                 .arg(n)
                 .arg(sampler_.motor_turns(), 0, 'f', 2)
                 .arg(missed_responses_),
             STYLE_BOLD_RED);
}

// motion_timer has to stop along with the disable commands, or its next tick would enable the
// drive again. The poll timer is started only if it is not running, since start() would begin its
// interval anew.
void BctCapture::wind_down() {
    capture_timer->stop();
    motion_timer->stop();
    begin_timer_->stop();
    write_timer_->stop();
    send_disable();
    phase_ = Phase::Idle;
    write_pending_ = false;
    sample_pending_ = false;
    emit controls_idle(true);
    if (context_.status_poll && link_.connected() && !context_.status_poll->isActive())
        context_.status_poll->start(context_.status_poll_ms);
}

// Unlike a normal stop this neither analyses nor saves; the samples stay in the sampler until the
// next begin_capture() clears them.
void BctCapture::abort(const QString& reason) {
    wind_down();
    show(QStringLiteral("❌ 采集已安全停止：") + reason, STYLE_BOLD_RED);
    link_.record_event(QStringLiteral("BCT采集中止：") + reason, EventLevel::Error);
}

// Before the motion begins this only cancels the wait. No disable is needed there, as the run's
// first velocity command is sent in begin_capture().
void BctCapture::stop_bct_capture() {
    if (!active()) {
        if (!write_pending_) return;
        write_pending_ = false;
        write_timer_->stop();
        begin_timer_->stop();
        emit controls_idle(true);
        show(QStringLiteral("已取消等待BCT设置。"), STYLE_GREY);
        return;
    }
    // The motor is disabled before the analysis and the file writing, so it does not turn on while
    // they take their time.
    wind_down();
    // The list is moved out, not copied; the reset() after it brings the sampler back to a known
    // empty state.
    finish(std::move(sampler_.samples()));
    sampler_.reset();
}

// The analysis comes first because it fills the columns the CSV writes. The file is written even
// when the analysis gives no result, with those columns empty.
void BctCapture::finish(std::vector<BctSample> samples) {
    const std::optional<BctResult> result = analyse_bct_capture(samples);
    const QString axis = bct_axis_name(run_.axis);
    BctCsvInfo info;
    info.analysed = result.has_value();
    info.bct = run_.bct;
    info.axis = run_.axis;
    info.command_speed = run_.direction * run_.speed;
    info.missed_responses = missed_responses_;
    const QString path =
        QDir(context_.folder())
            .filePath(bct_csv_file_name(run_.bct, run_.axis, QDateTime::currentDateTime()));
    QString error;
    QString save_note;
    // last_csv_path_ changes only on success, so it keeps naming the last file that was really
    // written.
    if (write_bct_csv(path, samples, info, &error)) {
        last_csv_path_ = path;
        save_note = QStringLiteral("CSV已保存：") + path;
    } else {
        save_note = QStringLiteral("CSV保存失败：") + error;
    }
    link_.record_event(QStringLiteral("BCT采集结束：BCT=%1、%2，样本=%3；%4")
                           .arg(run_.bct)
                           .arg(axis)
                           .arg(samples.size())
                           .arg(save_note),
                       result ? EventLevel::Info : EventLevel::Warning);
    if (!result) {
        show(QStringLiteral("❌ 有效样本不足，无法分析。\n") + save_note, STYLE_RED);
        return;
    }
    // A repeated run with the same settings replaces its earlier result.
    results_[bct_result_key(run_.bct, run_.axis, run_.direction, run_.speed)] = *result;
    emit curve_changed(result->phase);
    // Looks up another BCT value under this run's axis, direction and speed, and gives null if
    // there is none. After a run with BCT 40 the text still compares 0 and 86, if both were
    // captured under the same conditions.
    auto stored = [&](int bct) -> const BctResult* {
        const auto it = results_.find(bct_result_key(bct, run_.axis, run_.direction, run_.speed));
        return it == results_.end() ? nullptr : &it->second;
    };
    const QString comparison = bct_comparison_text(stored(0), stored(86));
    show(bct_finished_text(run_.bct, run_.axis, *result, missed_responses_, comparison, save_note),
         STYLE_BOLD_GREEN);
}
