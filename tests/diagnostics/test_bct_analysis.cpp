// The dual-encoder capture's arithmetic: unwrapping, the analysis of captures made from a known
// gear motor with a known sensor error, the verdict and status texts, the result key and the
// capture CSV.
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <clocale>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "common/csv.h"
#include "common/file_size_limit.h"
#include "common/numeric_locale.h"
#include "diagnostics/bct_analysis.h"

namespace {

constexpr double PI = std::numbers::pi;
constexpr double COUNTS = 65536.0;
constexpr uint32_t STEP_MS = 50;

// A gear motor turned by the drive and read by both encoders. The gearbox output advances by
// alternating whole counts per sample (so its speed variation is known exactly); the motor
// shaft follows it through the gear, plus a slow drift the gear does not explain; the motor
// encoder reads the shaft with an error of `amplitude_deg` × cos(periods × (angle − 5°)),
// whose peaks and troughs fall on bin centres.
struct Model {
    double gear = 36.0;
    int motor_sign = 1;   // the motor turns with (+1) or against (-1) the gearbox output
    int gearbox_dir = 1;  // the gearbox output turns forward (+1) or backward (-1)
    int step_a = 10;      // gearbox counts per sample, alternating with step_b
    int step_b = 12;
    double amplitude_deg = 0.5;
    int periods = 1;
    double drift_counts_per_s = 10.0;
    int samples = 1201;
    uint32_t first_tick = 0xFFFFFFFFu - 700;  // the drive tick wraps during the capture
    int spike_at = -1;                        // one reading off by +20000 counts
    int step_at = -1;                         // every reading from here on off by +20000

    double shaft(int k) const {
        return 1000.3 + motor_sign * gear * (gearbox(k) - gearbox(0)) +
               drift_counts_per_s * k * STEP_MS / 1000.0;
    }
    // Unwrapped gearbox counts; the start sits near the wrap in the direction of motion.
    int64_t gearbox(int k) const {
        const int64_t start = gearbox_dir > 0 ? 65000 : 500;
        return start + gearbox_dir * (int64_t((k + 1) / 2) * step_a + int64_t(k / 2) * step_b);
    }
    double error_deg(int k) const {
        const double angle_deg = std::fmod(shaft(k), COUNTS) * 360.0 / COUNTS;
        return amplitude_deg * std::cos(periods * (angle_deg - 5.0) * PI / 180.0);
    }
    double reading(int k) const {
        double r = shaft(k) + error_deg(k) * COUNTS / 360.0;
        if (k == spike_at || (step_at >= 0 && k >= step_at)) r += 20000.0;
        return r;
    }
    // The drive's gear ratio as float32; the first three are unusable, the rest straddle the
    // ratio so that only the median of the usable ones is the ratio itself.
    static double reported_ratio(double gear, int k) {
        if (k == 0) return std::numeric_limits<double>::quiet_NaN();
        if (k == 1) return 0.0;
        if (k == 2) return -5.0;
        return double(float(k % 2 ? gear + 0.5 : gear - 0.5));
    }
    BctSnapshotReply snapshot(int k) const {
        BctSnapshotReply s;
        const int64_t raw = std::llround(reading(k));
        s.motor_raw = uint16_t(((raw % 65536) + 65536) % 65536);
        s.gearbox_raw = uint16_t(((gearbox(k) % 65536) + 65536) % 65536);
        s.tick_ms = first_tick + uint32_t(k) * STEP_MS;
        s.motor_velocity = 1.8 * motor_sign;
        s.gear_ratio = reported_ratio(gear, k);
        s.iq_target = 0.5;
        s.iq_actual = 0.5 + (k % 2 ? 0.03125 : -0.03125);
        return s;
    }
    std::vector<BctSample> capture() const {
        BctSampler sampler;
        for (int k = 0; k < samples; ++k) sampler.add(snapshot(k));
        return sampler.samples();
    }
};

// The mean of cos over one 10° bin is its centre value times this.
double bin_average_factor(int periods) {
    const double half = periods * 5.0 * PI / 180.0;
    return std::sin(half) / half;
}

bool same_samples(const std::vector<BctSample>& a, const std::vector<BctSample>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const BctSample &x = a[i], &y = b[i];
        auto same = [](double p, double q) { return p == q || (std::isnan(p) && std::isnan(q)); };
        if (!same(x.time_s, y.time_s) || x.tick_ms != y.tick_ms || x.motor_raw16 != y.motor_raw16 ||
            x.motor_angle14 != y.motor_angle14 || x.motor_delta_count != y.motor_delta_count ||
            x.motor_unwrapped_count != y.motor_unwrapped_count ||
            x.gearbox_raw16 != y.gearbox_raw16 || x.gearbox_delta_count != y.gearbox_delta_count ||
            x.gearbox_unwrapped_count != y.gearbox_unwrapped_count ||
            !same(x.motor_velocity_rad_s, y.motor_velocity_rad_s) ||
            !same(x.gear_ratio, y.gear_ratio) || !same(x.iq_actual_a, y.iq_actual_a) ||
            !same(x.iq_target_a, y.iq_target_a) ||
            !same(x.reference_motor_count, y.reference_motor_count) ||
            !same(x.raw_reference_error_count, y.raw_reference_error_count) ||
            !same(x.fit_count, y.fit_count) || !same(x.error_count, y.error_count) ||
            !same(x.error_deg, y.error_deg))
            return false;
    }
    return true;
}

