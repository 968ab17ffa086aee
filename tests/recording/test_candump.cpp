// candump log lines from frames, the recording's local time stamps read back, and frame CSV
// recordings converted into candump logs.
#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <ctime>
#include <optional>

#include "common/clock.h"
#include "common/csv.h"
#include "common/errors.h"
#include "common/file_size_limit.h"
#include "recording/candump.h"

namespace {

// Eight hours east of UTC, with no daylight saving time: a stamp read as UTC is caught.
constexpr const char* TEST_ZONE = "CST-8";

// A file that cannot be opened gives the same empty result as an empty file, so a test that
// expects no content has to check separately that the file exists.
QByteArray read_all(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// The file is opened without text mode, so the \r\n row ends and the UTF-8 mark reach the disk
// unchanged. A failed check leaves this helper but not the calling test.
void write_file(const QString& path, const std::string& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content.data(), qint64(content.size())), qint64(content.size()));
}

// A recording starts with the UTF-8 mark, followed by this row. The converter insists on a known
// header, so tests with altered columns must not build on this helper.
std::string recording_header() {
    std::string csv(UTF8_BOM);
    append_csv_row(csv, {"时间", "方向", "CAN ID", "DLC", "HEX 数据", "协议解析与含义"});
    return csv;
}

// QByteArray::fromHex skips characters that are not hex digits, so a typing error in a literal
// shortens the data instead of failing. Empty text gives an empty vector, used for frames without
// data.
std::vector<uint8_t> bytes_of(const QByteArray& hex) {
    const QByteArray raw = QByteArray::fromHex(hex);
    return {raw.begin(), raw.end()};
}

