// Hex words and byte strings as the monitor, the logs and the serial adapter write them.
#include <QtTest>
#include <vector>

#include "common/hex_text.h"

// Compares hex_word, append_hex_word and hex_bytes with fixed texts in upper and lower case. Each
// row of the word table goes through both word functions, which must agree. The byte table also
// varies the separator, down to an empty one that joins the digits.
class TestHexText : public QObject {
    Q_OBJECT
  private slots:
    void words_data() {
        QTest::addColumn<quint64>("value");
        QTest::addColumn<int>("digits");
        QTest::addColumn<bool>("lower");
        QTest::addColumn<QString>("text");
        // The digit count is an exact width: 0x1A0 has three digits and gets a leading zero.
        QTest::newRow("padded") << quint64(0x1A0) << 4 << false << "01A0";
        QTest::newRow("exact") << quint64(0xBEEF) << 4 << false << "BEEF";
        // Of the five digits of 0x12345 the top one is dropped to fit four.
        QTest::newRow("cut to the low digits") << quint64(0x12345) << 4 << false << "2345";
        QTest::newRow("identifier") << quint64(0x1F2A0B01) << 8 << false << "1F2A0B01";
        QTest::newRow("one digit") << quint64(0xD) << 1 << false << "D";
        QTest::newRow("zero") << quint64(0) << 2 << false << "00";
        QTest::newRow("lower case") << quint64(0xAB) << 2 << true << "ab";
        // Sixteen digits of four bits each take in all 64 bits.
        QTest::newRow("full width")
            << quint64(0xFEDCBA9876543210) << 16 << false << "FEDCBA9876543210";
    }
    void words() {
        QFETCH(quint64, value);
        QFETCH(int, digits);
        QFETCH(bool, lower);
        QFETCH(QString, text);
        const HexCase letters = lower ? HexCase::Lower : HexCase::Upper;
        QCOMPARE(QString::fromStdString(hex_word(value, digits, letters)), text);
        // The string starts with a letter to show that appending keeps what is already there.
        std::string appended = "x";
        append_hex_word(appended, value, digits, letters);
        QCOMPARE(QString::fromStdString(appended), "x" + text);
    }

    void bytes_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("separator");
        QTest::addColumn<bool>("lower");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray() << " " << false << "";
        QTest::newRow("one") << QByteArray("\x0a", 1) << " " << false << "0A";
        // The length is given because the first byte is zero, where an array made from a plain C
        // string would end. The separator stands between bytes, not after the last.
        QTest::newRow("spaced") << QByteArray("\x00\x7f\xff", 3) << " " << false << "00 7F FF";
        QTest::newRow("joined") << QByteArray("\x12\xab", 2) << "" << false << "12AB";
        QTest::newRow("joined lower") << QByteArray("\x12\xab", 2) << "" << true << "12ab";
        QTest::newRow("other separator") << QByteArray("\x01\x02", 2) << ":" << false << "01:02";
    }
    void bytes() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, separator);
        QFETCH(bool, lower);
        QFETCH(QString, text);
        // Converting to uint8_t keeps a byte such as 0xFF at 255 even where char is signed.
        const std::vector<uint8_t> data(bytes.begin(), bytes.end());
        QCOMPARE(QString::fromStdString(hex_bytes(data, separator.toStdString(),
                                                  lower ? HexCase::Lower : HexCase::Upper)),
                 text);
    }
};

QTEST_APPLESS_MAIN(TestHexText)
#include "test_hex_text.moc"
