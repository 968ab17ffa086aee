// The USB CAN-FD adapter layer against a scripted gs_usb device: opening, timing and start,
// channel selection, framing in both directions and closing.
#include <QtTest>

#include "can/can_worker.h"
#include "can/candle_api_bus.h"
#include "protocol/commander.h"
#include "scripted_gs_usb.h"
#include "test_frames.h"

namespace {

// Holds one shared state per fake adapter, with serials[i] belonging to states[i]. Each bus works
// on the same state objects through the lister, so a test can change a device before opening it
// and read what the device recorded after the bus has gone.
struct Rig {
    std::vector<std::shared_ptr<ScriptedGsUsbState>> states;
    std::vector<std::string> serials;

    // Every adapter gets the same channel count. The product text depends on position:
    // scan_records expects the name gs_usb for the first adapter and CANable2 for the second, so
    // the order of the serials matters there.
    explicit Rig(std::vector<std::string> serial_numbers, int channels = 1)
        : serials(std::move(serial_numbers)) {
        for (size_t i = 0; i < serials.size(); ++i) {
            states.push_back(std::make_shared<ScriptedGsUsbState>());
            states.back()->channels = channels;
            states.back()->product = i == 0 ? "" : "CANable2";
            states.back()->serial = serials[i];
        }
    }
    // The adapter list as the real scan makes it, over the scripted devices.
    CandleDeviceLister lister() {
        // Captures the rig by pointer, so the rig must outlive every call of the returned lister.
        // The fake devices are built afresh on each call and share the rig's states, so two scans
        // or two buses see the same adapter.
        return [this] {
            std::vector<std::shared_ptr<gs_usb::UsbDevice>> devices;
            for (const auto& state : states)
                devices.push_back(std::make_shared<ScriptedUsbDevice>(state));
            return gs_usb::list_adapters(devices);
        };
    }
    // The nominal rate is fixed at 1 Mbit/s; a test can vary only the data rate. Failures leave as
    // exceptions from the CandleApiBus constructor.
    std::unique_ptr<CandleApiBus> open(const QString& channel, int data_bitrate = 5000000) {
        return std::make_unique<CandleApiBus>(channel, 1000000, data_bitrate, lister());
    }
};

// Reads a request's payload as little-endian 32-bit words. Up to three left-over bytes at the end
// are dropped, and a payload shorter than four bytes gives an empty list, so callers that index
// the result rely on a full word being there.
QList<uint> u32s(const Bytes& b) {
    QList<uint> out;
    for (size_t i = 0; i + 4 <= b.size(); i += 4) out << le::u32(b, i);
    return out;
}

// Returns the text of the BusError that opening raises. If opening succeeds, the temporary bus is
// destroyed at once and a null string comes back, which differs from every expected refusal text.
// Other exception types pass through and fail the test.
QString refusal(Rig& rig, const QString& channel) {
    try {
        rig.open(channel);
    } catch (const BusError& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

}  // namespace

// Qt Test runs each private slot as a test and feeds a slot from the one of the same name ending
// in _data, once per row. Apart from the real scans, each test builds its own devices, so no
// recorded request leaks from one test or row to the next.
class TestCandle : public QObject {
    Q_OBJECT
  private slots:
    void open_timing_and_start_sequence() {
        Rig rig({"1234"});
        auto bus = rig.open("1234:0");
        // Copies the request log while the bus is still open, so it holds the opening sequence
        // alone. The exact count of six makes an extra or repeated request fail as well as a
        // missing one.
        const auto r = rig.states[0]->requests();
        QCOMPARE(r.size(), size_t(6));
        QCOMPARE(r[0].request, uint8_t(gs_usb::HOST_FORMAT));
        QCOMPARE(u32s(r[0].data), QList<uint>{0xBEEF});
        QCOMPARE(r[1].request, uint8_t(gs_usb::DEVICE_CONFIG));
        QCOMPARE(r[2].request, uint8_t(gs_usb::BT_CONST_EXT));
        QCOMPARE(r[3].request, uint8_t(gs_usb::BITTIMING));
        // With one more quantum for the sync segment, a bit lasts 1 + 147 + 1 + 21 = 170 quanta.
        // At 1 Mbit/s and a prescaler of 1 (the last word) that means a 170 MHz clock.
        QCOMPARE(u32s(r[3].data), (QList<uint>{147, 1, 21, 21, 1}));
        QCOMPARE(r[4].request, uint8_t(gs_usb::DATA_BITTIMING));
        // The same clock with 1 + 28 + 1 + 4 = 34 quanta per bit gives 170 / 34 = 5 Mbit/s.
        QCOMPARE(u32s(r[4].data), (QList<uint>{28, 1, 4, 4, 1}));
        QCOMPARE(r[5].request, uint8_t(gs_usb::MODE));
        const QList<uint> mode = u32s(r[5].data);
        QCOMPARE(mode[0], gs_usb::MODE_START);
        // The flags are tested bit by bit, so further flags in the same word would not fail the
        // test.
        QVERIFY(mode[1] & gs_usb::MODE_FLAG_FD);
        QVERIFY(mode[1] & gs_usb::MODE_FLAG_BERR_REPORTING);
        QVERIFY(mode[1] & gs_usb::MODE_FLAG_HW_TIMESTAMP);  // the device offers it

        auto slow = Rig({"9"});
        slow.open("9", 1000000);  // a 1M data phase takes brp 5
        // The segments stay as for 5 Mbit/s and only the prescaler grows: 34 × 5 = 170 clock ticks
        // per bit, hence 1 Mbit/s. The bus is already destroyed here, but anything its closing
        // sent comes after index 4.
        QCOMPARE(u32s(slow.states[0]->requests()[4].data), (QList<uint>{28, 1, 4, 4, 5}));
    }

    // A row with device -1 uses only the text column; any other row uses only device and index.
    // The channel string is either a serial or list position alone, or one followed by a colon and
    // a channel number.
    void channel_selection_data() {
        QTest::addColumn<QStringList>("serials");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<int>("device");  // which adapter was opened, -1 for a refusal
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("text");
        // Without a colon the channel defaults to 0.
        QTest::newRow("serial alone") << QStringList{"AAAA", "1234"} << 1 << "1234" << 1 << 0 << "";
        // No adapter has the serial "0", so the part before the colon is taken as a list position:
        // first adapter, second channel.
        QTest::newRow("list position") << QStringList{"AAAA", "BBBB"} << 2 << "0:1" << 0 << 1 << "";
        // The same string as in the row above now matches the serial of the second adapter, so
        // device 1 is expected instead of device 0.
        QTest::newRow("serial beats position")
            << QStringList{"AAAA", "0"} << 2 << "0:1" << 1 << 1 << "";
        // The adapter abc is not in the list either, yet the format text is expected: the channel
        // part is checked before the adapter is looked up.
        QTest::newRow("bad index") << QStringList{"AAAA"} << 1 << "abc:x" << -1 << 0
                                   << "CANable2通道格式应为“序列号:通道号”，例如 1234:0。";
        QTest::newRow("unknown adapter") << QStringList{"AAAA"} << 1 << "5678:0" << -1 << 0
                                         << "未找到所选CANable2；请重新扫描设备。";
        // Channels count from 0, so an adapter with two of them offers 0 and 1, and 2 is the first
        // to be refused.
        QTest::newRow("missing channel")
            << QStringList{"AAAA"} << 2 << "AAAA:2" << -1 << 0 << "CANable2不存在通道 2。";
        // -1 parses as a number, so it gets the missing-channel text and not the format text.
        QTest::newRow("negative channel")
            << QStringList{"AAAA"} << 1 << "AAAA:-1" << -1 << 0 << "CANable2不存在通道 -1。";
    }
    void channel_selection() {
        QFETCH(QStringList, serials);
        QFETCH(int, channels);
        QFETCH(QString, channel);
        QFETCH(int, device);
        QFETCH(int, index);
        QFETCH(QString, text);
        std::vector<std::string> s;
        for (const auto& serial : serials) s.push_back(serial.toStdString());
        Rig rig(s, channels);
        if (device < 0) {
            QCOMPARE(refusal(rig, channel), text);
            for (auto& state : rig.states) QVERIFY(state->requests().empty());  // nothing opened
            // Must leave here, because device is -1 and would be used as an index below.
            return;
        }
        auto bus = rig.open(channel);
        // The chosen adapter must have received requests and every other one none.
        for (int i = 0; i < int(rig.states.size()); ++i)
            QCOMPARE(rig.states[size_t(i)]->requests().empty(), i != device);
        // The bus is still alive, so the last request is the final one of the opening, and it must
        // carry the selected channel number.
        QCOMPARE(int(rig.states[size_t(device)]->requests().back().channel), index);
    }

    void timing_refusal_closes_the_channel() {
        Rig rig({"1234"});
        // 12 MHz / 5 Mbit/s is 2.4 clock ticks per bit, which no whole number of quanta can give.
        rig.states[0]->clock_hz = 12000000;  // no 5 Mbit/s data phase from 12 MHz
        QCOMPARE(refusal(rig, "1234"), QString("CANable2无法配置数据相位 5Mbit/s。"));
        const auto r = rig.states[0]->requests();
        QCOMPARE(r.back().request, uint8_t(gs_usb::MODE));
        // By the time the data timing is refused the device has been opened, so the constructor
        // must reset the channel before it throws. The reset has to be the last request recorded.
        QCOMPARE(u32s(r.back().data)[0], gs_usb::MODE_RESET);

        // Listed while a driver held it, so its lack of CAN-FD shows only once it is opened.
        auto classic = std::make_shared<ScriptedGsUsbState>();
        classic->features = 0;
        // A hand-made lister is needed because the normal scan leaves out a device without CAN-FD,
        // as listing_leaves_held_devices_alone shows. The open callback shares ownership of the
        // state, so the entry stays usable after the lister returns.
        const CandleDeviceLister listed_while_held = [classic] {
            gs_usb::DeviceEntry e;
            e.serial = "1";
            e.open = [classic] { return std::make_unique<ScriptedGsUsb>(classic); };
            return std::vector<gs_usb::DeviceEntry>{e};
        };
        try {
            CandleApiBus bus("1", 1000000, 5000000, listed_while_held);
            QFAIL("a classic device must be refused");
        } catch (const BusError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QString("所选设备不支持CAN-FD"));
        }
    }

    void listing_leaves_held_devices_alone() {
        using gs_usb::Holder;
        // All five devices really have two channels, which is what makes the count of 1 for the
        // held ones below meaningful.
        Rig rig({"FREE", "KERN", "PROG", "PERM", "CLASSIC"}, 2);
        rig.states[1]->holder = Holder::KERNEL_DRIVER;
        rig.states[2]->holder = Holder::OTHER_PROGRAM;
        rig.states[3]->holder = Holder::NO_PERMISSION;
        rig.states[4]->features = 0;  // classic CAN: the other scan's business

        const auto records = scan_candle_devices(rig.lister());
        QStringList seen;
        for (const auto& r : records)
            seen << QStringLiteral("%1|%2|%3|%4")
                        .arg(r.index)
                        .arg(r.serial)
                        .arg(r.channels)
                        .arg(r.note);
        // FREE shows its true two channels because it could be asked; the held devices show 1
        // instead. PERM also loses its serial, since it cannot be read without access rights.
        // CLASSIC gets no record at all.
        QCOMPARE(seen, (QStringList{"0|FREE|2|", "1|KERN|1|已被内核驱动gs_usb占用",
                                    "2|PROG|1|正被其他程序或连接使用", "3||1|无权访问该USB设备"}));

        for (const auto& state : rig.states) {
            // Listing may read from a free device but must not claim it or send it control
            // requests that would change its state.
            QCOMPARE(state->claims, 0);
            QVERIFY(state->requests().empty());
        }
        // Only a device nobody holds is asked for its abilities.
        QCOMPARE(rig.states[0]->queries.size(), size_t(2));
        // Stops before index 4: the classic device has no holder set, so the scan is free to ask
        // it.
        for (size_t i = 1; i < 4; ++i) QVERIFY(rig.states[i]->queries.empty());
    }

    void opening_a_held_adapter_data() {
        QTest::addColumn<int>("holder");
        QTest::addColumn<QString>("reason");
        QTest::newRow("kernel driver")
            << int(gs_usb::Holder::KERNEL_DRIVER) << "已被内核驱动gs_usb占用；请改用socketcan接口";
        QTest::newRow("other program")
            << int(gs_usb::Holder::OTHER_PROGRAM) << "正被其他程序或连接使用";
        QTest::newRow("no permission") << int(gs_usb::Holder::NO_PERMISSION) << "无权访问该USB设备";
        // -1 stands for no Holder value. The test then opens a first bus on the adapter and
        // expects the same reason as for a foreign program.
        QTest::newRow("another bus of ours") << -1 << "正被其他程序或连接使用";
    }
    void opening_a_held_adapter() {
        QFETCH(int, holder);
        QFETCH(QString, reason);
        Rig rig({"1234"});
        auto& device = *rig.states[0];
        std::unique_ptr<CandleApiBus> first;
        if (holder < 0)
            first = rig.open("1234");
        else
            device.holder = gs_usb::Holder(holder);
        // Taken after the first bus may have opened, so that bus's own claim is not mistaken for
        // one made by the refused attempt.
        const int claims_before = device.claims;

        const QString text = refusal(rig, "0:0");  // by position: without rights no serial is known
        QVERIFY2(text.startsWith("无法打开CANable2 (open device): " + reason), qPrintable(text));
        QCOMPARE(device.claims, claims_before);  // refused before any claim, so nothing detached

        // The first bus must go before the adapter counts as free. In the rows with a scripted
        // holder the pointer is null and this does nothing; there the next line frees the device.
        first.reset();
        device.holder = gs_usb::Holder::NOBODY;
        auto bus = rig.open("0:0");  // free again: it opens
        QCOMPARE(device.claims, claims_before + 1);
    }

    // Up to 8 bytes the DLC code equals the length. Above that each code stands for a fixed size,
    // such as 9 for 12 bytes, 12 for 24 and 15 for 64, so a length in between takes the next
    // larger one.
    void sending_pads_to_a_dlc_code_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("dlc");
        QTest::newRow("empty") << 0 << 0;
        QTest::newRow("8") << 8 << 8;
        QTest::newRow("9 → 12") << 9 << 9;
        QTest::newRow("22 → 24") << 22 << 12;
        QTest::newRow("64") << 64 << 15;
    }
    void sending_pads_to_a_dlc_code() {
        QFETCH(int, size);
        QFETCH(int, dlc);
        Rig rig({"1"});
        auto bus = rig.open("1");
        // A non-zero fill lets the final loop tell payload bytes from padding.
        Bytes data(size_t(size), 0xA5);
        bus->send(fd_message(0x11001, data, true));
        const Bytes frame = rig.states[0]->bulk_out.at(0);
        // The data area on the wire is 64 bytes whatever the DLC, so an empty message is as long
        // as a full one.
        QCOMPARE(frame.size(), gs_usb::FRAME_HEADER_SIZE + 64);
        QCOMPARE(le::u32(frame, 4), 0x11001u | gs_usb::CAN_EFF_FLAG);
        QCOMPARE(int(frame[8]), dlc);
        QCOMPARE(int(frame[10]), int(gs_usb::FRAME_FLAG_FD | gs_usb::FRAME_FLAG_BRS));
        for (size_t i = 0; i < 64; ++i)
            QCOMPARE(int(frame[gs_usb::FRAME_HEADER_SIZE + i]), i < size_t(size) ? 0xA5 : 0);
    }