// Converts and returns the FileError's text; empty when nothing was thrown.
QString conversion_error(const QString& csv, const QString& log) {
    // Other exception types pass through and fail the running test, so a conversion that throws
    // something else is not mistaken for a reported file error.
    try {
        convert_frame_csv_to_candump(csv, log);
    } catch (const FileError& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

}  // namespace

// Lets a CandumpFrame be stored in a test data column and fetched again. The macro specialises a
// template of the global namespace, so it has to stand outside the anonymous one.
Q_DECLARE_METATYPE(CandumpFrame)

class TestCandump : public QObject {
    Q_OBJECT
  private slots:
    // Runs once before the other slots, so the zone is set before any stamp is converted. If it
    // fails, Qt Test skips the remaining tests instead of reporting many wrong times.
    void initTestCase() {
        qputenv("TZ", TEST_ZONE);
        // Makes the C library take up the changed variable.
        tzset();
        // Confirms that Qt sees the same zone. In the POSIX form the sign is inverted: CST-8 lies
        // eight hours ahead of UTC.
        QCOMPARE(QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30)).offsetFromUtc(), 8 * 3600);
    }

    void lines_data() {
        QTest::addColumn<CandumpFrame>("frame");
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("line");
        // The ESI flag comes last with a default, because few rows set it.
        auto frame = [](double seconds, uint32_t id, bool extended, bool fd, bool brs,
                        const QByteArray& hex, bool esi = false) {
            return CandumpFrame{seconds, id, extended, fd, brs, bytes_of(hex), esi};
        };
        const QByteArray bytes22 = "000102030405060708090a0b0c0d0e0f10111213fe15";
        const QByteArray bytes64 = QByteArray("0123456789abcdef").repeated(8);
        // FD lines have two # signs and one flags digit before the data; classic lines have a
        // single # and no digit. Extended identifiers are written with eight digits. With no data,
        // the line ends at the flags digit.
        QTest::newRow("FD, no data, no BRS")
            << frame(1700000000.123456, 0x00022001, true, true, false, "") << "can0"
            << "(1700000000.123456) can0 00022001##0";
        // Data is padded with zeros to the length the frame has on the bus.
        QTest::newRow("FD, 22 bytes, BRS")
            << frame(1700000000.5, 0x0001A001, true, true, true, bytes22) << "can0"
            << "(1700000000.500000) can0 "
               "0001A001##1000102030405060708090A0B0C0D0E0F10111213FE150000";
        QTest::newRow("FD, 22 bytes, no BRS")
            << frame(1700000000.5, 0x0001A001, true, true, false, bytes22) << "can0"
            << "(1700000000.500000) can0 "
               "0001A001##0000102030405060708090A0B0C0D0E0F10111213FE150000";
        // CAN FD has no frame of 9 bytes; the next length is 12, so three zero bytes are added.
        QTest::newRow("FD, 9 bytes padded to 12")
            << frame(1700000000.5, 0x0001A001, true, true, false, "010203040506070809") << "can0"
            << "(1700000000.500000) can0 0001A001##0010203040506070809000000";
        // 126 hex digits are 63 bytes. The last step, from 48 to 64 bytes, is the widest gap
        // between FD lengths.
        QTest::newRow("FD, 63 bytes padded to 64")
            << frame(1700000000.5, 0x0001A001, true, true, false, bytes64.left(126)) << "can0"
            << "(1700000000.500000) can0 0001A001##0" +
                   QString("0123456789ABCDEF").repeated(8).left(126) + "00";
        // 12 is itself an FD length, so nothing may be added.
        QTest::newRow("FD, 12 bytes as they are")
            << frame(1700000000.5, 0x0001A001, true, true, false, "0102030405060708090a0b0c")
            << "can0"
            << "(1700000000.500000) can0 0001A001##00102030405060708090A0B0C";
        // In the flags digit BRS counts 1 and ESI counts 2, so ESI alone gives 2 and both together
        // give 3.
        QTest::newRow("FD, ESI") << frame(1700000000.5, 0x0001A001, true, true, false, "aa", true)
                                 << "can0"
                                 << "(1700000000.500000) can0 0001A001##2AA";
        QTest::newRow("FD, BRS and ESI")
            << frame(1700000000.5, 0x123, false, true, true, "", true) << "can0"
            << "(1700000000.500000) can0 123##3";
        // A classic line has no flags digit, so both flags set here are dropped.
        QTest::newRow("classic, ESI ignored")
            << frame(1700000000.5, 0x123, false, false, true, "aa", true) << "can0"
            << "(1700000000.500000) can0 123#AA";
        QTest::newRow("beyond 9e9 seconds")
            << frame(9000000000.25, 0x123, false, false, false, "") << "can0"
            << "(9000000000.250000) can0 123#";
        QTest::newRow("FD, 64 bytes, BRS, standard ID")
            << frame(1700000001.000001, 0x123, false, true, true, bytes64) << "can0"
            << "(1700000001.000001) can0 123##1" + QString("0123456789ABCDEF").repeated(8);
        QTest::newRow("classic, extended ID")
            << frame(1700000000.25, 0x1FFFFFFF, true, false, false, "deadbeef01020304") << "can0"
            << "(1700000000.250000) can0 1FFFFFFF#DEADBEEF01020304";
        QTest::newRow("classic, standard ID, no data, BRS ignored")
            << frame(1700000000.25, 0x7FF, false, false, true, "") << "can0"
            << "(1700000000.250000) can0 7FF#";
        // Standard identifiers have three digits with leading zeros. The number of digits is what
        // tells a reader 005 from the extended 00000005.
        QTest::newRow("standard ID with three digits")
            << frame(1700000000.25, 0x05, false, true, false, "aa") << "can0"
            << "(1700000000.250000) can0 005##0AA";
        // At this size neighbouring doubles lie about 0.24 microseconds apart, so the seconds
        // value still resolves single microseconds.
        QTest::newRow("microseconds")
            << frame(1709605230.000001, 0x00012001, true, true, false, "00") << "can0"
            << "(1709605230.000001) can0 00012001##000";
        // The fraction rounds to 1000000 microseconds and must carry into the seconds. Formatting
        // the two parts independently would print a seven-digit fraction.
        QTest::newRow("rounded up into the next second")
            << frame(1700000000.9999996, 0x00012001, true, true, false, "") << "can0"
            << "(1700000001.000000) can0 00012001##0";
        QTest::newRow("seconds padded to ten digits, other interface")
            << frame(5.25, 0x00012001, true, true, false, "") << "vcan1"
            << "(0000000005.250000) vcan1 00012001##0";
    }
    void lines() {
        QFETCH(CandumpFrame, frame);
        QFETCH(QString, interface);
        QFETCH(QString, line);
        QCOMPARE(QString::fromStdString(candump_line(frame, interface.toStdString())), line);
    }

    // python-can, a reader nobody here wrote, takes our lines as the frames they describe: the
    // flags digit's BRS and ESI, the padded FD length, a classic frame and a standard ID.
    void python_can_reads_our_lines() {
        // The directory and its contents are deleted when this object goes out of scope, also when
        // a check leaves the slot early.
        QTemporaryDir dir;
        const QString log = dir.filePath("frames.log");
        std::string text;
        auto add = [&](CandumpFrame frame) { text += candump_line(frame) + "\n"; };
        add({1700000000.25, 0x00022001, true, true, true, bytes_of("0102"), true});
        add({1700000000.5, 0x00022001, true, true, false, std::vector<uint8_t>(22, 0xAB), true});
        add({1700000001.0, 0x123, false, false, false, bytes_of("DEADBEEF"), false});
        write_file(log, text);
        QProcess python;
        // The log's path is passed as an argument, where the script finds it as sys.argv[1], and
        // is not pasted into the script text, so characters in it need no quoting.
        python.start("/usr/bin/python3",
                     {"-c",
                      "import sys, can\n"
                      "for m in can.CanutilsLogReader(sys.argv[1]):\n"
                      "    print('%.2f %X %d %d %d %d %d %s' % (m.timestamp, m.arbitration_id,\n"
                      "          m.is_extended_id, m.is_fd, m.bitrate_switch,\n"
                      "          m.error_state_indicator, m.dlc, m.data.hex().upper()))\n",
                      log});
        // waitForFinished also returns false when the interpreter could not be started, so that
        // case ends here as well, as does a run of more than 30 seconds.
        QVERIFY2(python.waitForFinished(30000) && python.exitCode() == 0,
                 qPrintable("python3-can (scripts/install-deps.sh installs it) could not read "
                            "the log: " +
                            QString::fromUtf8(python.readAllStandardError())));
        const QStringList lines =
            QString::fromUtf8(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        // The columns are time, identifier in hex, then extended, FD, BRS and ESI as 0 or 1, the
        // length and the data. The second frame was given 22 bytes and reads back as 24, with two
        // zero bytes at the end.
        QCOMPARE(lines, (QStringList{
                            "1700000000.25 22001 1 1 1 1 2 0102",
                            "1700000000.50 22001 1 1 0 1 24 " + QString("AB").repeated(22) + "0000",
                            "1700000001.00 123 0 0 0 0 4 DEADBEEF"}));
    }

    void default_interface_is_can0() {
        CandumpFrame frame;
        frame.seconds = 1700000000.0;
        frame.id = 0x00022001;
        QCOMPARE(QString::fromStdString(candump_line(frame)),
                 QString("(1700000000.000000) can0 00022001##0"));
    }

    void local_stamps_read_back() {
        // 2024-03-05 10:20:30.456 at UTC+8 is 02:20:30.456 UTC.
        QCOMPARE(local_stamp_seconds("2024-03-05 10:20:30.456"), std::optional(1709605230.456));
        // The moments include the last millisecond of a year in UTC, which is already the next
        // year locally, a leap day in 2000 and a date in 2100.
        for (const qint64 ms : {qint64(1709605230456), qint64(1700000000000), qint64(1735689599999),
                                qint64(951782400001), qint64(4102444800123)}) {
            // As the recording writes it, and as Qt writes the same local time.
            const std::string written =
                local_stamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)))
                    .date_time;
            // QDateTime does the conversion independently, so an error shared by local_stamp and
            // local_stamp_seconds would still show.
            QCOMPARE(QString::fromStdString(written),
                     QDateTime::fromMSecsSinceEpoch(ms).toString("yyyy-MM-dd HH:mm:ss.zzz"));
            // An exact comparison: the parser has to arrive at the same double as milliseconds
            // divided by 1000, with no error from adding up parts.
            QCOMPARE(local_stamp_seconds(written), std::optional(double(ms) / 1000.0));
        }
    }

    void stamps_not_in_the_recording_form_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("no milliseconds") << "2024-03-05 10:20:30";
        QTest::newRow("microseconds") << "2024-03-05 10:20:30.456789";
        QTest::newRow("single-digit month") << "2024-3-05 10:20:30.456";
        QTest::newRow("T separator") << "2024-03-05T10:20:30.456";
        QTest::newRow("leading space") << " 2024-03-05 10:20:30.456";
        QTest::newRow("comma before milliseconds") << "2024-03-05 10:20:30,456";
        QTest::newRow("month 13") << "2024-13-05 10:20:30.456";
        // Range checks on day 1 to 31 would let this through, and mktime would quietly turn it
        // into 1 March.
        QTest::newRow("30 February") << "2024-02-30 10:20:30.456";
        QTest::newRow("hour 24") << "2024-03-05 24:00:00.000";
        QTest::newRow("minute 60") << "2024-03-05 10:60:30.456";
        QTest::newRow("letters") << "2024-03-05 1O:20:30.456";
        // Has the right length and would pass a number parser that accepts a sign.
        QTest::newRow("sign") << "+024-03-05 10:20:30.456";
    }
    void stamps_not_in_the_recording_form() {
        QFETCH(QString, text);
        QVERIFY(!local_stamp_seconds(text.toStdString()));
    }

    // The BRS flag has no column of its own; it is found in the meaning text. The rows cover
    // BRS:1, BRS:0 and text without the mark, which counts as 0.
    void recording_converted() {
        QTemporaryDir dir;
        std::string csv = recording_header();
        append_csv_row(csv, {"2024-03-05 10:20:30.456", "TX", "0x00012001", "1", "00",
                             "读取状态请求 (Node:1, Payload:0B, BRS:1)"});
        // The recording has no column for the identifier's width or the frame type, so a row
        // becomes an extended FD frame: 0x00000123 is written as 00000123## and not as 123#.
        append_csv_row(csv, {"2024-03-05 10:20:30.457", "RX", "0x00000123", "2", "DE AD",
                             "非 Commander 报文"});
        // The quotes and the comma make this field a quoted one. It must still be read as a single
        // sixth field, and the empty data field before it must not be lost.
        append_csv_row(csv, {"2024-03-05 10:20:30.999", "RX", "0x0002A001", "0", "",
                             "a \"quoted\", BRS:0 meaning"});
        const QString hex64 = QString("F0 E1 D2 C3 B4 A5 96 87 ").repeated(8).trimmed();
        // The length column says 64 while the text says 63B. The column decides, and the output
        // has all 64 bytes. The lower-case identifier comes out in upper case.
        append_csv_row(csv, {"2024-03-05 10:20:31.000", "RX", "0x0002a001", "64",
                             hex64.toStdString(), "读取状态响应 (Node:1, Payload:63B, BRS:1)"});
        // This row is earlier than those before it. The conversion keeps the file's order and does
        // not sort by time.
        append_csv_row(csv, {"2023-12-31 23:59:59.001", "TX", "0x1FFFFFFF", "3", "0a 0B cc",
                             "写入参数请求 (Node:1, Payload:3B, BRS:0)"});
        write_file(dir.filePath("frames.csv"), csv);

        const QString log = dir.filePath("frames.log");
        // The return value counts frames, so the header is not included.
        QCOMPARE(convert_frame_csv_to_candump(dir.filePath("frames.csv"), log), 5);
        const QByteArray expected =
            "(1709605230.456000) can0 00012001##100\n"
            "(1709605230.457000) can0 00000123##0DEAD\n"
            "(1709605230.999000) can0 0002A001##0\n"
            "(1709605231.000000) can0 0002A001##1" +
            QByteArray("F0E1D2C3B4A59687").repeated(8) +
            "\n"
            "(1704038399.001000) can0 1FFFFFFF##00A0BCC\n";
        QCOMPARE(read_all(log), expected);
    }

    void recording_without_frames_or_mark() {
        QTemporaryDir dir;
        std::string csv = recording_header();
        write_file(dir.filePath("empty.csv"), csv);
        QCOMPARE(convert_frame_csv_to_candump(dir.filePath("empty.csv"), dir.filePath("a.log")), 0);
        // The existence check is needed because read_all and a size of 0 would not tell an empty
        // log from a missing one. A recording without frames is valid and produces an empty log.
        QVERIFY(QFileInfo::exists(dir.filePath("a.log")));
        QCOMPARE(QFileInfo(dir.filePath("a.log")).size(), 0);

        // A recording saved again without the mark and with LF row ends reads the same.
        csv = csv.substr(UTF8_BOM.size());
        append_csv_row(csv, {"2024-03-05 10:20:30.456", "RX", "0x00012001", "1", "7F", "x"});
        csv.erase(std::remove(csv.begin(), csv.end(), '\r'), csv.end());
        // The rows already end in a line feed, so the extra one leaves an empty last line, which
        // must not be taken for a broken row.
        write_file(dir.filePath("lf.csv"), csv + "\n");
        QCOMPARE(convert_frame_csv_to_candump(dir.filePath("lf.csv"), dir.filePath("b.log")), 1);
        QCOMPARE(read_all(dir.filePath("b.log")),
                 QByteArray("(1709605230.456000) can0 00012001##07F\n"));
    }

    void malformed_rows_data() {
        QTest::addColumn<QByteArray>("row");
        QTest::newRow("five fields") << QByteArray("2024-03-05 10:20:30.456,RX,0x00012001,1,00");
        QTest::newRow("seven fields")
            << QByteArray("2024-03-05 10:20:30.456,RX,0x00012001,1,00,x,y");
        // The open quote could draw the following good row into this field. The error must still
        // name the line where the row began.
        QTest::newRow("quote left open")
            << QByteArray("2024-03-05 10:20:30.456,RX,0x00012001,1,00,\"x");
        QTest::newRow("time without milliseconds")
            << QByteArray("2024-03-05 10:20:30,RX,0x00012001,1,00,x");
        QTest::newRow("direction") << QByteArray("2024-03-05 10:20:30.456,rx,0x00012001,1,00,x");
        QTest::newRow("identifier without 0x")
            << QByteArray("2024-03-05 10:20:30.456,RX,00012001,1,00,x");
        QTest::newRow("identifier with seven digits")
            << QByteArray("2024-03-05 10:20:30.456,RX,0x0012001,1,00,x");
        // 0x20000000 is 2^29, the first value that needs a thirtieth bit.
        QTest::newRow("identifier beyond 29 bits")
            << QByteArray("2024-03-05 10:20:30.456,RX,0x20000000,1,00,x");
        QTest::newRow("identifier not hex")
            << QByteArray("2024-03-05 10:20:30.456,RX,0x0001200G,1,00,x");
        QTest::newRow("length not a number")
            << QByteArray("2024-03-05 10:20:30.456,RX,0x00012001,one,00,x");
        QTest::newRow("length over 64") << QByteArray(
            "2024-03-05 10:20:30.456,RX,0x00012001,65,"
            "00,x");
        QTest::newRow("fewer bytes than the length")
            << QByteArray("2024-03-05 10:20:30.456,RX,0x00012001,2,00,x");
        QTest::newRow("more bytes than the length")
            << QByteArray("2024-03-05 10:20:30.456,RX,0x00012001,1,00 01,x");
        // "0001 " has as many characters as "00 01", so checking the text's length would accept
        // it; the position of the space has to be checked.
        QTest::newRow("bytes without spaces")
            << QByteArray("2024-03-05 10:20:30.456,RX,0x00012001,2,0001 ,x");
        QTest::newRow("byte not hex")
            << QByteArray("2024-03-05 10:20:30.456,RX,0x00012001,2,00 0Z,x");
        QTest::newRow("data where the length is 0")
            << QByteArray("2024-03-05 10:20:30.456,RX,0x00012001,0,00,x");
        // Outside the recorded times, which end at 10^10 s (2286-11-21 01:46:40 at UTC+8).
        QTest::newRow("dated 9999-12-31")
            << QByteArray("9999-12-31 23:59:59.999,RX,0x00012001,1,00,x");
        QTest::newRow("at 10^10 s") << QByteArray("2286-11-21 01:46:40.000,RX,0x00012001,1,00,x");
        // One millisecond before 08:00 local time, which is the epoch at UTC+8, so the seconds
        // would be negative.
        QTest::newRow("before the epoch")
            << QByteArray("1970-01-01 07:59:59.999,RX,0x00012001,1,00,x");
        // Just over the 64 KiB limit that long_lines tests to the byte.
        QTest::newRow("a line longer than any row")
            << "2024-03-05 10:20:30.456,RX,0x00012001,1,00," + QByteArray(70'000, 'x');
    }
    void malformed_rows() {
        QFETCH(QByteArray, row);
        QTemporaryDir dir;
        std::string csv = recording_header();
        append_csv_row(csv, {"2024-03-05 10:20:30.456", "RX", "0x00012001", "1", "00", "x"});
        // Appended as raw text, because append_csv_row takes separate fields and would not
        // reproduce faults such as an open quote or a missing field.
        csv += row.toStdString() + "\r\n";
        // A good row follows the broken one, so the conversion cannot pass by stopping quietly at
        // the fault.
        append_csv_row(csv, {"2024-03-05 10:20:30.456", "RX", "0x00012001", "1", "00", "x"});
        const QString path = dir.filePath("bad.csv"), log = dir.filePath("bad.log");
        write_file(path, csv);
        const QString error = conversion_error(path, log);
        QVERIFY2(error.contains(path) && error.contains("第 3 行"), qPrintable(error));
        QVERIFY(!QFileInfo::exists(log));  // nothing is written from a broken recording
    }

    // A time of the recorded range shows as its local date in the frame CSV, and comes back from
    // it through either conversion (to the millisecond the CSV keeps).
    void recorded_times_data() {
        QTest::addColumn<QByteArray>("stamp");
        QTest::addColumn<QString>("local");  // at UTC+8
        QTest::newRow("2024") << QByteArray("1709605230.456000") << "2024-03-05 10:20:30.456";
        QTest::newRow("the epoch") << QByteArray("0000000000.000000") << "1970-01-01 08:00:00.000";
        QTest::newRow("9e9 s") << QByteArray("9000000000.000000") << "2255-03-15 00:00:00.000";
        // One millisecond later is 10^10 s, which no longer fits the ten digits of the log's
        // seconds and is refused as a malformed row.
        QTest::newRow("the last recorded millisecond")
            << QByteArray("9999999999.999000") << "2286-11-21 01:46:39.999";
    }
    void recorded_times() {
        QFETCH(QByteArray, stamp);
        QFETCH(QString, local);
        QCOMPARE(QString::fromStdString(local_stamp_at(stamp.toDouble()).date_time), local);
        // Position 11 is where the time starts after the date and the space.
        QCOMPARE(QString::fromStdString(local_stamp_at(stamp.toDouble()).time_of_day),
                 local.mid(11));

        QTemporaryDir dir;
        // The flags digit 1 sets BRS, and 1F is the single data byte. The time has zeros below the
        // millisecond, because the CSV would lose them.
        const QByteArray line = "(" + stamp + ") can0 00022001##11F\n";
        write_file(dir.filePath("in.log"), line.toStdString());
        const RecordingConversion to_csv =
            convert_recording(dir.filePath("in.log"), dir.filePath("out.csv"));
        QCOMPARE(to_csv.frames, uint64_t(1));
        const QByteArray csv = read_all(dir.filePath("out.csv"));
        // The leading \r\n ties the stamp to the start of a row. A log line does not give a
        // direction, and the row is written as RX.
        QVERIFY2(csv.contains("\r\n" + local.toUtf8() + ",RX,0x00022001,1,1F,"), csv.constData());

        // For the line to come back identical, BRS has to survive in the meaning text, the one
        // place in the CSV that carries it.
        QCOMPARE(convert_frame_csv_to_candump(dir.filePath("out.csv"), dir.filePath("a.log")), 1);
        QCOMPARE(read_all(dir.filePath("a.log")), line);
        const RecordingConversion back =
            convert_recording(dir.filePath("out.csv"), dir.filePath("b.log"));
        QCOMPARE(back.frames, uint64_t(1));
        QCOMPARE(read_all(dir.filePath("b.log")), line);
    }

    // A candump log converted into a candump log keeps each frame as it was, flags included;
    // a line the replay cannot read is skipped and counted.
    void candump_log_converted_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("written");  // empty: skipped
        const QByteArray t = "(1700000000.250000) can0 ";
        QTest::newRow("ESI") << t + "00022001##2AA" << t + "00022001##2AA";
        QTest::newRow("BRS and ESI") << t + "123##3" << t + "123##3";
        QTest::newRow("BRS") << t + "00022001##11122" << t + "00022001##11122";
        QTest::newRow("classic") << t + "123#1122" << t + "123#1122";
        QTest::newRow("FD with 12 bytes")
            << t + "123##0000102030405060708090A0B" << t + "123##0000102030405060708090A0B";
        // 9 is not a CAN FD length. candump_line would pad such a frame, but a log line that
        // already has this length is skipped, not repaired.
        QTest::newRow("FD with 9 bytes") << t + "123##0000102030405060708" << QByteArray();
        QTest::newRow("FD with 22 bytes")
            << t + "123##0000102030405060708090A0B0C0D0E0F10111213FE15" << QByteArray();
        QTest::newRow("9e9 s") << QByteArray("(9000000000.250000) can0 123#11")
                               << QByteArray("(9000000000.250000) can0 123#11");
    }
    void candump_log_converted() {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, written);
        QTemporaryDir dir;
        // A good line comes first, so a skipped line can be told from a conversion that gave up:
        // the frame count is then 1 and not 0.
        const QByteArray before = "(1700000000.000000) can0 00022001##0\n";
        write_file(dir.filePath("in.log"), (before + line + "\n").toStdString());
        const RecordingConversion done =
            convert_recording(dir.filePath("in.log"), dir.filePath("out.log"));
        QCOMPARE(done.frames, uint64_t(written.isEmpty() ? 1 : 2));
        QCOMPARE(done.skipped, uint64_t(written.isEmpty() ? 1 : 0));
        QCOMPARE(read_all(dir.filePath("out.log")),
                 before + (written.isEmpty() ? QByteArray() : written + "\n"));
    }

    // A line of more than 64 KiB before its line end is no frame row for either conversion:
    // the frame CSV conversion refuses the recording, the replay's conversion skips the line
    // and counts it. One byte less is a row for both. The long row has a long meaning text and
    // starts at `offset`, so that it lies across the replay's read blocks in different ways.
    void long_lines_data() {
        QTest::addColumn<int>("length");  // bytes before the '\n', its '\r' included
        QTest::addColumn<int>("offset");  // about where the long line starts
        QTest::addColumn<bool>("row");
        // Offset 100 is below what the header and first row take up, so no filler row is added
        // there. The other two put the long line further into the file, across or right at a
        // multiple of 64 KiB.
        for (const int offset : {100, 40000, 65536}) {
            const QByteArray at = QByteArray::number(offset);
            QTest::newRow("64 KiB at " + at) << 65536 << offset << true;
            QTest::newRow("64 KiB and one byte at " + at) << 65537 << offset << false;
        }
        QTest::newRow("96 KiB at 40000") << 96 * 1024 << 40000 << false;
    }
    void long_lines() {
        QFETCH(int, length);
        QFETCH(int, offset);
        QFETCH(bool, row);
        QTemporaryDir dir;
        std::string csv = recording_header();
        auto frame_row = [&](const std::string& meaning) {
            append_csv_row(csv,
                           {"2024-03-05 10:20:30.456", "RX", "0x00012001", "1", "00", meaning});
        };
        frame_row("x");
        // A filler row brings the long one to about `offset`.
        if (offset > int(csv.size()) + 100) frame_row(std::string(offset - csv.size() - 60, 'f'));
        // The row is built twice. The first has a one-letter meaning and gives the fixed part: 43
        // bytes of fields and commas, one letter and the '\r' make 45. For a length of 65536 the
        // second then gets 65536 - 45 + 1 = 65492 letters.
        const size_t start = csv.size();
        frame_row("m");
        const size_t short_length = csv.size() - start - 1;  // up to the '\n', '\r' included
        csv.erase(start);
        frame_row(std::string(size_t(length) - short_length + 1, 'm'));
        // Guards the arithmetic above: one byte too many or too few would test the wrong side of
        // the limit.
        QCOMPARE(int(csv.size() - start - 1), length);
        // An ordinary row after the long one shows that the replay's conversion finds the next
        // line start again after skipping.
        frame_row("y");
        const QString path = dir.filePath("long.csv");
        write_file(path, csv);

        const QString error = conversion_error(path, dir.filePath("strict.log"));
        const QString line = QString("第 %1 行").arg(offset > 200 ? 4 : 3);
        if (row)
            QVERIFY2(error.isEmpty(), qPrintable(error));
        else
            QVERIFY2(error.contains(path) && error.contains(line + ": 行过长"), qPrintable(error));
        const RecordingConversion replayed = convert_recording(path, dir.filePath("replay.log"));
        // The frames are the first row, the filler if there is one, the long row and the last row.
        // Skipping the long one takes exactly one away.
        const uint64_t frames = offset > 200 ? 4 : 3;
        QCOMPARE(replayed.frames, row ? frames : frames - 1);
        QCOMPARE(replayed.skipped, uint64_t(row ? 0 : 1));
    }

    void not_a_recording_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("only the mark") << QByteArray("\xEF\xBB\xBF");
        QTest::newRow("another header") << QByteArray("\xEF\xBB\xBFtime,value\r\n1,2\r\n");
        QTest::newRow("header missing")
            << QByteArray("2024-03-05 10:20:30.456,RX,0x00012001,1,00,x\r\n");
    }
    void not_a_recording() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath("other.csv");
        write_file(path, content.toStdString());
        const QString error = conversion_error(path, dir.filePath("other.log"));
        QVERIFY2(error.contains(path) && error.contains("第 1 行"), qPrintable(error));
        QVERIFY(!QFileInfo::exists(dir.filePath("other.log")));
    }

    // A write that fails on a full disk leaves the file there as it was and is reported: the
    // last block sits in the file's buffer and fails only when it is flushed.
    void full_disk_keeps_the_old_file_data() {
        QTest::addColumn<bool>(
            "frame_csv");  // convert_frame_csv_to_candump, else convert_recording
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::newRow("recording to candump log") << true << "in.csv"
                                                  << "out.log";
        QTest::newRow("replay to candump log") << false << "in.csv"
                                               << "out.log";
        QTest::newRow("replay to recording") << false << "in.log"
                                             << "out.csv";
    }
    void full_disk_keeps_the_old_file() {
        QFETCH(bool, frame_csv);
        QFETCH(QString, source);
        QFETCH(QString, target);
        QTemporaryDir dir;
        std::string csv = recording_header();
        // Twenty rows give about 860 bytes of log, far above the limit of 12 + 20 = 32 bytes set
        // below, yet little enough to stay in a write buffer until the flush.
        for (int i = 0; i < 20; ++i)
            append_csv_row(csv, {"2024-03-05 10:20:30.456", "RX", "0x0002A001", "3", "06 01 04",
                                 "读取参数响应 (Node:1, Payload:7B, BRS:0)"});
        write_file(dir.filePath("in.csv"), csv);
        // One frame is enough in this direction, because the CSV header alone exceeds the limit.
        write_file(dir.filePath("in.log"), "(1709605230.456000) can0 0002A001##0060104\n");
        const QString out = dir.filePath(target);
        const QByteArray old_content = "old content\n";
        write_file(out, old_content.toStdString());

        QString error;
        {
            // Created after the inputs and the old target are on disk, since writing them under
            // the limit would fail. The enclosing block ends the limit before the results are
            // checked.
            const FileSizeLimit limit(old_content.size() + 20);
            try {
                if (frame_csv)
                    convert_frame_csv_to_candump(dir.filePath(source), out);
                else
                    convert_recording(dir.filePath(source), out);
            } catch (const FileError& e) {
                error = QString::fromUtf8(e.what());
            }
        }
        // The message must name the target, as that is the file that could not be written.
        QVERIFY2(error.contains(out), "the conversion reported success");
        QCOMPARE(read_all(out), old_content);
        // The two inputs and the untouched target are the three files. Hidden ones are counted
        // too, so a temporary file left behind by the failed conversion would show.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 3);
    }

    void files_that_cannot_be_used() {
        QTemporaryDir dir;
        const QString missing = dir.filePath("missing.csv");
        QString error = conversion_error(missing, dir.filePath("x.log"));
        QVERIFY2(error.contains(missing), qPrintable(error));
        // The missing input is noticed before the target is created, so no empty log is left
        // behind.
        QVERIFY(!QFileInfo::exists(dir.filePath("x.log")));

        const QString good = dir.filePath("good.csv");
        write_file(good, recording_header());
        // The converter does not create missing folders. The error then names the output and not
        // the readable input.
        const QString unwritable = dir.filePath("no/such/folder/x.log");
        error = conversion_error(good, unwritable);
        QVERIFY2(error.contains(unwritable), qPrintable(error));

        // The recording is not overwritten by its own conversion.
        error = conversion_error(good, good);
        QVERIFY2(error.contains(good), qPrintable(error));
        // Input and output are the same path here. Opening the output for writing first would have
        // emptied the recording before it was read.
        QCOMPARE(read_all(good), QByteArray::fromStdString(recording_header()));
    }
};

// Provides a QCoreApplication without a GUI, so the tests, including the one that starts a
// QProcess, run without a display.
QTEST_GUILESS_MAIN(TestCandump)
#include "test_candump.moc"
