// Shortest round-trip reals as written into journal lines and CSV files.
#include <QtTest>
#include <cmath>
#include <limits>

#include "common/real_text.h"

// Pins the exact text that shortest_real_text gives for chosen doubles, then reads its text back
// with strtod and compares the numbers. The rows lie on both sides of the change between plain and
// scientific notation and take in signed zeros, infinities and NaN.
class TestRealText : public QObject {
    Q_OBJECT
  private slots:
    void forms_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        // Whole numbers in plain notation keep a .0, so the text still shows a real and not an
        // integer.
        QTest::newRow("zero") << 0.0 << "0.0";
        QTest::newRow("negative zero") << -0.0 << "-0.0";
        QTest::newRow("one and a half") << 1.5 << "1.5";
        QTest::newRow("ten") << 10.0 << "10.0";
        QTest::newRow("one hundred fifty") << 150.0 << "150.0";
        QTest::newRow("large whole") << 123456789.0 << "123456789.0";
        QTest::newRow("last plain whole") << 1e15 << "1000000000000000.0";
        // The exponent has a sign and at least two digits, as 1e-05 further down shows; a whole
        // mantissa gets no .0 here.
        QTest::newRow("first scientific large") << 1e16 << "1e+16";
        QTest::newRow("scientific with digits") << 1.5e300 << "1.5e+300";
        QTest::newRow("one tenth") << 0.1 << "0.1";
        QTest::newRow("6.8") << 6.8 << "6.8";
        QTest::newRow("negative") << -2.5 << "-2.5";
        QTest::newRow("negative above ten") << -12.75 << "-12.75";
        // The float nearest 0.1 is another number than the double 0.1, and 17 digits are needed to
        // tell it from its neighbours.
        QTest::newRow("float widened") << double(0.1f) << "0.10000000149011612";
        QTest::newRow("many decimals") << 3.141592653589793 << "3.141592653589793";
        QTest::newRow("mixed") << 123456.789 << "123456.789";
        QTest::newRow("last plain small") << 0.0001 << "0.0001";
        QTest::newRow("first scientific small") << 1e-05 << "1e-05";
        QTest::newRow("small with digits") << -1.2345678901234566e-07 << "-1.2345678901234566e-07";
        // One digit is enough, because the neighbouring doubles are 0 and about 1e-323.
        QTest::newRow("smallest subnormal") << 5e-324 << "5e-324";
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << "inf";
        QTest::newRow("negative infinity") << -std::numeric_limits<double>::infinity() << "-inf";
        // Comparing text lets NaN be checked like the rest, although as a number it is unequal to
        // itself.
        QTest::newRow("not a number") << std::nan("") << "nan";
    }
    void forms() {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(shortest_real_text(value)), text);
    }

    // Whatever the value, the text reads back as the same double.
    void round_trip() {
        // Thirds need many digits, max and min are the ends of the normal range, and
        // 9.999999999999999e15 lies so close to 1e16 that a lost digit would round it up.
        const double values[] = {1.0 / 3,
                                 2.0 / 3 * 1e10,
                                 9.999999999999999e15,
                                 1e-4 * 3,
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::min(),
                                 -7.0e-10};
        for (double v : values) {
            const std::string text = shortest_real_text(v);
            QCOMPARE(std::strtod(text.c_str(), nullptr), v);
        }
    }
};

QTEST_APPLESS_MAIN(TestRealText)
#include "test_real_text.moc"