// Motor readings that visit the centres of the first `bins` phase bins over and over, with the
// gearbox moving steadily: the only thing wrong with such a capture is its coverage.
std::vector<BctSample> capture_over_bins(int bins) {
    BctSampler sampler;
    for (int k = 0; k < 60; ++k) {
        BctSnapshotReply s;
        s.motor_raw = uint16_t(std::lround(((k % bins) + 0.5) * COUNTS / 36.0));
        s.gearbox_raw = uint16_t(100 + 3 * k);
        s.tick_ms = uint32_t(k) * STEP_MS;
        s.gear_ratio = 36.0;
        sampler.add(s);
    }
    return sampler.samples();
}

BctResult result_of(double rms, double p2p, int jumps = 0) {
    BctResult r;
    r.rms_deg = rms;
    r.p2p_deg = p2p;
    r.suspect_jumps = jumps;
    return r;
}

const QString NEED_BOTH =
    QStringLiteral("还需用相同速度分别完成BCT=0和BCT=86，才能直接判断86是否有效。");
const QString JUMPS_UNTRUSTED =
    QStringLiteral("两组中存在疑似跳码，BCT比较暂不可信；请先重复采集或检查SPI。");
const QString BETTER = QStringLiteral("BCT=86明显优于BCT=0，方向基本正确。");
const QString WORSE = QStringLiteral("BCT=86比BCT=0更差，86或补偿轴方向不合适。");
const QString UNCLEAR = QStringLiteral("BCT=86相对BCT=0改善不明显，需要继续扫描附近数值。");

const std::string CSV_HEADER =
    "time_s,tick_ms,motor_raw16,motor_angle14,motor_delta_count,motor_unwrapped_count,"
    "gearbox_raw16,gearbox_delta_count,gearbox_unwrapped_count,reference_motor_count,"
    "raw_reference_error_count,linear_fit_count,error_count,error_deg,motor_velocity_rad_s,"
    "gear_ratio,iq_actual_a,iq_target_a,bct0,axis_mode,command_output_speed_rad_s,"
    "missed_can_responses\r\n";

std::vector<BctSample> csv_samples() {
    BctSample a;
    a.time_s = 0.05;
    a.tick_ms = 4294967295u;
    a.motor_raw16 = 65535;
    a.motor_angle14 = 16383;
    a.motor_delta_count = -16;
    a.motor_unwrapped_count = -70000;
    a.gearbox_raw16 = 3;
    a.gearbox_delta_count = 2;
    a.gearbox_unwrapped_count = 65539;
    a.reference_motor_count = 1234.5;
    a.raw_reference_error_count = -12.25;
    a.fit_count = 0.1;
    a.error_count = -0.5;
    a.error_deg = 0.123456789;
    a.motor_velocity_rad_s = 1.23456789;
    a.gear_ratio = 50.9;
    a.iq_actual_a = 0.5;
    a.iq_target_a = -0.25;
    BctSample b;
    b.time_s = 1234.5678906;  // rounds up at the sixth decimal
    b.tick_ms = 7;
    b.motor_raw16 = 10;
    b.motor_angle14 = 2;
    b.motor_unwrapped_count = 10;
    b.gear_ratio = 36.0;
    return {a, b};
}

QStringList files_under(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next();
    out.sort();
    return out;
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<int>)

class TestBctAnalysis : public QObject {
    Q_OBJECT

  private slots:
    void wrap_delta_data() {
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("previous");
        QTest::addColumn<int>("delta");
        QTest::newRow("forward over the wrap") << 10 << 65530 << 16;
        QTest::newRow("backward over the wrap") << 65530 << 10 << -16;
        QTest::newRow("+32768 stays") << 32768 << 0 << 32768;
        QTest::newRow("-32768 stays") << 0 << 32768 << -32768;
        QTest::newRow("+32769 loses a turn") << 32769 << 0 << -32767;
        QTest::newRow("-32769 gains a turn") << 0 << 32769 << 32767;
        QTest::newRow("ordinary forward") << 100 << 40 << 60;
        QTest::newRow("ordinary backward") << 40 << 100 << -60;
        QTest::newRow("still") << 5 << 5 << 0;
        QTest::newRow("one count forward over the wrap") << 0 << 65535 << 1;
        QTest::newRow("one count backward over the wrap") << 65535 << 0 << -1;
    }
    void wrap_delta() {
        QFETCH(int, current);
        QFETCH(int, previous);
        QFETCH(int, delta);
        QCOMPARE(bct_wrap_delta(current, previous), delta);
    }