    void sending_refuses_65_bytes() {
        Rig rig({"1"});
        auto bus = rig.open("1");
        try {
            bus->send(fd_message(0x11001, Bytes(65, 0)));
            QFAIL("65 bytes must be refused");
        } catch (const BusError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QString("CAN-FD数据不能超过64字节。"));
        }
        // The length is checked before anything reaches the USB pipe, so no cut-off frame goes
        // out.
        QVERIFY(rig.states[0]->bulk_out.empty());
    }

    // Each recv call takes one frame from the queue, so the four calls below meet the four queued
    // frames in order.
    void receiving() {
        Rig rig({"1"}, 2);
        auto bus = rig.open("1:0");
        auto& dev = *rig.states[0];
        const uint8_t fd_brs = gs_usb::FRAME_FLAG_FD | gs_usb::FRAME_FLAG_BRS;
        Bytes twenty(20);
        for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = uint8_t(i);
        dev.queue_in(device_frame(gs_usb::ECHO_ID_RX, 0x22001 | gs_usb::CAN_EFF_FLAG, 9, 0, fd_brs,
                                  twenty, 2500000));
        // An echo ID other than ECHO_ID_RX marks the device's confirmation of a sent frame, which
        // recv reports with is_rx false.
        dev.queue_in(device_frame(3, 0x12001 | gs_usb::CAN_EFF_FLAG, 1, 0, fd_brs,
                                  {0}));  // echo of our frame
        dev.queue_in(device_frame(gs_usb::ECHO_ID_RX, 0x22002 | gs_usb::CAN_EFF_FLAG, 1, 1, fd_brs,
                                  {0}));  // channel 1
        dev.queue_in(
            device_frame(gs_usb::ECHO_ID_RX, 0x123, 2, 0, 0, {1, 2}));  // classic, standard ID

        auto first = bus->recv(1.0);
        QVERIFY(first);
        QCOMPARE(first->arbitration_id, 0x22001u);
        QCOMPARE(first->data, Bytes(twenty.begin(), twenty.begin() + 12));  // cut to DLC 9
        QVERIFY(first->is_extended_id && first->is_fd && first->bitrate_switch && first->is_rx);
        // The device stamp counts microseconds: 2500000 becomes 2.5 seconds.
        QCOMPARE(first->timestamp, 2.5);
        auto echo = bus->recv(1.0);
        QVERIFY(echo);
        QVERIFY(!echo->is_rx);
        QVERIFY(!bus->recv(1.0));  // a frame of the other channel wakes the wait but is not ours
        auto classic = bus->recv(1.0);
        QVERIFY(classic);
        QVERIFY(!classic->is_extended_id && !classic->is_fd);
        QCOMPARE(classic->data, (Bytes{1, 2}));
        QVERIFY(!bus->recv(0.02));
        QVERIFY(!bus->recv(-1.0));  // a negative time-out polls
    }

    void shutdown_twice() {
        Rig rig({"1"});
        auto bus = rig.open("1");
        rig.states[0]->fail_reset = true;  // a failing reset still closes
        bus->shutdown();
        bus->shutdown();
        const auto r = rig.states[0]->requests();
        // Two shutdown calls must give one reset request. The first marks the bus closed although
        // its reset failed, so the second has nothing left to do.
        QCOMPARE(std::count_if(r.begin(), r.end(),
                               [](const auto& c) {
                                   // The request type is tested first, so the payload is only
                                   // decoded for MODE requests.
                                   return c.request == gs_usb::MODE &&
                                          le::u32(c.data, 0) == gs_usb::MODE_RESET;
                               }),
                 1);
        // A closed bus refuses both directions with BusError; even a zero time-out does not return
        // quietly.
        QVERIFY_THROWS_EXCEPTION(BusError, bus->send(fd_message(0x12001, {0})));
        QVERIFY_THROWS_EXCEPTION(BusError, bus->recv(0.0));
    }

    void scan_records() {
        Rig rig({"", "77"}, 2);
        const auto records = scan_candle_devices(rig.lister());
        QCOMPARE(records.size(), size_t(2));
        QCOMPARE(records[0].index, 0);
        QCOMPARE(records[0].product, QString("gs_usb"));
        QCOMPARE(records[0].serial, QString(""));
        QCOMPARE(records[1].product, QString("CANable2"));
        QCOMPARE(records[1].serial, QString("77"));
        QCOMPARE(records[1].channels, 2);
        // An error from the lister must come out as a BusError whose text puts the scan's own
        // prefix before the cause.
        try {
            scan_candle_devices(
                []() -> std::vector<gs_usb::DeviceEntry> { throw BusError("usb gone"); });
            QFAIL("a failing scan must raise");
        } catch (const BusError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QString("canable2扫描失败: usb gone"));
        }
    }

    // The unary plus turns both lambdas into plain function pointers of one type, which the braced
    // list needs. The test passes with or without adapters attached; only a foreign text or
    // another exception type fails it.
    void real_scans_without_adapters() {
        // Whatever USB this machine has, the scans must answer or raise their own texts.
        for (auto scan :
             {+[] { (void)scan_gs_usb_devices(); }, +[] { (void)scan_candle_devices(); }}) {
            try {
                scan();
            } catch (const BusError& e) {
                const QString text = QString::fromUtf8(e.what());
                QVERIFY2(
                    text.startsWith("gs_usb扫描失败: ") || text.startsWith("canable2扫描失败: "),
                    e.what());
            }
        }
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include below is
// required because a Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCandle)
#include "test_candle.moc"
