// The serial SLCAN-FD adapter against a real pseudo-terminal, the test playing the adapter.
#include <sys/ioctl.h>

#include <QtTest>
#include <memory>

#include "can/adapter_table.h"
#include "can/can_worker.h"
#include "can/slcan_fd_bus.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "pty_adapter.h"
#include "test_frames.h"

namespace {
// Opens SlcanFdBus on one end of a pseudo-terminal while the test reads and writes the other, so
// that what the bus sends and what it decodes are both checked as text lines ended by CR. Opening
// writes four init lines, and these must be read off first, or a later read would begin with them.
// Frames leave through encode_message and come back through decode_line; both are static and are
// also tested without a port. The last test puts a CanWorker on top and watches a status reply and
// a vanished port reach its signals.
const std::string INIT_LINES = "C\rS8\rY8\rO\r";

// Whether the tty at `fd` is in exclusive mode.
bool exclusive(int fd) {
    int on = 0;
    // The flag counts only when the ioctl itself succeeded; a failing call gives false.
    return ::ioctl(fd, TIOCGEXCL, &on) == 0 && on;
}

// Takes the init lines off the pseudo-terminal, so the caller's next read starts at fresh output.
// A mismatch only warns, because QCOMPARE leaves by a plain return, which a function with a result
// cannot hold.
std::unique_ptr<SlcanFdBus> open_on(PtyAdapter& pty) {
    auto bus = std::make_unique<SlcanFdBus>(pty.path(), 1000000, 1000000);
    const std::string init = pty.read(INIT_LINES.size());
    if (init != INIT_LINES) qWarning("init lines: %s", init.c_str());
    return bus;
}
}  // namespace