    // Both encoders wrap, one each way, a step of exactly half a turn either way is kept, and
    // the drive tick wraps past 2^32 between the second and the third sample.
    void sampler_unwraps_both_encoders_and_the_tick() {
        struct Row {
            uint16_t motor, gearbox;
            uint32_t tick;
            double time_s;
            int motor_delta, gearbox_delta;
            int64_t motor_unwrapped, gearbox_unwrapped;
            int angle14;
        };
        const Row rows[] = {
            {65000, 100, 4294967000u, 0.0, 0, 0, 65000, 100, 16250},
            {65530, 50, 4294967290u, 0.29, 530, -50, 65530, 50, 16382},
            {10, 65500, 5u, 0.301, 16, -86, 65546, -36, 2},
            {32778, 65500, 300u, 0.596, 32768, 0, 98314, -36, 8194},
            {10, 30, 350u, 0.646, -32768, 66, 65546, 30, 2},
        };
        BctSampler sampler;
        QCOMPARE(sampler.motor_turns(), 0.0);
        for (const Row& row : rows) {
            BctSnapshotReply s;
            s.motor_raw = row.motor;
            s.gearbox_raw = row.gearbox;
            s.tick_ms = row.tick;
            s.motor_velocity = 1.25;
            s.gear_ratio = 36.5;
            s.iq_actual = 0.75;
            s.iq_target = -0.5;
            const BctSample& got = sampler.add(s);
            QCOMPARE(got.tick_ms, row.tick);
            QCOMPARE(got.time_s, row.time_s);
            QCOMPARE(got.motor_raw16, int(row.motor));
            QCOMPARE(got.motor_angle14, row.angle14);
            QCOMPARE(got.gearbox_raw16, int(row.gearbox));
            QCOMPARE(got.motor_delta_count, row.motor_delta);
            QCOMPARE(got.gearbox_delta_count, row.gearbox_delta);
            QCOMPARE(got.motor_unwrapped_count, row.motor_unwrapped);
            QCOMPARE(got.gearbox_unwrapped_count, row.gearbox_unwrapped);
            QCOMPARE(got.motor_velocity_rad_s, 1.25);
            QCOMPARE(got.gear_ratio, 36.5);
            QCOMPARE(got.iq_actual_a, 0.75);
            QCOMPARE(got.iq_target_a, -0.5);
        }
        QCOMPARE(sampler.samples().size(), size_t(5));
        QCOMPARE(sampler.motor_turns(), 546.0 / 65536.0);

        // After a reset the next snapshot is a first one again: its own tick is time zero.
        sampler.reset();
        QCOMPARE(sampler.motor_turns(), 0.0);
        BctSnapshotReply s;
        s.motor_raw = 7;
        s.gearbox_raw = 65535;
        s.tick_ms = 1000;
        const BctSample& first = sampler.add(s);
        QCOMPARE(first.time_s, 0.0);
        QCOMPARE(first.motor_delta_count, 0);
        QCOMPARE(first.gearbox_delta_count, 0);
        QCOMPARE(first.motor_unwrapped_count, int64_t(7));
        QCOMPARE(first.gearbox_unwrapped_count, int64_t(65535));
        s.tick_ms = 1050;
        s.motor_raw = 1;
        QCOMPARE(sampler.add(s).time_s, 0.05);
        QCOMPARE(sampler.samples().size(), size_t(2));
    }

