// The bit-timing search: closest sample point, ties to finer quanta, then the smaller segments.
#include <QtTest>

#include "can/bit_timing.h"

// Runs search_bit_timing() over a table of clocks, bitrates and limits, and compares the chosen
// segments and the sample point reached. Further tests cover the cap on sjw, a bitrate that has no
// solution and the wording of the refusal. The limits travel through the data table as a column,
// which is why their type is registered with Qt's meta-type system.
Q_DECLARE_METATYPE(BitTimingLimits)

namespace {
const BitTimingLimits NOMINAL{2, 256, 2, 128, 128, 1, 512, 1};
const BitTimingLimits DATA{1, 32, 1, 16, 16, 1, 32, 1};
}  // namespace

class TestBitTiming : public QObject {
    Q_OBJECT
  private slots:
    void search_data() {
        QTest::addColumn<uint>("clock");
        QTest::addColumn<BitTimingLimits>("limits");
        QTest::addColumn<uint>("bitrate");
        QTest::addColumn<double>("target");
        QTest::addColumn<QList<uint>>("setter");  // prop, phase1, phase2, sjw, brp
        QTest::addColumn<double>("achieved");
        // 170 MHz / 1 Mbit/s is 170 quanta at brp 1. The sample comes after 1 + 147 + 1 = 149 of
        // them, which is 87.647 %.
        QTest::newRow("170 MHz nominal 1M") << 170000000u << NOMINAL << 1000000u << 87.65
                                            << QList<uint>{147, 1, 21, 21, 1} << 149 * 100.0 / 170;
        QTest::newRow("170 MHz data 5M") << 170000000u << DATA << 5000000u << 88.24
                                         << QList<uint>{28, 1, 4, 4, 1} << 30 * 100.0 / 34;
        // The data limits allow at most 1 + 32 + 16 = 49 quanta, so the 170 clocks of a bit need
        // brp 5 and give 34.
        QTest::newRow("170 MHz data 1M") << 170000000u << DATA << 1000000u << 88.24
                                         << QList<uint>{28, 1, 4, 4, 5} << 30 * 100.0 / 34;
        // 70/80, 35/40 and 14/16 all give 87.5 %; the finest division, 80 quanta at brp 1, must
        // win.
        QTest::newRow("80 MHz nominal 1M, tie to N 80")
            << 80000000u << NOMINAL << 1000000u << 87.65 << QList<uint>{68, 1, 10, 10, 1} << 87.5;
        QTest::newRow("80 MHz data 5M, tie to N 16")
            << 80000000u << DATA << 5000000u << 88.24 << QList<uint>{12, 1, 2, 2, 1} << 87.5;
        // brp 2 would give 40 quanta, but 87.5 % then needs a first segment of 34, above the limit
        // of 32.
        QTest::newRow("80 MHz data 1M, N 16 at brp 5")
            << 80000000u << DATA << 1000000u << 88.24 << QList<uint>{12, 1, 2, 2, 5} << 87.5;
    }
    void search() {
        QFETCH(uint, clock);
        QFETCH(BitTimingLimits, limits);
        QFETCH(uint, bitrate);
        QFETCH(double, target);
        QFETCH(QList<uint>, setter);
        QFETCH(double, achieved);
        const auto t = search_bit_timing(clock, bitrate, target, limits);
        QVERIFY(t);
        QCOMPARE((QList<uint>{t->prop_seg, t->phase_seg1, t->phase_seg2, t->sjw, t->brp}), setter);
        QCOMPARE(t->sample_point, achieved);
    }

    void sjw_is_capped_by_its_limit() {
        BitTimingLimits limits = NOMINAL;
        limits.sjw_max = 4;
        const auto t = search_bit_timing(170000000, 1000000, CAN_NOMINAL_SAMPLE_POINT, limits);
        QVERIFY(t);
        // The cap lowers sjw alone; the second segment keeps its 21 quanta.
        QCOMPARE(t->phase_seg2, 21u);
        QCOMPARE(t->sjw, 4u);
    }

    void no_candidate() {
        // 5 Mbit/s cannot be made from 12 MHz with at least 3 quanta per bit.
        QVERIFY(!search_bit_timing(12000000, 5000000, CAN_DATA_SAMPLE_POINT_5M, DATA));
        QCOMPARE(QString::fromStdString(bit_timing_refusal("数据", 5000000)),
                 QString("CANable2无法配置数据相位 5Mbit/s。"));
        QCOMPARE(QString::fromStdString(bit_timing_refusal("仲裁", 500000)),
                 QString("CANable2无法配置仲裁相位 0.5Mbit/s。"));
        QCOMPARE(QString::fromStdString(bit_timing_refusal("仲裁", 1000000)),
                 QString("CANable2无法配置仲裁相位 1Mbit/s。"));
    }
};

QTEST_APPLESS_MAIN(TestBitTiming)
#include "test_bit_timing.moc"
