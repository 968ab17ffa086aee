// Recordings played back: the frame CSV and candump line readers, the file reader with its
// format detection and skipped lines, a recording of the real writer read back, and the replay
// bus's timing through a clock the test moves by hand.
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <ctime>
#include <thread>

#include "can/replay_bus.h"
#include "common/csv.h"
#include "protocol/commander.h"
#include "test_frames.h"
#include "worker_fixture.h"

namespace {

// Eight hours east of UTC, with no daylight saving time: a stamp read as UTC is caught.
constexpr const char* TEST_ZONE = "CST-8";

// Returns void because the QtTest checks leave a function with a plain return. A failed check
// therefore ends this helper and is recorded, while the calling test runs on. Truncate makes the
// content exactly what was passed in, and the size check catches a short write.
void write_file(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// The header row the reader recognises, with its line end. `mark` puts the byte-order mark in
// front, and false gives the bare row for the tests that do without it or place it themselves.
QByteArray csv_header(bool mark = true) {
    std::string csv(mark ? UTF8_BOM : "");
    append_csv_row(csv, {"时间", "方向", "CAN ID", "DLC", "HEX 数据", "协议解析与含义"});
    return QByteArray::fromStdString(csv);
}

// A frame in one line of text: "<time> <RX|TX> <ID> <FD|classic>[ BRS][ ESI] :[ bytes]", the
// ID with 8 hex digits when extended and 3 when standard.
QString describe(const CanMessage& m, double time_s, bool tx) {
    // Six decimals keep the microseconds of a candump stamp: near 1.7e9 s neighbouring doubles lie
    // about 0.24 microseconds apart, so rounding to six places gives the recorded digits back.
    QString text = QString::number(time_s, 'f', 6) + (tx ? " TX " : " RX ") +
                   QString::number(m.arbitration_id, 16)
                       .toUpper()
                       .rightJustified(m.is_extended_id ? 8 : 3, '0') +
                   (m.is_fd ? " FD" : " classic");
    if (m.bitrate_switch) text += " BRS";
    if (m.error_state_indicator) text += " ESI";
    text += " :";
    for (uint8_t byte : m.data)
        text += ' ' + QString::number(byte, 16).toUpper().rightJustified(2, '0');
    return text;
}
// Takes the time and the direction from the message itself. The longer form lets a test supply
// them when the message at hand was never stamped by a recording.
QString describe(const CanMessage& m) {
    return describe(m, m.timestamp, !m.is_rx);
}
// A failed parse becomes an empty text, so the data rows can state "does not parse" as an empty
// expected frame and one comparison covers both outcomes.
QString describe(const std::optional<CanMessage>& m) {
    return m ? describe(*m) : QString();
}
// The message carries nothing a recording cannot hold.
bool consistent(const CanMessage& m) {
    return !m.is_remote_frame && !m.is_error_frame;
}

// Gives the message of the BusError the action throws, or an empty text if it throws nothing, so
// comparing with a non-empty text also proves that something was thrown. Exceptions of other types
// pass through to the caller.
QString thrown_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const BusError& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// Reads until next() returns nothing. An inconsistent frame replaces the whole result with one
// line that matches no expected list, so the comparison in the test fails and shows the frame.
std::vector<QString> read_all_frames(ReplayReader& reader) {
    std::vector<QString> frames;
    while (auto f = reader.next()) {
        if (!consistent(*f)) return {"inconsistent frame " + describe(*f)};
        frames.push_back(describe(*f));
    }
    return frames;
}

// Four frames 10 ms, 20 ms and 1 s apart, with `bad` malformed lines between them.
QByteArray four_frame_log(int bad = 0) {
    // Each frame carries one distinct data byte (11, 22, 33, 44), by which ReplayFixture::poll()
    // tells them apart. In "##111" the first 1 is the flags digit and 11 is the byte. The last
    // frame is a classic one with a standard identifier, so both kinds pass through the bus.
    QByteArray log =
        "(1700000000.000000) can0 00022001##111\n"
        "(1700000000.010000) can0 00022001##122\n";
    // The time stamp and the identifier are valid and the flags digit is 1, but GG is no hex byte,
    // so the line counts as skipped and adds nothing to the timing.
    for (int i = 0; i < bad; ++i) log += "(1700000000.020000) can0 00022001##1GG\n";
    log +=
        "(1700000000.030000) can0 00022001##133\n"
        "(1700000001.030000) can0 123#44\n";
    return log;
}

// A replay bus on a file of the temporary folder, driven by a clock the test sets.
struct ReplayFixture {
    QTemporaryDir dir;
    std::shared_ptr<ReplayControl> control = std::make_shared<ReplayControl>();
    // The starting value is arbitrary; tests work with offsets from it. Time stands still until a
    // test assigns a new value.
    std::atomic<double> now{1000.0};
    std::unique_ptr<ReplayBus> bus;

    // The file must be complete before the bus is built, because the bus opens it and checks its
    // format in the constructor. The clock captures `this`, so the fixture has to stay where it
    // was created.
    explicit ReplayFixture(const QByteArray& content, double speed = 1.0) {
        const QString path = dir.filePath("replay.log");
        write_file(path, content);
        control->speed = speed;
        bus = std::make_unique<ReplayBus>(path, control, [this] { return now.load(); });
    }
    // The data byte of the frame a poll returns, or -1 for none.
    int poll() {
        // A timeout of 0 makes this a question about the present clock value, with no waiting. A
        // frame without data gives 0, which keeps it apart from -1. Exceptions such as the end of
        // the recording reach the test.
        const auto m = bus->recv(0);
        return m ? (m->data.empty() ? 0 : m->data[0]) : -1;
    }
};

}  // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data fills the table for the
// slot without that ending, which then runs once per row and gets its values through QFETCH.
class TestReplayBus : public QObject {
    Q_OBJECT
  private slots:
    // Runs once before the tests, because the CSV stamps are local times and the expected epoch
    // seconds hold for UTC+8 alone.
    void initTestCase() {
        // POSIX counts the offset in TZ westward, so the -8 means eight hours ahead of UTC.
        // tzset() makes the C library take up the changed variable, and the check below proves
        // that Qt uses it too.
        qputenv("TZ", TEST_ZONE);
        tzset();
        QCOMPARE(QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30)).offsetFromUtc(), 8 * 3600);
    }

    void candump_lines_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("frame");  // empty: the line does not parse
        // Sixteen digits are eight bytes, so eight repeats give 64 bytes, the longest CAN-FD
        // payload. The same bytes are spelled out with spaces for the expected text, less the
        // space after the last one.
        const QByteArray hex64 = QByteArray("0123456789abcdef").repeated(8);
        const QString bytes64 =
            QString("01 23 45 67 89 AB CD EF").append(' ').repeated(8).trimmed();
        // After "##" comes one flags digit and then the data: "11F2233" is flags 1 (BRS) and the
        // bytes 1F 22 33. Taking the digits in pairs from the start would give 11 F2 23 and one
        // left over.
        QTest::newRow("FD, extended, BRS")
            << QByteArray("(1700000000.123456) can0 00022001##11F2233")
            << "1700000000.123456 RX 00022001 FD BRS : 1F 22 33";
        QTest::newRow("FD, extended, no flags, no data")
            << QByteArray("(1700000000.000001) can0 00012001##0")
            << "1700000000.000001 RX 00012001 FD :";
        // Flag value 2 is ESI alone. This row also shows that lower-case digits are accepted and
        // that the interface may be another one than can0.
        QTest::newRow("FD, ESI only, lower-case hex")
            << QByteArray("(1700000000.500000) can1 0001a001##2deadbeef")
            << "1700000000.500000 RX 0001A001 FD ESI : DE AD BE EF";
        // Flags 3 sets both bits, 1 for BRS and 2 for ESI. Three identifier digits mean a standard
        // identifier, and 7FF is the largest that fits its 11 bits.
        QTest::newRow("FD, standard ID, BRS and ESI, 64 bytes")
            << QByteArray("(1700000000.500000) can0 7FF##3" + hex64)
            << "1700000000.500000 RX 7FF FD BRS ESI : " + bytes64;
        // CAN-FD has no length between 20 and 24, so a payload of 22 bytes travels as 24. The two
        // padding bytes are read as data like the rest, since the line does not tell them apart.
        QTest::newRow("FD, 22 bytes padded to 24 as our own log writes them")
            << QByteArray(
                   "(1700000000.500000) can0 0001A001##0000102030405060708090A0B0C0D0E0F"
                   "10111213FE150000")
            << "1700000000.500000 RX 0001A001 FD : 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E "
               "0F 10 11 12 13 FE 15 00 00";
        QTest::newRow("FD, 12 bytes")
            << QByteArray("(1700000000.500000) can0 0001A001##0000102030405060708090A0B")
            << "1700000000.500000 RX 0001A001 FD : 00 01 02 03 04 05 06 07 08 09 0A 0B";
        QTest::newRow("FD, 48 bytes")
            << QByteArray("(1700000000.500000) can0 123##0" +
                          QByteArray("0123456789abcdef").repeated(6))
            << "1700000000.500000 RX 123 FD : " +
                   QString("01 23 45 67 89 AB CD EF").append(' ').repeated(6).trimmed();
        // The recorded times end below 10^10 s; the last microsecond still reads.
        QTest::newRow("beyond 9e9 seconds") << QByteArray("(9000000000.250000) can0 123#11")
                                            << "9000000000.250000 RX 123 classic : 11";
        // Here neighbouring doubles are about 1.9 microseconds apart, and the last one below 10^10
        // prints as 9999999999.999998. A stamp ending in .999999 would round to that value or to
        // 10^10 itself.
        QTest::newRow("the last recorded second") << QByteArray("(9999999999.999998) can0 123#11")
                                                  << "9999999999.999998 RX 123 classic : 11";
        QTest::newRow("classic, standard ID")
            << QByteArray("(1700000000.250000) vcan1 123#DEADBEEF")
            << "1700000000.250000 RX 123 classic : DE AD BE EF";
        // 1FFFFFFF has all 29 bits set, the largest extended identifier. It is the number of
        // digits, eight and not three, that makes an identifier extended, whatever its value.
        QTest::newRow("classic, extended ID, no data")
            << QByteArray("(1700000000.250000) can0 1FFFFFFF#")
            << "1700000000.250000 RX 1FFFFFFF classic :";
        QTest::newRow("classic, eight bytes")
            << QByteArray("(1700000000.250000) can0 000#0102030405060708")
            << "1700000000.250000 RX 000 classic : 01 02 03 04 05 06 07 08";
        QTest::newRow("bytes separated by dots")
            << QByteArray("(1700000000.250000) can0 123#11.22.33")
            << "1700000000.250000 RX 123 classic : 11 22 33";
        // The seconds may have fewer than ten digits, while the fraction needs exactly six: the
        // malformed rows below have three and nine.
        QTest::newRow("short seconds")
            << QByteArray("(5.250000) can0 123#") << "5.250000 RX 123 classic :";
        // The direction letter is optional. Without it, as in the rows above, a frame counts as
        // received.
        QTest::newRow("received, as candump -x marks it")
            << QByteArray("(1700000000.250000) can0 123#11 R")
            << "1700000000.250000 RX 123 classic : 11";
        // T clears is_rx, which describe() shows as TX. The data is flags 1 followed by the single
        // byte 00.
        QTest::newRow("transmitted, as candump -x marks it")
            << QByteArray("(1700000000.250000) can0 00012001##100 T")
            << "1700000000.250000 TX 00012001 FD BRS : 00";

        // Ends with the space before the frame, so the stamp alone is a line whose frame field is
        // empty.
        const QByteArray stamp = "(1700000000.250000) can0 ";
        // Each line breaks one rule, so a failing row names the check at fault. Examples: 800 is
        // 2048, one above the 11-bit maximum 7FF; 20000080 has a bit set above the 29 of an
        // identifier; 18 digits are 9 bytes, and CAN-FD goes from 8 straight to 12.
        const QList<std::pair<const char*, QByteArray>> malformed = {
            {"empty", ""},
            {"no time stamp", "can0 123#11"},
            {"seconds without fraction", "(1700000000) can0 123#11"},
            {"milliseconds only", "(1700000000.250) can0 123#11"},
            {"nanoseconds", "(1700000000.250000000) can0 123#11"},
            {"eleven second digits", "(17000000000.250000) can0 123#11"},
            {"negative time", "(-1.250000) can0 123#11"},
            {"letter in the time", "(17000000a0.250000) can0 123#11"},
            {"time not closed", "(1700000000.250000 can0 123#11"},
            {"no space after the time", "(1700000000.250000)can0 123#11"},
            {"no interface", "(1700000000.250000) 123#11"},
            {"no frame", "(1700000000.250000) can0"},
            {"empty frame", stamp},
            {"no separator", stamp + "12311"},
            {"identifier of two digits", stamp + "12#11"},
            {"identifier of four digits", stamp + "0123#11"},
            {"standard identifier beyond 11 bits", stamp + "800#11"},
            {"error frame", stamp + "20000080#0000000000000000"},
            {"identifier not hex", stamp + "12G#11"},
            {"remote frame", stamp + "123#R"},
            {"remote frame with length", stamp + "123#R4"},
            {"odd number of digits", stamp + "123#112"},
            {"classic with nine bytes", stamp + "123#010203040506070809"},
            {"FD with 65 bytes", stamp + "123##0" + hex64 + "00"},
            // Between the lengths the bus carries.
            {"FD with 9 bytes", stamp + "123##0" + hex64.left(18)},
            {"FD with 11 bytes", stamp + "123##1" + hex64.left(22)},
            {"FD with 22 bytes", stamp + "123##1" + hex64.left(44)},
            {"FD with 63 bytes", stamp + "123##0" + hex64.left(126)},
            {"byte not hex", stamp + "123#1Z"},
            {"FD without flags", stamp + "123##"},
            {"FD flags not hex", stamp + "123##G11"},
            {"CAN XL", stamp + "123###11"},
            {"trailing space", stamp + "123#11 "},
            {"unknown direction", stamp + "123#11 X"},
            {"field after the direction", stamp + "123#11 R x"},
            {"leading dot", stamp + "123#.11"},
            {"trailing dot", stamp + "123#11."},
            {"two dots", stamp + "123#11..22"},
        };
        for (const auto& [name, line] : malformed) QTest::newRow(name) << line << QString();
    }
    void candump_lines() {
        QFETCH(QByteArray, line);
        QFETCH(QString, frame);
        // Comparing whole descriptions checks time, direction, identifier, frame kind, flags and
        // data at once. A line that should fail but parses shows up as the frame it was read as.
        const auto parsed = parse_candump_line(line.toStdString());
        QCOMPARE(describe(parsed), frame);
        if (parsed) QVERIFY(consistent(*parsed));
    }

    void frame_csv_rows_data() {
        QTest::addColumn<QByteArray>("row");
        QTest::addColumn<QString>("frame");  // empty: the row does not parse
        // 2024-03-05 10:20:30.456 at UTC+8 is 1709605230.456 s.
        const QByteArray t = "2024-03-05 10:20:30.456";
        // Kept in lower case with single spaces, the way the data column separates its bytes. The
        // trim matters, as the column must not end in a space here.
        const QByteArray hex64 = QByteArray("f0 e1 d2 c3 b4 a5 96 87 ").repeated(8).trimmed();
        // The CSV has no column for the bit-rate switch, so the flag comes from "BRS:1" in the
        // meaning. That text holds commas and must be quoted, or the row would split into more
        // than six fields.
        QTest::newRow("TX with BRS in a quoted meaning")
            << t + ",TX,0x00012001,1,00,\"读取状态请求 (Node:1, Payload:0B, BRS:1)\""
            << "1709605230.456000 TX 00012001 FD BRS : 00";
        // A doubled quote stands for one quote inside a quoted field and does not end it. The
        // commas and the "BRS:0" after it still belong to the meaning, and the flag stays off.
        QTest::newRow("RX, quotes inside the meaning")
            << t + ",RX,0x0002A001,2,DE AD,\"a \"\"quoted\"\", BRS:0 meaning\""
            << "1709605230.456000 RX 0002A001 FD : DE AD";
        // A meaning that says nothing of BRS leaves the flag off. The identifier is extended
        // although 0x123 would fit in 11 bits, because the CSV writes eight digits and does not
        // record the kind.
        QTest::newRow("RX, meaning without BRS") << t + ",RX,0x00000123,2,DE AD,非 Commander 报文"
                                                 << "1709605230.456000 RX 00000123 FD : DE AD";
        // With a length of 0 the data column is empty but its comma remains, so the row still has
        // six fields.
        QTest::newRow("no data")
            << t + ",RX,0x00022001,0,,\"读取状态响应 (Node:1, Payload:0B, BRS:1)\""
            << "1709605230.456000 RX 00022001 FD BRS :";
        // At UTC+8: 9e9 s, and half a second before 10^10 s.
        QTest::newRow("in 2255") << QByteArray("2255-03-15 00:00:00.000,RX,0x00000123,1,11,x")
                                 << "9000000000.000000 RX 00000123 FD : 11";
        QTest::newRow("in the last recorded second")
            << QByteArray("2286-11-21 01:46:39.500,RX,0x00000123,1,11,x")
            << "9999999999.500000 RX 00000123 FD : 11";
        // 2024 begins at 1704067200 s in UTC and 28800 s earlier at UTC+8. One second before that,
        // plus the millisecond, gives 1704038399.001.
        QTest::newRow("64 bytes, lower case")
            << "2023-12-31 23:59:59.001,RX,0x1fffffff,64," + hex64 + ",x"
            << "1704038399.001000 RX 1FFFFFFF FD : " +
                   QString("F0 E1 D2 C3 B4 A5 96 87 ").repeated(8).trimmed();

        // One broken rule per row, as for candump. The length and the data column must agree both
        // ways: 2 with one byte fails, and so does 1 with two. The row before the epoch is at
        // -0.001 s once the eight hours are taken off.
        const QList<std::pair<const char*, QByteArray>> malformed = {
            {"empty", ""},
            {"the header", csv_header(false).trimmed()},
            {"five fields", t + ",RX,0x00012001,1,00"},
            {"seven fields", t + ",RX,0x00012001,1,00,x,y"},
            {"quote left open", t + ",RX,0x00012001,1,00,\"x"},
            {"time of day only", "10:20:30.456,RX,0x00012001,1,00,x"},
            {"time without milliseconds", "2024-03-05 10:20:30,RX,0x00012001,1,00,x"},
            {"30 February", "2024-02-30 10:20:30.456,RX,0x00012001,1,00,x"},
            {"direction in lower case", t + ",tx,0x00012001,1,00,x"},
            {"no direction", t + ",,0x00012001,1,00,x"},
            {"identifier without 0x", t + ",RX,00012001,1,00,x"},
            {"identifier with seven digits", t + ",RX,0x0012001,1,00,x"},
            {"identifier beyond 29 bits", t + ",RX,0x20000000,1,00,x"},
            {"identifier not hex", t + ",RX,0x0001200G,1,00,x"},
            {"length not a number", t + ",RX,0x00012001,one,00,x"},
            {"length missing", t + ",RX,0x00012001,,00,x"},
            {"length over 64", t + ",RX,0x00012001,65,00,x"},
            {"fewer bytes than the length", t + ",RX,0x00012001,2,00,x"},
            {"more bytes than the length", t + ",RX,0x00012001,1,00 01,x"},
            {"bytes without spaces", t + ",RX,0x00012001,2,0001,x"},
            {"byte not hex", t + ",RX,0x00012001,2,00 0Z,x"},
            {"data where the length is 0", t + ",RX,0x00012001,0,00,x"},
            // Outside the recorded times (10^10 s is 2286-11-21 01:46:40 at UTC+8).
            {"at 10^10 s", "2286-11-21 01:46:40.000,RX,0x00012001,1,00,x"},
            {"in 9999", "9999-12-31 23:59:59.999,RX,0x00012001,1,00,x"},
            {"before the epoch", "1970-01-01 07:59:59.999,RX,0x00012001,1,00,x"},
            {"year 0", "0000-01-01 00:00:00.000,RX,0x00012001,1,00,x"},
        };
        for (const auto& [name, row] : malformed) QTest::newRow(name) << row << QString();
    }
    void frame_csv_rows() {
        QFETCH(QByteArray, row);
        QFETCH(QString, frame);
        const auto parsed = parse_frame_csv_row(row.toStdString());
        // The expected times are epoch seconds, so this comparison also tests the conversion from
        // local time set up in initTestCase().
        QCOMPARE(describe(parsed), frame);
        if (parsed) QVERIFY(consistent(*parsed));
    }

    void refused_files_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");  // what follows the path: empty file or another format
        // Short keys in place of the full messages, because those contain the path, which is not
        // known until refused_files() creates its folder.
        const QString empty = "empty", other = "other";
        QTest::newRow("nothing") << QByteArray() << empty;
        // The mark is no content: a file of these three bytes counts as empty, not as an unknown
        // format. The next row shows the same for blank lines with either line end.
        QTest::newRow("only the byte-order mark") << QByteArray("\xEF\xBB\xBF") << empty;
        QTest::newRow("only blank lines") << QByteArray("\xEF\xBB\xBF\r\n\n\r\n") << empty;
        QTest::newRow("another CSV") << QByteArray("\xEF\xBB\xBFtime,value\r\n1,2\r\n") << other;
        // The header is recognised by its exact Chinese titles, so a translated table is refused
        // even though it has the same six columns.
        QTest::newRow("the exported table in English")
            << QByteArray("Time,Direction,CAN ID,DLC,HEX Data,Protocol decoding\r\n") << other;
        // A well-formed row does not identify the file. Without the header in front, the format is
        // refused.
        QTest::newRow("frame rows without the header")
            << QByteArray("2024-03-05 10:20:30.456,RX,0x00012001,1,00,x\r\n") << other;
        QTest::newRow("candump without time stamps")
            << QByteArray("  can0  123   [2]  11 22\n") << other;
        // The length is given because the content holds zero bytes, at the first of which a plain
        // C string would end.
        QTest::newRow("binary") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << other;
        // No line end in 200000 bytes: the format check has to reach its verdict without one.
        QTest::newRow("one endless line") << QByteArray(200000, 'x') << other;
    }
    void refused_files() {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath("recording.csv");
        write_file(path, content);
        const QString expected =
            reason == "empty"
                ? "记录文件为空：" + path
                : "不是CAN帧记录文件：" + path + "（首行既不是帧记录表头也不是candump日志）";
        // The refusal comes from the constructor, before a frame is asked for, so a caller learns
        // of a wrong file when opening it.
        QCOMPARE(thrown_text([&] { ReplayReader reader(path); }), expected);
        // The bus refuses the same file with the same reason.
        QCOMPARE(thrown_text([&] { ReplayBus bus(path, std::make_shared<ReplayControl>()); }),
                 expected);
    }

    void files_that_cannot_be_opened() {
        QTemporaryDir dir;
        const QString missing = dir.filePath("missing.csv");
        const QString text = thrown_text([&] { ReplayReader reader(missing); });
        // Only the start is compared, since the text in the brackets is the system's reason and
        // differs between platforms.
        QVERIFY2(text.startsWith("无法打开记录文件：" + missing + "（"), qPrintable(text));
        // A directory exists but is no recording. That it is refused with a BusError matters here,
        // not the wording.
        QVERIFY(!thrown_text([&] { ReplayReader reader(dir.path()); }).isEmpty());
    }

    // The same two frames in five layouts, so that one expected list serves for all of them.
    void frame_csv_files_data() {
        QTest::addColumn<QByteArray>("content");
        std::string rows;
        append_csv_row(rows, {"2024-03-05 10:20:30.456", "TX", "0x00012001", "1", "00",
                              "读取状态请求 (Node:1, Payload:0B, BRS:1)"});
        append_csv_row(rows, {"2024-03-05 10:20:30.457", "RX", "0x00000123", "2", "DE AD",
                              "非 Commander 报文"});
        const QByteArray body = QByteArray::fromStdString(rows);
        // The replacement covers header and rows alike, as append_csv_row() ends both with CR LF.
        QByteArray lf = csv_header() + body;
        lf.replace("\r\n", "\n");
        QTest::newRow("with the mark") << csv_header() + body;
        QTest::newRow("without the mark") << csv_header(false) + body;
        QTest::newRow("LF line ends") << lf;
        // The mark stands before a blank line, so the reader has to drop the mark and then look
        // past blank lines to find the header.
        QTest::newRow("blank lines")
            << "\xEF\xBB\xBF\r\n" + csv_header(false) + "\r\n" + body + "\r\n\r\n";
        // Cuts off the final CR LF. The last row must come out although the file ends in the
        // middle of its line.
        QTest::newRow("last row without its line end") << csv_header() + body.chopped(2);
    }
    void frame_csv_files() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        write_file(dir.filePath("frames.csv"), content);
        ReplayReader reader(dir.filePath("frames.csv"));
        QCOMPARE(reader.format(), ReplayReader::Format::FrameCsv);
        const std::vector<QString> expected = {"1709605230.456000 TX 00012001 FD BRS : 00",
                                               "1709605230.457000 RX 00000123 FD : DE AD"};
        QCOMPARE(read_all_frames(reader), expected);
        // The counts are read after the end has been reached, since they grow with the reading.
        // Blank lines and the header are neither frames nor skipped lines.
        QCOMPARE(reader.frames(), uint64_t(2));
        QCOMPARE(reader.skipped(), uint64_t(0));
        QVERIFY(!reader.next());  // and stays at the end
    }

    // A header without rows is a valid recording with nothing in it: the reader opens it and is at
    // the end at once. An empty file, by contrast, is refused when opened.
    void recording_without_frames() {
        QTemporaryDir dir;
        write_file(dir.filePath("frames.csv"), csv_header());
        ReplayReader reader(dir.filePath("frames.csv"));
        QVERIFY(!reader.next());
        QCOMPARE(reader.frames(), uint64_t(0));
    }

    void candump_log_with_malformed_lines() {
        QTemporaryDir dir;
        // Good and bad lines alternate, so a bad one must not take its neighbour with it. The
        // second line ends in CR LF and the last has no line end, and both still parse.
        const QByteArray log =
            "(1700000000.000000) can0 123#DEAD\n"
            "(1700000000.000100) can0 00022001##1112233\r\n"
            "not a frame\n"
            "\n"
            "(1700000000.000200) can0 123#R\n"
            "(1700000000.000300) can0 0001A001##2\n"
            "(1700000000.000400) can0 123#0" +
            QByteArray(100000, '0') +  // longer than any frame: skipped as one line
            "\n(1700000000.000500) can0 1FFFFFFF#0102030405060708";
        write_file(dir.filePath("frames.log"), log);
        ReplayReader reader(dir.filePath("frames.log"));
        QCOMPARE(reader.format(), ReplayReader::Format::Candump);
        const std::vector<QString> expected = {
            "1700000000.000000 RX 123 classic : DE AD",
            "1700000000.000100 RX 00022001 FD BRS : 11 22 33",
            "1700000000.000300 RX 0001A001 FD ESI :",
            "1700000000.000500 RX 1FFFFFFF classic : 01 02 03 04 05 06 07 08"};
        QCOMPARE(read_all_frames(reader), expected);
        QCOMPARE(reader.frames(), uint64_t(4));
        // The three are the plain text, the remote frame and the overlong line. The blank line is
        // not counted, and the overlong one counts once although it is 100000 digits long.
        QCOMPARE(reader.skipped(), uint64_t(3));
    }

    void malformed_first_line_of_a_log() {
        // A line starting with "(" tells the format even when it is no frame itself.
        QTemporaryDir dir;
        // The mark comes before the bracket, so it has to be removed before the first character is
        // looked at. The broken line then counts as skipped like any other.
        write_file(dir.filePath("frames.log"),
                   "\xEF\xBB\xBF(broken\n(1700000000.000000) can0 123#01\n");
        ReplayReader reader(dir.filePath("frames.log"));
        QCOMPARE(read_all_frames(reader),
                 std::vector<QString>{"1700000000.000000 RX 123 classic : 01"});
        QCOMPARE(reader.skipped(), uint64_t(1));
    }

    void long_log_read_across_blocks() {
        // Many times the read block, lines of varying length: none lost, split or merged.
        constexpr int FRAMES = 20000;
        // The identifier is the line's index, so a lost or repeated line shows as a wrong number.
        // The length runs through the 16 CAN-FD lengths, which keeps shifting where a block
        // boundary falls within a line. The file comes to about 1.4 MB.
        QByteArray log;
        for (int i = 0; i < FRAMES; ++i)
            log += QByteArray("(1700000000.000000) can0 ") +
                   QByteArray::number(i, 16).toUpper().rightJustified(8, '0') + "##0" +
                   QByteArray(2 * CAN_FD_DLC_LENGTHS[i % 16], 'A') + '\n';
        QTemporaryDir dir;
        write_file(dir.filePath("long.log"), log);
        ReplayReader reader(dir.filePath("long.log"));
        // Counts the frames and is at the same time the identifier expected next. The comparison
        // after the loop catches a file that ends early.
        int expected_id = 0;
        while (auto frame = reader.next()) {
            QCOMPARE(frame->arbitration_id, uint32_t(expected_id));
            QCOMPARE(frame->data.size(), size_t(CAN_FD_DLC_LENGTHS[expected_id % 16]));
            ++expected_id;
        }
        QCOMPARE(expected_id, FRAMES);
        QCOMPARE(reader.skipped(), uint64_t(0));
    }

    void recording_of_the_worker_read_back() {
        QTemporaryDir dir;
        const QString path = dir.filePath("CAN.csv");
        WorkerFixture f;
        // Whole milliseconds, like the stamps in the CSV. A finer clock could put `before` later
        // than a stamp cut to the same millisecond.
        const double before = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        f.worker.start_frame_recording(path);
        QVERIFY(f.connect(1, 5000000));
        f.worker.send_msg(0x12001, pack_commander({}));
        // Waits until the sent frame is logged before anything is received, so that the TX row is
        // sure to be the first one, as `expected` has it.
        QTRY_COMPARE(f.worker.frame_log_count(), 1);
        CanMessage classic;
        classic.arbitration_id = 0x123;
        classic.data = {0xDE, 0xAD};
        const std::vector<CanMessage> received = {fd_message(0x00022001, Bytes(32, 0x11), true),
                                                  fd_message(0x0002A001, {0x01, 0x02, 0x03}, false),
                                                  classic,
                                                  fd_message(0x00000456, Bytes(64, 0xA5), true)};
        for (const CanMessage& m : received) f.bus->push(m);
        // Recording stops once all five rows are counted, as frames pushed to the bus reach the
        // log a little later.
        QTRY_COMPARE(f.worker.frame_log_count(), 5);
        f.worker.stop_frame_recording();
        const double after = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;

        // Read back as extended CAN-FD frames, with BRS where the meaning tells it.
        const std::vector<CanMessage> sent = f.bus->sent();
        QCOMPARE(sent.size(), size_t(1));
        // Two frames come back changed, because the CSV lacks what they had. The classic one
        // returns as extended CAN-FD, and the last one loses the BRS it was pushed with.
        CanMessage as_standard = classic, non_commander = received[3];
        as_standard.is_extended_id = as_standard.is_fd = true;
        non_commander.bitrate_switch = false;  // its meaning has no BRS
        const std::vector<std::pair<CanMessage, bool>> expected = {{sent[0], true},
                                                                   {received[0], false},
                                                                   {received[1], false},
                                                                   {as_standard, false},
                                                                   {non_commander, false}};
        ReplayReader reader(path);
        for (const auto& [message, tx] : expected) {
            const auto frame = reader.next();
            QVERIFY(frame);
            QVERIFY(consistent(*frame));
            QVERIFY2(frame->timestamp >= before && frame->timestamp <= after,
                     qPrintable(QString::number(frame->timestamp, 'f', 3)));
            // The stamp read back is used on both sides, so the time cancels out and the rest is
            // compared. The range check above covers the time.
            QCOMPARE(describe(*frame), describe(message, frame->timestamp, tx));
        }
        QVERIFY(!reader.next());
        QCOMPARE(reader.skipped(), uint64_t(0));
    }

    void frames_come_out_with_their_spacing_data() {
        QTest::addColumn<double>("speed");
        QTest::addColumn<QList<double>>("real_offsets");  // when each frame is due, clock seconds
        // The due time is the recorded offset divided by the speed: the last frame, at 1.030 s, is
        // due after 0.103 s at 10x and after 2.060 s at half speed.
        QTest::newRow("1x") << 1.0 << QList<double>{0, 0.010, 0.030, 1.030};
        QTest::newRow("10x") << 10.0 << QList<double>{0, 0.001, 0.003, 0.103};
        QTest::newRow("half speed") << 0.5 << QList<double>{0, 0.020, 0.060, 2.060};
    }
    void frames_come_out_with_their_spacing() {
        QFETCH(double, speed);
        QFETCH(QList<double>, real_offsets);
        ReplayFixture r(four_frame_log(), speed);
        const double start = r.now;
        QCOMPARE(r.poll(), 0x11);  // the first frame at once
        const QList<int> data = {0x11, 0x22, 0x33, 0x44};
        for (int k = 1; k < data.size(); ++k) {
            // Each frame is tried a tenth of its spacing early and then exactly on time. At 1x the
            // third frame has a spacing of 0.020 s: nothing at 0.028 s, the frame at 0.030 s. The
            // early poll is made twice to show that an empty poll does not move the schedule.
            const double spacing = real_offsets[k] - real_offsets[k - 1];
            r.now = start + real_offsets[k] - spacing / 10;
            QCOMPARE(r.poll(), -1);
            QCOMPARE(r.poll(), -1);
            r.now = start + real_offsets[k];
            QCOMPARE(r.poll(), data[k]);
        }
    }

    void speed_change_keeps_the_position() {
        ReplayFixture r(four_frame_log());
        const double start = r.now;
        QCOMPARE(r.poll(), 0x11);
        r.now = start + 0.005;  // half-way to the second frame
        QCOMPARE(r.poll(), -1);
        // The new speed applies from here on and not to the time already played: 0.005 s at 1x
        // plus 0.0004 s at 10x is 0.009 s. Taking the whole 0.0054 s at 10x would give 0.054 s and
        // release the frame too early.
        r.control->speed = 10.0;
        r.now = start + 0.0054;  // 0.009 s of the recording played
        QCOMPARE(r.poll(), -1);
        // 0.005 s plus 0.0005 s at 10x makes 0.010 s, the recorded time of the second frame.
        r.now = start + 0.0055;
        QCOMPARE(r.poll(), 0x22);
    }

    void pause_holds() {
        ReplayFixture r(four_frame_log());
        r.control->paused = true;
        QCOMPARE(r.poll(), -1);  // not even the first frame
        r.now = r.now + 100.0;
        QCOMPARE(r.poll(), -1);
        r.control->paused = false;
        // The schedule begins with the first frame handed out, so the 100 s spent paused before it
        // leave no backlog.
        double start = r.now;
        QCOMPARE(r.poll(), 0x11);
        r.now = start + 0.005;
        QCOMPARE(r.poll(), -1);
        r.control->paused = true;
        r.now = start + 100.0;
        QCOMPARE(r.poll(), -1);
        // The test's clock stands still during this call, so the timeout has to run on real time.
        // Measured by the injected clock it would never end.
        QVERIFY(!r.bus->recv(0.03));  // waits, and still nothing
        r.control->paused = false;
        // Of the 0.010 s to the second frame, 0.005 s were played before the pause. The other half
        // is due from here, hence the polls at 0.0049 and 0.005.
        start = r.now;
        QCOMPARE(r.poll(), -1);  // the paused time does not count
        r.now = start + 0.0049;
        QCOMPARE(r.poll(), -1);
        r.now = start + 0.005;
        QCOMPARE(r.poll(), 0x22);
    }

    void as_fast_as_possible_then_timed() {
        // A speed of 0 means no spacing at all, not a standstill; holding the replay is what
        // `paused` does.
        ReplayFixture r(four_frame_log(), 0.0);
        QCOMPARE(r.poll(), 0x11);
        QCOMPARE(r.poll(), 0x22);  // the clock stands still
        r.control->speed = 1.0;    // on from the frame last handed out
        const double start = r.now;
        QCOMPARE(r.poll(), -1);
        // The second frame is recorded at 0.010 s and the third at 0.030 s, so the third is due
        // 0.020 s after the change of speed.
        r.now = start + 0.0199;
        QCOMPARE(r.poll(), -1);
        r.now = start + 0.020;
        QCOMPARE(r.poll(), 0x33);
        // Going back to 0 takes effect at the next poll: the last frame comes at once, although it
        // was recorded a full second later.
        r.control->speed = 0.0;
        QCOMPARE(r.poll(), 0x44);
    }

    void step_back_in_the_recorded_times() {
        // Rows written by two threads may stand slightly out of order: a step back counts as no
        // spacing at all, and the frames after it keep their own spacing.
        ReplayFixture r(
            "(1700000000.000000) can0 123#01\n"
            "(1700000000.010000) can0 123#02\n"
            "(1700000000.005000) can0 123#03\n"
            "(1700000000.015000) can0 123#04\n");
        const double start = r.now;
        QCOMPARE(r.poll(), 0x01);
        r.now = start + 0.010;
        QCOMPARE(r.poll(), 0x02);
        // Recorded 0.005 s before its predecessor, so it is due at once, with the clock unmoved.
        QCOMPARE(r.poll(), 0x03);
        // The last spacing is measured from the frame before it: 0.015 - 0.005 = 0.010 s on top of
        // the 0.010 s already played, which makes 0.020 s. Measured from the start of the
        // recording it would be due at 0.015 s.
        r.now = start + 0.0199;
        QCOMPARE(r.poll(), -1);
        r.now = start + 0.020;
        QCOMPARE(r.poll(), 0x04);
    }

    void end_of_the_recording_data() {
        QTest::addColumn<int>("bad");
        QTest::addColumn<QString>("text");
        QTest::newRow("every line a frame") << 0 << "记录回放结束：共回放4帧。";
        // The skipped lines are mentioned only when there are some, so the two rows have different
        // texts.
        QTest::newRow("lines skipped") << 2 << "记录回放结束：共回放4帧，跳过2行无法解析的内容。";
    }
    void end_of_the_recording() {
        QFETCH(int, bad);
        QFETCH(QString, text);
        ReplayFixture r(four_frame_log(bad), 0.0);
        // The data bytes are all above 0, so this rules out both "no frame" (-1) and a frame
        // without data (0). The end is not reported along with the last frame but by the call
        // after it.
        for (int k = 0; k < 4; ++k) QVERIFY(r.poll() > 0);
        // Asked twice, because the end is lasting: a caller that goes on receiving gets the same
        // exception with the same counts.
        for (int again = 0; again < 2; ++again) {
            try {
                r.bus->recv(0);
                QFAIL("no end of the recording");
            } catch (const ReplayFinished& end) {
                QCOMPARE(QString::fromUtf8(end.what()), text);
                QCOMPARE(end.frames, uint64_t(4));
                QCOMPARE(end.skipped, uint64_t(bad));
            }
        }
    }

    void transmitted_rows_come_out_as_transmissions() {
        std::string rows;
        append_csv_row(rows, {"2024-03-05 10:20:30.456", "TX", "0x00012001", "1", "00", "x"});
        append_csv_row(rows, {"2024-03-05 10:20:30.457", "RX", "0x00022001", "1", "01", "x"});
        ReplayFixture r(csv_header() + QByteArray::fromStdString(rows), 0.0);
        // The two calls run in the order written, since each variable in a declaration is fully
        // initialised before the next. The first row of the file therefore lands in `tx`.
        const auto tx = r.bus->recv(0), rx = r.bus->recv(0);
        QVERIFY(tx && rx);
        // The stamp is the recorded one and not the bus's clock, which stands at 1000. BRS is off
        // because the meaning is just "x".
        QCOMPARE(describe(*tx, tx->timestamp, !tx->is_rx), "1709605230.456000 TX 00012001 FD : 00");
        QCOMPARE(describe(*rx, rx->timestamp, !rx->is_rx), "1709605230.457000 RX 00022001 FD : 01");
    }

    void nothing_is_sent() {
        ReplayFixture r(four_frame_log());
        QVERIFY(r.bus->plays_recording());
        // Asked through the CanBus interface, as code that does not know the concrete bus would do
        // it. A bus that is no replay answers false.
        QVERIFY(!static_cast<const CanBus&>(ScriptedBus()).plays_recording());
        QCOMPARE(thrown_text([&] { r.bus->send(fd_message(0x12001, {0x00})); }),
                 "记录回放只读，不发送任何帧");
        // A refused send leaves the replay as it was: the first frame is still there and due at
        // once.
        QCOMPARE(r.poll(), 0x11);  // the replay goes on
    }

    void shutdown_ends_a_waiting_receive() {
        ReplayFixture r(four_frame_log());
        // Paused, the bus has no frame to hand out, so recv() below stays waiting until the
        // shutdown. The second bus shares this control with the fixture's own, which is not polled
        // here.
        r.control->paused = true;
        std::atomic<int> clock_reads{0};
        // A clock that counts its calls shows from outside that the other thread is going round
        // its waiting loop.
        ReplayBus bus(r.dir.filePath("replay.log"), r.control, [&] {
            ++clock_reads;
            return 1000.0;
        });
        std::atomic<bool> done{false};
        // A plain string is enough: the receiver thread writes it, and it is read here after
        // join().
        QString thrown;
        std::thread receiver([&] {
            thrown = thrown_text([&] { bus.recv(60.0); });
            done = true;
        });
        QTRY_VERIFY(clock_reads >= 3);  // waiting, round after round
        QVERIFY(!done);
        bus.shutdown();
        // The check gives up after a few seconds, far less than the 60 s timeout, so passing it
        // means that the shutdown ended the wait.
        QTRY_VERIFY(done);
        receiver.join();
        QCOMPARE(thrown, "记录回放已关闭");
        QCOMPARE(thrown_text([&] { bus.recv(0); }), "记录回放已关闭");
        bus.shutdown();  // a second call does nothing
        // Ending the pause does not bring a closed bus back: frames are left in the file, yet
        // recv() still throws.
        r.control->paused = false;
        QCOMPARE(thrown_text([&] { bus.recv(0); }), "记录回放已关闭");
    }

    void steady_clock_by_default() {
        QTemporaryDir dir;
        write_file(dir.filePath("replay.log"), four_frame_log());
        auto control = std::make_shared<ReplayControl>();
        control->speed = 0.0;
        // Built without a clock, so the bus falls back on its own. At speed 0 the test takes no
        // time for the recorded second between the last two frames.
        ReplayBus bus(dir.filePath("replay.log"), control);
        int frames = 0;
        try {
            // The loop has no other way out than the exception at the end. A recv() that times out
            // gives nothing and is not counted.
            while (true)
                if (bus.recv(1.0)) ++frames;
        } catch (const ReplayFinished& end) {
            QCOMPARE(end.frames, uint64_t(4));
        }
        QCOMPARE(frames, 4);
    }
};

QTEST_GUILESS_MAIN(TestReplayBus)
#include "test_replay_bus.moc"