    void synthetic_capture_data() {
        QTest::addColumn<double>("gear");
        QTest::addColumn<int>("motor_sign");
        QTest::addColumn<int>("gearbox_dir");
        QTest::addColumn<int>("periods");
        QTest::addColumn<double>("amplitude");
        QTest::addColumn<double>("drift");
        QTest::newRow("36, forward, one period") << 36.0 << 1 << 1 << 1 << 0.5 << 10.0;
        QTest::newRow("50.9, motor against, two periods") << 50.9 << -1 << 1 << 2 << 0.5 << -10.0;
        QTest::newRow("50.9, backward, one period") << 50.9 << 1 << -1 << 1 << 0.3 << 25.0;
        QTest::newRow("36, backward, motor against, two periods")
            << 36.0 << -1 << -1 << 2 << 0.8 << 10.0;
    }
    void synthetic_capture() {
        QFETCH(double, gear);
        QFETCH(int, motor_sign);
        QFETCH(int, gearbox_dir);
        QFETCH(int, periods);
        QFETCH(double, amplitude);
        QFETCH(double, drift);
        Model model;
        model.gear = gear;
        model.motor_sign = motor_sign;
        model.gearbox_dir = gearbox_dir;
        model.periods = periods;
        model.amplitude_deg = amplitude;
        model.drift_counts_per_s = drift;
        std::vector<BctSample> samples = model.capture();
        const int n = model.samples;

        const std::optional<BctResult> result = analyse_bct_capture(samples);
        QVERIFY(result);
        const double factor = bin_average_factor(periods);
        QCOMPARE(result->samples, n);
        QVERIFY(std::abs(result->gear_ratio - gear) < 1e-5);
        QCOMPARE(result->coverage, 36);
        QVERIFY2(
            std::abs(result->rms_deg - amplitude / std::sqrt(2.0) * factor) < 0.002 * amplitude,
            qPrintable(QString::number(result->rms_deg, 'g', 10)));
        QVERIFY2(std::abs(result->p2p_deg - 2.0 * amplitude * factor) < 0.005 * amplitude,
                 qPrintable(QString::number(result->p2p_deg, 'g', 10)));
        QCOMPARE(result->suspect_jumps, 0);

        // Each bin sits on the sensor's error curve, so a flipped sign or shifted bin shows.
        QCOMPARE(result->phase.size(), size_t(36));
        double worst_bin = 0.0;
        for (int bin = 0; bin < 36; ++bin) {
            const BctPhasePoint& point = result->phase[size_t(bin)];
            QCOMPARE(point.angle_deg, (bin + 0.5) * 10.0);
            const double expected =
                amplitude * factor * std::cos(periods * (point.angle_deg - 5.0) * PI / 180.0);
            worst_bin = std::max(worst_bin, std::abs(point.error_deg - expected));
        }
        // Binned by the reading, which carries the error itself: a slight distortion.
        QVERIFY2(worst_bin < 0.025 * amplitude, qPrintable(QString::number(worst_bin / amplitude)));

        const double seconds = (n - 1) * STEP_MS / 1000.0;
        const double turns =
            std::abs(std::llround(model.reading(n - 1)) - std::llround(model.reading(0))) / COUNTS;
        QVERIFY(turns > 6.0);  // many wraps of the motor encoder
        QVERIFY(std::abs(result->rotations - turns) < 1e-9);
        QVERIFY(std::abs(result->motor_rpm - turns * 60.0 / seconds) < 1e-9);
        const double gearbox_travel = double(model.gearbox(n - 1) - model.gearbox(0));
        QVERIFY(
            std::abs(result->effective_ratio - std::abs(model.reading(n - 1) - model.reading(0)) /
                                                   std::abs(gearbox_travel)) < 1e-4);
        QVERIFY(std::abs(result->effective_ratio - gear) < 0.02 * gear);
        // Gearbox steps of 10 and 12 counts in turn: speeds differing by 2 counts per 50 ms.
        QVERIFY(std::abs(result->output_speed_sigma - 2.0 * PI / (COUNTS * 0.05)) < 1e-12);
        QVERIFY(std::abs(result->iq_rms_a - 0.03125) < 1e-12);

        // The per-sample columns: the reference is the gearbox motion scaled by the gear, and
        // what is left after the drift is removed is the sensor error itself.
        double error_mean = 0.0;
        for (int k = 0; k < n; ++k) error_mean += model.error_deg(k);
        error_mean /= n;
        double worst = 0.0;
        for (int k = 0; k < n; ++k) {
            const BctSample& s = samples[size_t(k)];
            const double motion = double(model.gearbox(k) - model.gearbox(0));
            QVERIFY(std::abs(s.reference_motor_count - motor_sign * gear * motion) < 0.5);
            QVERIFY(std::abs(s.raw_reference_error_count + s.reference_motor_count -
                             double(s.motor_unwrapped_count - samples[0].motor_unwrapped_count)) <
                    1e-6);
            QVERIFY(std::abs(s.error_count - (s.raw_reference_error_count - s.fit_count)) < 1e-6);
            QVERIFY(std::abs(s.error_deg - s.error_count * 360.0 / COUNTS) < 1e-9);
            worst = std::max(worst, std::abs(s.error_deg - (model.error_deg(k) - error_mean)));
        }
        // The line also takes the small straight part of a few error periods; a drift left in
        // would be degrees, a flipped sign twice the amplitude.
        QVERIFY2(worst < 0.1 * amplitude, qPrintable(QString::number(worst)));
        // The straight line took the drift: its slope is the drift.
        const double slope = (samples[size_t(n - 1)].fit_count - samples[0].fit_count) / seconds;
        QVERIFY2(std::abs(slope - drift) < 0.05 * std::abs(drift),
                 qPrintable(QString::number(slope)));
    }

    void jumps_data() {
        QTest::addColumn<int>("spike_at");
        QTest::addColumn<int>("step_at");
        QTest::addColumn<int>("jumps");
        QTest::newRow("one wrong reading: out and back") << 400 << -1 << 2;
        QTest::newRow("a lasting step") << -1 << 700 << 1;
    }
    void jumps() {
        QFETCH(int, spike_at);
        QFETCH(int, step_at);
        QFETCH(int, jumps);
        Model model;
        model.gear = 50.9;
        model.spike_at = spike_at;
        model.step_at = step_at;
        std::vector<BctSample> samples = model.capture();
        const std::optional<BctResult> result = analyse_bct_capture(samples);
        QVERIFY(result);
        QCOMPARE(result->suspect_jumps, jumps);
        QVERIFY(
            bct_quality_text(*result, 0).contains(QStringLiteral("发现%1个疑似跳码").arg(jumps)));
    }