// QtTest runs each private slot as a test; a slot whose name ends in _data supplies the rows for
// the slot named without it.
class TestSlcanFd : public QObject {
    Q_OBJECT
  private slots:
    void opening_refusals_data() {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<int>("data_bitrate");
        QTest::addColumn<QString>("text");
        // The bad bitrate is paired with a path that cannot be opened: getting the bitrate text
        // and not an open error shows which check comes first.
        QTest::newRow("5M data phase, before the port is touched")
            << "/dev/does-not-exist" << 5000000
            << "ORVA SLCAN-FD适配器当前仅验证支持1M/1M；请选择1M / 1M。";
        // The channel is one space, not an empty string, so blank text is refused as well.
        QTest::newRow("empty channel")
            << " " << 1000000 << "请输入ORVA适配器对应的COM端口，例如COM9。";
    }
    void opening_refusals() {
        QFETCH(QString, channel);
        QFETCH(int, data_bitrate);
        QFETCH(QString, text);
        try {
            SlcanFdBus bus(channel, 1000000, data_bitrate);
            // Reached only if the constructor returned; QFAIL records the failure and leaves the
            // slot.
            QFAIL("opening must be refused");
        } catch (const BusError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), text);
        }
    }

    // The rates are the accepted 1M/1M, so the failure can only come from the port and not from
    // the bitrate check.
    void missing_port_names_open_device() {
        try {
            SlcanFdBus bus("/dev/does-not-exist", 1000000, 1000000);
            QFAIL("opening must fail");
        } catch (const BusError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains("open device"), e.what());
        }
    }

    // One bus holds the port, a second is refused, then the first is shut down and the port opened
    // anew. Exclusive mode and output are looked at after the refusal, so a failed open that wrote
    // bytes or cleared the mode on its way out would show.
    void port_in_use_refuses_a_second_bus() {
        PtyAdapter pty;
        QVERIFY(pty.ok());
        auto first = open_on(pty);

        // Root passes TIOCEXCL, so the test can look at the tty's mode from a second descriptor;
        // anyone else is turned away, which shows the mode as well.
        const int observer = ::open(pty.path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        // EBUSY must be the reason for the refusal; another errno would mean the open failed for a
        // cause unrelated to exclusive mode.
        if (observer < 0) QCOMPARE(errno, EBUSY);
        // Without a descriptor the tty cannot be asked, so a refused observer counts as exclusive.
        auto still_exclusive = [&] { return observer < 0 || exclusive(observer); };
        QVERIFY(still_exclusive());

        try {
            SlcanFdBus second(pty.path(), 1000000, 1000000);
            QFAIL("a second bus on a port in use must be refused");
        } catch (const BusError& e) {
            const QString text = QString::fromUtf8(e.what());
            QVERIFY2(text.startsWith("无法打开串口 (open device) " + pty.path() + ": "), e.what());
            QVERIFY2(text.contains("端口已被占用"), e.what());
        }
        QCOMPARE(pty.read(1, 100).size(), size_t(0));  // the refused bus wrote nothing
        QVERIFY(still_exclusive());                    // nor undid the holder's exclusive mode

        first->shutdown();
        // The closing line has to be taken off here, or it would stand in front of the init lines
        // read after reopening.
        QCOMPARE(QString::fromStdString(pty.read(2)), QString("C\r"));
        if (observer >= 0) {
            QVERIFY(!exclusive(observer));  // given back although the tty is still open
            ::close(observer);
        }
        // `first` still exists at this point, so it is shutdown() that frees the port, not the
        // destructor.
        auto again = std::make_unique<SlcanFdBus>(pty.path(), 1000000, 1000000);
        QCOMPARE(QString::fromStdString(pty.read(INIT_LINES.size())),
                 QString::fromStdString(INIT_LINES));
    }

    void init_send_and_close() {
        PtyAdapter pty;
        QVERIFY(pty.ok());
        auto bus = std::make_unique<SlcanFdBus>(pty.path(), 1000000, 1000000);
        QCOMPARE(QString::fromStdString(pty.read(INIT_LINES.size())),
                 QString::fromStdString(INIT_LINES));

        bus->send(fd_message(0x12001, pack_commander({})));
        // An empty payload is packed into one zero byte: D, the id 00012001, length code 1, data
        // 00 and CR make 13 characters.
        QCOMPARE(QString::fromStdString(pty.read(13)), QString("D00012001100\r"));

        const Bytes position = pack_motion_command(CAN_FUNC_POSITION, true, 1.0);  // 22 bytes
        bus->send(fd_message(0x11001, position, true));
        // CAN-FD has no length of 22, so the data is padded to 24 bytes, length code C. That gives
        // 48 hex digits and a line of 1 + 8 + 1 + 48 + 1 = 59 characters.
        const std::string line = pty.read(1 + 8 + 1 + 48 + 1);
        // B instead of D marks a frame sent with bit-rate switching.
        QCOMPARE(line.substr(0, 10), std::string("B00011001C"));
        // Data starts at column 10 and the 22 real bytes fill 44 digits, so padding begins at
        // column 54.
        QCOMPARE(line.substr(10 + 44), std::string("0000\r"));  // two padding bytes

        bus->shutdown();
        QCOMPARE(QString::fromStdString(pty.read(2)), QString("C\r"));
        bus->shutdown();  // a second call does nothing
        QCOMPARE(pty.read(1, 100).size(), size_t(0));
        // A closed bus must report a send as an error and not drop the frame silently.
        QVERIFY_THROWS_EXCEPTION(BusError, bus->send(fd_message(0x12001, {0})));
    }

    // Each case starts from a valid message and spoils one property, so the exception can be laid
    // to that property alone.
    void encoding_refusals() {
        CanMessage m = fd_message(0x12001, {0});
        m.is_extended_id = false;
        QVERIFY_THROWS_EXCEPTION(BusError, SlcanFdBus::encode_message(m));
        m = fd_message(0x12001, {0});
        m.is_fd = false;
        QVERIFY_THROWS_EXCEPTION(BusError, SlcanFdBus::encode_message(m));
        try {
            SlcanFdBus::encode_message(fd_message(0x12001, Bytes(65, 0)));
            QFAIL("65 bytes must be refused");
        } catch (const BusError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QString("CAN-FD数据不能超过64字节。"));
        }
        // The seven-digit id is filled up to eight digits, and an empty frame ends right after its
        // length code 0.
        QCOMPARE(SlcanFdBus::encode_message(fd_message(0x1ABCDEF, {})),
                 std::string("D01ABCDEF0\r"));
    }

    // A line is a type letter, eight id digits, one length code and two digits for each byte. Rows
    // with valid false carry zeros in the other columns, which decoding() does not reach.
    void decoding_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<uint>("id");
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("fd");
        QTest::addColumn<bool>("brs");
        // After id 00022001 and code 1 comes 0300; only the first byte, 03, belongs to the frame.
        QTest::newRow("D") << "D000220011"
                              "0300"
                           << true << 0x22001u << 1 << true << false;
        QTest::newRow("B") << "B00022001203AA" << true << 0x22001u << 2 << true << true;
        QTest::newRow("T classic") << "T0000012331A2B3C" << true << 0x123u << 3 << false << false;
        QTest::newRow("lower-case hex data")
            << "D0002200110ab" << true << 0x22001u << 1 << true << false;
        // When text is cut at CR, the LF of a CR LF pair stays in front of the next line, so a
        // leading LF must be skipped.
        QTest::newRow("line feed left from CR LF")
            << "\nD000220011FF" << true << 0x22001u << 1 << true << false;
        QTest::newRow("extra characters ignored")
            << "D000220011FFEE" << true << 0x22001u << 1 << true << false;
        QTest::newRow("lower-case d") << "d000220011FF" << false << 0u << 0 << false << false;
        QTest::newRow("t line") << "t1233AABBCC" << false << 0u << 0 << false << false;
        QTest::newRow("answer z") << "z" << false << 0u << 0 << false << false;
        QTest::newRow("empty") << "" << false << 0u << 0 << false << false;
        // Code F stands for 64 bytes and the row gives 63. Too little data makes the line invalid,
        // while too much is merely ignored.
        QTest::newRow("code F, too short") << QString("D00022001F") + QString("00").repeated(63)
                                           << false << 0u << 0 << false << false;
        QTest::newRow("bad id digit") << "D0002200G1FF" << false << 0u << 0 << false << false;
        QTest::newRow("bad data digit") << "D000220011FX" << false << 0u << 0 << false << false;
        QTest::newRow("too short for id") << "D0002" << false << 0u << 0 << false << false;
        // Plain extra characters after the data are ignored, but a non-ASCII one in the same place
        // spoils the whole line.
        QTest::newRow("non-ascii")
            << QString("D000220011FF\u00e9") << false << 0u << 0 << false << false;
    }
    void decoding() {
        QFETCH(QString, line);
        QFETCH(bool, valid);
        QFETCH(uint, id);
        QFETCH(int, length);
        QFETCH(bool, fd);
        QFETCH(bool, brs);
        const auto m = SlcanFdBus::decode_line(line.toStdString());
        QCOMPARE(m.has_value(), valid);
        if (!m) return;
        QCOMPARE(m->arbitration_id, id);
        QCOMPARE(int(m->data.size()), length);
        // Holds for the classic T frame too, since its id also has eight digits.
        QVERIFY(m->is_extended_id && m->is_rx);
        QCOMPARE(m->is_fd, fd);
        QCOMPARE(m->bitrate_switch, brs);
    }

    void receiving_from_the_adapter() {
        PtyAdapter pty;
        QVERIFY(pty.ok());
        auto bus = open_on(pty);
        // Noise, then two frames in one write, the second after a CR LF.
        pty.write(
            "z\rd00022001100\rt1231AA\rgarbage\rD00022001F00\rB00022001203AA\r\nD000220011"
            "07\r");
        // One call must pass over all the lines that are no valid frame, including a D line with
        // code F but a single byte, and return the B frame: code 2, data 03 AA.
        auto first = bus->recv(1.0);
        QVERIFY(first);
        QVERIFY(first->bitrate_switch);
        QCOMPARE(first->data, (Bytes{0x03, 0xAA}));
        auto second = bus->recv(0.0);  // already buffered: no waiting needed
        QVERIFY(second);
        QCOMPARE(second->data, (Bytes{0x07}));
        // With nothing left to read, a timeout gives an empty result, not an exception.
        QVERIFY(!bus->recv(0.05));

        // A frame split across two reads.
        pty.write("D0002200");
        // The half line must outlive this timeout. Joined with the rest it reads D00022001100: id
        // 00022001, code 1, data 00.
        QVERIFY(!bus->recv(0.05));
        pty.write("1100\r");
        auto third = bus->recv(1.0);
        QVERIFY(third);
        QCOMPARE(third->arbitration_id, 0x22001u);
    }

    // The loss may not show in the first call, so recv is repeated for up to three seconds; empty
    // results are accepted until the BusError comes.
    void adapter_vanishing_fails_recv() {
        PtyAdapter pty;
        QVERIFY(pty.ok());
        auto bus = open_on(pty);
        pty.close();
        QElapsedTimer timer;
        timer.start();
        try {
            while (timer.elapsed() < 3000) bus->recv(0.1);
            QFAIL("recv kept returning after the adapter vanished");
        } catch (const BusError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains("串口"), e.what());
        }
    }

    void worker_reports_the_vanished_adapter() {
        PtyAdapter pty;
        QVERIFY(pty.ok());
        CanWorker worker;
        QSignalSpy errors(&worker, &CanWorker::error_occurred);
        QSignalSpy pdo(&worker, &CanWorker::pdo_received);
        QVERIFY(worker.connect_bus(INTERFACE_SLCAN_FD, pty.path(), 1000000, 1000000, 1));
        QCOMPARE(QString::fromStdString(pty.read(INIT_LINES.size())),
                 QString::fromStdString(INIT_LINES));
        // A status reply reaches the window.
        pty.write(SlcanFdBus::encode_message(fd_message(0x22001, pack_commander(Bytes(15, 0)))));
        // The reply must have arrived before the port is closed. QTRY_COMPARE runs the event loop
        // while it waits, so signals queued from another thread can be delivered.
        QTRY_COMPARE(pdo.count(), 1);
        pty.close();
        QTRY_COMPARE(errors.count(), 1);
        QVERIFY2(errors.at(0).at(0).toString().startsWith("CAN 接收异常: "),
                 qPrintable(errors.at(0).at(0).toString()));
        worker.disconnect_bus();
    }
};

QTEST_GUILESS_MAIN(TestSlcanFd)
#include "test_slcan_fd.moc"
