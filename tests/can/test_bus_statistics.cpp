// Frame bits and bus rates of the monitor's statistics line.
#include <QtTest>

#include "can/bus_statistics.h"

class TestBusStatistics : public QObject {
    Q_OBJECT
  private slots:
    void frame_bits_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("extended");
        QTest::addColumn<bool>("fd");
        QTest::addColumn<bool>("brs");
        QTest::addColumn<int>("nominal");
        QTest::addColumn<int>("data");
        // Classic frames: the textbook 111 and 131 bits for 8 bytes, intermission included.
        QTest::newRow("classic base 8") << 8 << false << false << false << 111 << 0;
        QTest::newRow("classic extended 8") << 8 << true << false << false << 131 << 0;
        QTest::newRow("classic base empty") << 0 << false << false << false << 47 << 0;
        // CAN-FD: 17-bit CRC up to 16 bytes, 21 above; payloads pad to the next DLC length.
        QTest::newRow("fd extended 1, no switch") << 1 << true << true << false << 83 << 0;
        QTest::newRow("fd extended 64, switch") << 64 << true << true << true << 48 << 543;
        QTest::newRow("fd extended 22 pads to 24") << 22 << true << true << true << 48 << 223;
        QTest::newRow("fd extended 16") << 16 << true << true << true << 48 << 155;
        QTest::newRow("fd base empty, switch") << 0 << false << true << true << 29 << 27;
    }
    void frame_bits() {
        QFETCH(int, length);
        QFETCH(bool, extended);
        QFETCH(bool, fd);
        QFETCH(bool, brs);
        QFETCH(int, nominal);
        QFETCH(int, data);
        const FrameBits bits = ::frame_bits(size_t(length), extended, fd, brs);
        QCOMPARE(bits.nominal, nominal);
        QCOMPARE(bits.data, data);
    }

    void rates() {
        const BusCounts before{10, 20, 1, 1000, 0};
        const BusCounts after{30, 25, 3, 501000, 2000000};
        const BusRates r = bus_rates(before, after, 2.0, 1000000, 5000000);
        QCOMPARE(r.rx_per_second, 10.0);
        QCOMPARE(r.tx_per_second, 2.5);
        // 0.5 s at the nominal rate and 0.4 s at the data rate in 2 s.
        QCOMPARE(r.load_percent, 45.0);
        QCOMPARE(bus_rates(before, after, 0.0, 1000000, 5000000).load_percent, 0.0);
    }
};

QTEST_APPLESS_MAIN(TestBusStatistics)
#include "test_bus_statistics.moc"