    // The limit for a jump: 2048 counts from the typical step, or six typical steps when that
    // is more; the typical step is the median of every step but the first sample's zero.
    void jump_limit_data() {
        QTest::addColumn<std::vector<int>>("steps");
        QTest::addColumn<int>("jumps");
        auto with_spike = [](int count, int step, int spike) {
            std::vector<int> steps(size_t(count), step);
            steps[size_t(count / 2)] += spike;
            steps[size_t(count / 2) + 1] -= spike;
            return steps;
        };
        QTest::newRow("slow: 1900 off is no jump") << with_spike(500, 100, 1900) << 0;
        QTest::newRow("slow: 2100 off is a jump") << with_spike(500, 100, 2100) << 2;
        QTest::newRow("fast: 5.5 steps off is no jump") << with_spike(40, 2000, 11000) << 0;
        QTest::newRow("fast: 6.5 steps off is a jump") << with_spike(40, 2000, 13000) << 2;
        // 99 steps of 50 and of 400 in turn, then 2500: the median is 400 (limit 2400); with
        // the first sample's zero it would be 225 (limit 2048) and 2500 would count.
        std::vector<int> mixed;
        for (int i = 0; i < 99; ++i) mixed.insert(mixed.end(), {50, 400});
        mixed.push_back(2500);
        QTest::newRow("the first sample is no step") << mixed << 0;
        mixed.back() = 2900;
        QTest::newRow("the first sample is no step, over the limit") << mixed << 1;
    }
    void jump_limit() {
        QFETCH(std::vector<int>, steps);
        QFETCH(int, jumps);
        BctSampler sampler;
        int64_t motor = 0;
        for (size_t k = 0; k <= steps.size(); ++k) {
            if (k) motor += steps[k - 1];
            BctSnapshotReply s;
            s.motor_raw = uint16_t(motor & 0xFFFF);
            s.gearbox_raw = uint16_t(3 * k);
            s.tick_ms = uint32_t(k) * STEP_MS;
            s.gear_ratio = 36.0;
            sampler.add(s);
        }
        std::vector<BctSample> samples = sampler.samples();
        const std::optional<BctResult> result = analyse_bct_capture(samples);
        QVERIFY(result);
        QCOMPARE(result->suspect_jumps, jumps);
    }

    // Each capture lacks one thing; the analysis gives nothing and leaves every sample as it was.
    void failures_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("analysed");
        QTest::newRow("30 samples are enough") << "30 samples" << true;
        QTest::newRow("29 samples") << "29 samples" << false;
        QTest::newRow("no usable gear ratio") << "no ratio" << false;
        QTest::newRow("all at the same time") << "same time" << false;
        QTest::newRow("24 bins are enough") << "24 bins" << true;
        QTest::newRow("23 bins") << "23 bins" << false;
    }
    void failures() {
        QFETCH(QString, kind);
        QFETCH(bool, analysed);
        // Fast enough for 30 samples to cover more than 24 bins.
        Model fast;
        fast.gear = 50.9;
        fast.step_a = 40;
        fast.step_b = 44;
        std::vector<BctSample> samples;
        if (kind == QLatin1String("30 samples") || kind == QLatin1String("29 samples")) {
            fast.samples = kind.startsWith(QLatin1String("30")) ? 30 : 29;
            samples = fast.capture();
        } else if (kind == QLatin1String("no ratio")) {
            fast.samples = 100;
            samples = fast.capture();
            const double unusable[] = {0.0, -36.0, std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN()};
            for (size_t i = 0; i < samples.size(); ++i) samples[i].gear_ratio = unusable[i % 4];
        } else if (kind == QLatin1String("same time")) {
            BctSampler sampler;
            for (int k = 0; k < 100; ++k) {
                BctSnapshotReply s = fast.snapshot(k);
                s.tick_ms = 123456;
                sampler.add(s);
            }
            samples = sampler.samples();
        } else {
            samples = capture_over_bins(kind.startsWith(QLatin1String("24")) ? 24 : 23);
        }
        const std::vector<BctSample> before = samples;
        const std::optional<BctResult> result = analyse_bct_capture(samples);
        QCOMPARE(bool(result), analysed);
        if (analysed) {
            QVERIFY(result->coverage >= 24);
            QCOMPARE(result->phase.size(), size_t(result->coverage));
            // The summary describes the points as drawn: centred, their RMS and their span.
            double sum = 0.0, squares = 0.0, low = 1e9, high = -1e9;
            for (const BctPhasePoint& p : result->phase) {
                sum += p.error_deg;
                squares += p.error_deg * p.error_deg;
                low = std::min(low, p.error_deg);
                high = std::max(high, p.error_deg);
            }
            const double points = double(result->phase.size());
            QVERIFY(std::abs(sum / points) < 1e-12);
            QVERIFY(std::abs(result->rms_deg - std::sqrt(squares / points)) < 1e-12);
            QVERIFY(std::abs(result->p2p_deg - (high - low)) < 1e-12);
            QVERIFY(result->p2p_deg > 0.1);
            QVERIFY(!same_samples(samples, before));
        } else {
            QVERIFY(same_samples(samples, before));
        }
    }

    void axis_names() {
        QCOMPARE(bct_axis_name(1), QStringLiteral("ETX"));
        QCOMPARE(bct_axis_name(2), QStringLiteral("ETY"));
        QCOMPARE(bct_axis_name(0), QStringLiteral("OFF"));
        QCOMPARE(bct_axis_name(3), QStringLiteral("AXIS3"));
        QCOMPARE(bct_axis_name(-1), QStringLiteral("AXIS-1"));
    }

    void rejection_texts_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("1") << 1 << "设备已有其他故障或状态不允许启动";
        QTest::newRow("9") << 9 << "不是BCT受限速度命令";
        QTest::newRow("10") << 10 << "速度或加减速度超出受限范围";
        QTest::newRow("11") << 11 << "启动前电机端MA600未就绪";
        QTest::newRow("13") << 13 << "减速器端MA600连续20ms通信失败";
        QTest::newRow("14") << 14 << "电机端速度连续超出12rad/s";
        QTest::newRow("15") << 15 << "输出轴速度连续超出0.15rad/s";
        QTest::newRow("16") << 16 << "运行模式被意外改动";
        for (int code : {0, 2, 12, 17, 255, -1})
            QTest::newRow(qPrintable(QString::number(code))) << code << "未识别的固件拒绝原因";
    }
    void rejection_texts() {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(bct_rejection_text(code), text);
    }

    void comparison_data() {
        QTest::addColumn<bool>("has0");
        QTest::addColumn<double>("rms0");
        QTest::addColumn<double>("p2p0");
        QTest::addColumn<int>("jumps0");
        QTest::addColumn<bool>("has86");
        QTest::addColumn<double>("rms86");
        QTest::addColumn<double>("p2p86");
        QTest::addColumn<int>("jumps86");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("BCT 0 missing")
            << false << 1.0 << 2.0 << 0 << true << 0.5 << 1.0 << 0 << NEED_BOTH;
        QTest::newRow("BCT 86 missing")
            << true << 1.0 << 2.0 << 0 << false << 0.5 << 1.0 << 0 << NEED_BOTH;
        QTest::newRow("jumps at 0")
            << true << 1.0 << 2.0 << 1 << true << 0.5 << 1.0 << 0 << JUMPS_UNTRUSTED;
        QTest::newRow("jumps at 86")
            << true << 1.0 << 2.0 << 0 << true << 0.5 << 1.0 << 3 << JUMPS_UNTRUSTED;
        QTest::newRow("0.8 RMS, smaller P-P")
            << true << 0.5 << 1.6 << 0 << true << 0.4 << 1.2 << 0 << BETTER;
        QTest::newRow("0.85 RMS on the limit")
            << true << 1.0 << 2.0 << 0 << true << 0.85 << 1.9 << 0 << BETTER;
        QTest::newRow("0.8 RMS, equal P-P")
            << true << 0.5 << 1.6 << 0 << true << 0.4 << 1.6 << 0 << UNCLEAR;
        QTest::newRow("0.86 RMS") << true << 1.0 << 2.0 << 0 << true << 0.86 << 1.0 << 0 << UNCLEAR;
        QTest::newRow("equal") << true << 0.5 << 1.6 << 0 << true << 0.5 << 1.6 << 0 << UNCLEAR;
        QTest::newRow("1.15 RMS on the limit")
            << true << 1.0 << 2.0 << 0 << true << 1.15 << 1.0 << 0 << WORSE;
        QTest::newRow("1.14 RMS") << true << 1.0 << 2.0 << 0 << true << 1.14 << 2.0 << 0 << UNCLEAR;
        QTest::newRow("P-P above 1.15 times")
            << true << 1.0 << 2.0 << 0 << true << 1.0 << 2.31 << 0 << WORSE;
        QTest::newRow("P-P at 1.15 times")
            << true << 1.0 << 2.0 << 0 << true << 1.0 << 2.3 << 0 << UNCLEAR;
        QTest::newRow("worse") << true << 0.4 << 1.2 << 0 << true << 0.5 << 1.6 << 0 << WORSE;
    }
    void comparison() {
        QFETCH(bool, has0);
        QFETCH(double, rms0);
        QFETCH(double, p2p0);
        QFETCH(int, jumps0);
        QFETCH(bool, has86);
        QFETCH(double, rms86);
        QFETCH(double, p2p86);
        QFETCH(int, jumps86);
        QFETCH(QString, verdict);
        const BctResult r0 = result_of(rms0, p2p0, jumps0);
        const BctResult r86 = result_of(rms86, p2p86, jumps86);
        const QString text = bct_comparison_text(has0 ? &r0 : nullptr, has86 ? &r86 : nullptr);
        if (verdict == NEED_BOTH || verdict == JUMPS_UNTRUSTED) {
            QCOMPARE(text, verdict);
            return;
        }
        QCOMPARE(text, verdict + QStringLiteral(" 双编码器相位对比：BCT0 RMS=%1°/P-P=%2°；BCT86 "
                                                "RMS=%3°/P-P=%4°。")
                                     .arg(rms0, 0, 'f', 3)
                                     .arg(p2p0, 0, 'f', 3)
                                     .arg(rms86, 0, 'f', 3)
                                     .arg(p2p86, 0, 'f', 3));
    }

    void comparison_numbers() {
        const BctResult r0 = result_of(0.4567, 1.2344);
        const BctResult r86 = result_of(0.31249, 0.98761);
        QCOMPARE(bct_comparison_text(&r0, &r86),
                 BETTER + QStringLiteral(" 双编码器相位对比：BCT0 RMS=0.457°/P-P=1.234°；BCT86 "
                                         "RMS=0.312°/P-P=0.988°。"));
    }

    void quality_notes_data() {
        QTest::addColumn<double>("rotations");
        QTest::addColumn<int>("coverage");
        QTest::addColumn<int>("jumps");
        QTest::addColumn<int>("missed");
        QTest::addColumn<QString>("text");
        QTest::newRow("all four, in order")
            << 1.5 << 30 << 2 << 3
            << "磁角不足2圈，结果仅供参考；单圈相位覆盖仅30/36格；发现2个疑似跳码；CAN丢响应3次";
        QTest::newRow("none on the limits") << 2.0 << 32 << 0 << 0 << "采集质量正常";
        QTest::newRow("just below both limits")
            << 1.999 << 31 << 0 << 0 << "磁角不足2圈，结果仅供参考；单圈相位覆盖仅31/36格";
        QTest::newRow("jumps and missed")
            << 8.0 << 36 << 1 << 12 << "发现1个疑似跳码；CAN丢响应12次";
        QTest::newRow("missed only") << 8.0 << 36 << 0 << 1 << "CAN丢响应1次";
    }
    void quality_notes() {
        QFETCH(double, rotations);
        QFETCH(int, coverage);
        QFETCH(int, jumps);
        QFETCH(int, missed);
        QFETCH(QString, text);
        BctResult r;
        r.rotations = rotations;
        r.coverage = coverage;
        r.suspect_jumps = jumps;
        QCOMPARE(bct_quality_text(r, missed), text);
    }

    void finished_text() {
        BctResult r;
        r.samples = 600;
        r.rotations = 10.254;
        r.motor_rpm = 10.0;
        r.rms_deg = 0.35355;
        r.p2p_deg = 0.9987;
        r.coverage = 36;
        r.effective_ratio = 50.91234;
        r.output_speed_sigma = 0.0019175;
        r.iq_rms_a = 0.02;
        const QString comparison = NEED_BOTH;
        QCOMPARE(bct_finished_text(86, 1, r, 0, comparison,
                                   QStringLiteral("CSV已保存：/x/BCT_086_ETX.csv")),
                 QStringLiteral("✅ BCT=86、ETX采集完成：样本=600，磁角圈数=10.25，电机转速=10.00 "
                                "rpm，相位RMS=0.354°，相位峰峰值=0.999°，实测传动比≈50.912，"
                                "输出速度波动σ=0.0019 rad/s，Iq跟踪RMS=0.020 A；采集质量正常。\n") +
                     comparison + QStringLiteral("\nCSV已保存：/x/BCT_086_ETX.csv"));
        r.coverage = 20;
        QCOMPARE(bct_finished_text(0, 2, r, 4, QStringLiteral("C"), QStringLiteral("S")),
                 QStringLiteral("✅ BCT=0、ETY采集完成：样本=600，磁角圈数=10.25，电机转速=10.00 "
                                "rpm，相位RMS=0.354°，相位峰峰值=0.999°，实测传动比≈50.912，"
                                "输出速度波动σ=0.0019 rad/s，Iq跟踪RMS=0.020 A；"
                                "单圈相位覆盖仅20/36格；CAN丢响应4次。\nC\nS"));
    }

    void result_key() {
        const BctResultKey key = bct_result_key(86, 1, 1.0, 0.05);
        QCOMPARE(key.bct, 86);
        QCOMPARE(key.axis, 1);
        QCOMPARE(key.direction, 1);
        QCOMPARE(key.speed_milli, int64_t(50));
        QVERIFY(key == bct_result_key(86, 1, 1.0, 0.0500004));
        QVERIFY(key == bct_result_key(86, 1, 1.0, 0.0499996));
        QVERIFY(key != bct_result_key(86, 1, 1.0, 0.045));
        QVERIFY(key != bct_result_key(86, 1, -1.0, 0.05));
        QVERIFY(key != bct_result_key(86, 2, 1.0, 0.05));
        QVERIFY(key != bct_result_key(0, 1, 1.0, 0.05));
        QCOMPARE(bct_result_key(0, 0, -1.0, 0.035).direction, -1);
        QCOMPARE(bct_result_key(0, 0, -1.0, 0.035).speed_milli, int64_t(35));
        // The BCT 0 result and the BCT 86 result of one setting differ in the value only.
        BctResultKey other = bct_result_key(0, 1, 1.0, 0.05);
        other.bct = 86;
        QVERIFY(other == key);
    }

    void csv_file_name() {
        const QDateTime when(QDate(2026, 9, 28), QTime(14, 3, 7, 999));
        QCOMPARE(bct_csv_file_name(86, 1, when), QStringLiteral("BCT_086_ETX_20260928_140307.csv"));
        QCOMPARE(bct_csv_file_name(0, 0, when), QStringLiteral("BCT_000_OFF_20260928_140307.csv"));
        QCOMPARE(bct_csv_file_name(255, 2, QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5))),
                 QStringLiteral("BCT_255_ETY_20250102_030405.csv"));
        QCOMPARE(bct_csv_file_name(7, 9, when),
                 QStringLiteral("BCT_007_AXIS9_20260928_140307.csv"));
    }

    void csv_text() {
        const std::vector<BctSample> samples = csv_samples();
        BctCsvInfo info;
        info.analysed = true;
        info.bct = 86;
        info.axis = 1;
        info.command_speed = -0.05;
        info.missed_responses = 3;
        QCOMPARE(bct_csv_text(samples, info),
                 std::string(UTF8_BOM) + CSV_HEADER +
                     "0.050000,4294967295,65535,16383,-16,-70000,3,2,65539,1234.500000,"
                     "-12.250000,0.100000,-0.500000,0.12345679,1.2345679,50.9000000,0.5000000,"
                     "-0.2500000,86,1,-0.05,3\r\n"
                     "1234.567891,7,10,2,0,10,0,0,0,0.000000,0.000000,0.000000,0.000000,"
                     "0.00000000,0.0000000,36.0000000,0.0000000,0.0000000,86,1,-0.05,3\r\n");

        info.analysed = false;
        info.bct = 0;
        info.axis = 2;
        info.command_speed = 0.035;
        info.missed_responses = 0;
        QCOMPARE(bct_csv_text(samples, info),
                 std::string(UTF8_BOM) + CSV_HEADER +
                     "0.050000,4294967295,65535,16383,-16,-70000,3,2,65539,,,,,,1.2345679,"
                     "50.9000000,0.5000000,-0.2500000,0,2,0.035,0\r\n"
                     "1234.567891,7,10,2,0,10,0,0,0,,,,,,0.0000000,36.0000000,0.0000000,"
                     "0.0000000,0,2,0.035,0\r\n");

        // A capture stopped while settling: the header alone.
        QCOMPARE(bct_csv_text({}, info), std::string(UTF8_BOM) + CSV_HEADER);
    }

    // The programs start under the desktop's locale; with a decimal comma the CSV is the same.
    void csv_text_in_a_comma_locale() {
        const std::vector<BctSample> samples = csv_samples();
        BctCsvInfo info;
        info.analysed = true;
        info.bct = 86;
        info.axis = 1;
        info.command_speed = -0.05;
        const std::string expected = bct_csv_text(samples, info);
        QVERIFY2(std::setlocale(LC_ALL, "de_DE.UTF-8"),
                 "the locale de_DE.UTF-8 is missing: run scripts/install-deps.sh");
        use_point_decimals();
        const std::string text = bct_csv_text(samples, info);
        std::setlocale(LC_ALL, "C");
        QCOMPARE(text, expected);
    }

    void csv_written() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::vector<BctSample> samples = csv_samples();
        BctCsvInfo info;
        info.analysed = true;
        info.bct = 86;
        info.command_speed = 0.05;
        const QString path = dir.filePath(QStringLiteral("BCT采集数据/sub/BCT_086_ETX.csv"));
        QString error = QStringLiteral("untouched");
        QVERIFY(write_bct_csv(path, samples, info, &error));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const std::string text = bct_csv_text(samples, info);
        QCOMPARE(file.readAll(), QByteArray(text.data(), qsizetype(text.size())));
        QCOMPARE(files_under(dir.path()).size(), 3);  // two folders and the file
    }

    // Nothing is created or replaced when the file cannot be written whole.
    void csv_write_failures_data() {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<qint64>("room");  // bytes a file may grow to; -1 without limit
        QTest::newRow("folder under a file") << "blocker/sub/BCT.csv" << qint64(-1);
        QTest::newRow("file name taken by a folder") << "folder" << qint64(-1);
        QTest::newRow("existing file, disk full") << "blocker" << qint64(100);
        QTest::newRow("new file, disk full") << "new/BCT.csv" << qint64(100);
    }
    void csv_write_failures() {
        QFETCH(QString, relative);
        QFETCH(qint64, room);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile blocker(dir.filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
        const QStringList before = files_under(dir.path());

        QString error;
        bool written = false;
        {
            std::optional<FileSizeLimit> limit;
            if (room >= 0) limit.emplace(rlim_t(room));
            written = write_bct_csv(dir.filePath(relative), csv_samples(), BctCsvInfo{}, &error);
        }
        QVERIFY(!written);
        QVERIFY(!error.isEmpty());
        QStringList after = files_under(dir.path());
        after.removeAll(dir.filePath(QStringLiteral("new")));  // the folder may be made
        QCOMPARE(after, before);
        QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("blocker"))).size(), qint64(0));
    }

    void capture_folder() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString home = dir.filePath(QStringLiteral("home"));
        const QString exe = dir.filePath(QStringLiteral("app"));
        QVERIFY(QDir().mkpath(exe));

        const QString beside = bct_capture_folder(exe, home);
        QCOMPARE(QDir(beside).absolutePath(),
                 QDir(exe).absoluteFilePath(QStringLiteral("BCT采集数据")));
        QVERIFY(QFileInfo(beside).isDir());
        QVERIFY(!QFileInfo::exists(home));

        // Nothing can be made under a file: the folder goes to Documents in the home folder.
        QFile file(dir.filePath(QStringLiteral("not_a_folder")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const QString fallback = bct_capture_folder(file.fileName(), home);
        QCOMPARE(QDir(fallback).absolutePath(),
                 QDir(home).absoluteFilePath(QStringLiteral("Documents/BCT采集数据")));
        QVERIFY(QFileInfo(fallback).isDir());
    }
};

QTEST_GUILESS_MAIN(TestBctAnalysis)
#include "test_bct_analysis.moc"
