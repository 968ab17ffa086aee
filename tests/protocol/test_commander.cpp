// Identifier layout, framing, padding, the decoding rule and meaning texts of Commander frames.
#include <QtTest>

#include "protocol/commander.h"

namespace {
// Counts up from start, wrapping at 256. Distinct neighbours make a shifted copy visible.
Bytes seq(size_t n, uint8_t start = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
    return b;
}
// fromStdString reads the text as UTF-8, which the Chinese names need to compare correctly.
QString meaning(uint32_t id, const Bytes& data, bool brs) {
    return QString::fromStdString(frame_meaning(id, data, brs));
}
}  // namespace

// The slots pack_commander and frame_payload hide the free functions of the same names inside this
// class, so calls to the functions under test need the leading ::.
class TestCommander : public QObject {
    Q_OBJECT
  private slots:
    void identifiers() {
        // The function code sits above an 8-bit node: 0x120 shifted left by 8, plus node 1, gives
        // 0x12001.
        QCOMPARE(commander_id(CAN_FUNC_STATUS, 1), 0x12001u);
        // Only the low 8 bits of the node are kept, so 257 becomes 1 and can't spill into the
        // function code.
        QCOMPARE(commander_id(CAN_FUNC_STATUS, 257), commander_id(CAN_FUNC_STATUS, 1));
        QCOMPARE(commander_id(CAN_FUNC_ENUMERATE, CAN_NODE_BROADCAST), 0x1F0FFu);
        // A response adds 0x100 to the function code, so 0x120 becomes 0x220 and the identifier
        // 0x22001.
        QCOMPARE(commander_id(CAN_FUNC_STATUS + CAN_RESPONSE_OFFSET, 1), 0x22001u);
        QCOMPARE(can_id(FC_ERASE, 3), 0x1F103u);
        // The highest code in use keeps identifiers within 18 bits.
        QVERIFY(commander_id(FC_GO + CAN_RESPONSE_OFFSET, 255) < (1u << 18));
    }

    // The frame is one byte longer than the payload because of the length byte in front. 63 is the
    // largest payload, as it fills the 64 bytes of a CAN FD frame.
    void pack_commander_data() {
        QTest::addColumn<int>("payload_size");
        QTest::addColumn<int>("framed_size");
        QTest::newRow("empty") << 0 << 1;
        QTest::newRow("one") << 1 << 2;
        QTest::newRow("position command") << 21 << 22;
        QTest::newRow("largest") << 63 << 64;
    }
    void pack_commander() {
        QFETCH(int, payload_size);
        QFETCH(int, framed_size);
        const Bytes payload = seq(size_t(payload_size));
        const Bytes framed = ::pack_commander(payload);
        // No padding is added here: 21 bytes give 22, although 22 is not a CAN FD data length.
        // Padding belongs to frame_payload.
        QCOMPARE(int(framed.size()), framed_size);
        QCOMPARE(int(framed[0]), payload_size);
        QVERIFY(std::equal(payload.begin(), payload.end(), framed.begin() + 1));
    }

    // With its length byte, a 64-byte payload would need 65 bytes, one more than a CAN FD frame
    // holds. Both functions must throw ProtocolError, and each has its own message, compared word
    // for word.
    void refusals() {
        try {
            ::pack_commander(seq(64));
            // Reached only when nothing was thrown; QFAIL then records the failure and leaves the
            // slot.
            QFAIL("64 bytes must be refused");
        } catch (const ProtocolError& e) {
            QCOMPARE(QString(e.what()), QString("Veltrane payload cannot exceed 63 bytes"));
        }
        try {
            ::frame_payload(seq(64));
            QFAIL("64 bytes must be refused");
        } catch (const ProtocolError& e) {
            QCOMPARE(QString(e.what()), QString("payload exceeds the CAN_ORVA 63-byte limit"));
        }
    }

    // The length byte is counted before rounding up to the next CAN FD length. That is why 8
    // payload bytes need 9 and go out as 12, while 47 need 48 and fit exactly. Above 48 the next
    // step is 64.
    void frame_payload_data() {
        QTest::addColumn<int>("payload_size");
        QTest::addColumn<int>("framed_size");
        QTest::newRow("empty") << 0 << 1;
        QTest::newRow("4 bytes, legal length 5") << 4 << 5;
        QTest::newRow("7 bytes fills 8") << 7 << 8;
        QTest::newRow("8 bytes padded to 12") << 8 << 12;
        QTest::newRow("9 bytes padded to 12") << 9 << 12;
        QTest::newRow("12 bytes padded to 16") << 12 << 16;
        QTest::newRow("47 bytes fills 48") << 47 << 48;
        QTest::newRow("48 bytes padded to 64") << 48 << 64;
        QTest::newRow("63 bytes") << 63 << 64;
    }
    void frame_payload() {
        QFETCH(int, payload_size);
        QFETCH(int, framed_size);
        // Starting at 0x80 keeps the payload free of zeros (63 bytes end at 0xBE), so payload
        // bytes can't pass for padding.
        const Bytes payload = seq(size_t(payload_size), 0x80);
        const Bytes framed = ::frame_payload(payload);
        QCOMPARE(int(framed.size()), framed_size);
        // The first byte holds the payload length without the padding, which lets a receiver cut
        // the padding off again.
        QCOMPARE(int(framed[0]), payload_size);
        QVERIFY(std::equal(payload.begin(), payload.end(), framed.begin() + 1));
        // The rest of the frame must be zero. For an 8-byte payload that is 3 bytes, from index 9
        // to 11.
        QVERIFY(std::all_of(framed.begin() + 1 + payload_size, framed.end(),
                            [](uint8_t b) { return b == 0; }));
    }

    // Up to 8 bytes a length stands for itself; above that it rounds up to a CAN FD step.
    void fd_lengths() {
        QCOMPARE(*fd_padded_length(0), size_t(0));
        QCOMPARE(*fd_padded_length(8), size_t(8));
        QCOMPARE(*fd_padded_length(9), size_t(12));
        QCOMPARE(*fd_padded_length(22), size_t(24));
        // The code belongs to the rounded length: 22 bytes travel as 24, which is DLC 12.
        QCOMPARE(int(*fd_dlc_code(22)), 12);
        QCOMPARE(int(*fd_dlc_code(64)), 15);
        // Lengths past 64 give an empty result rather than being clamped, so callers must test it
        // before dereferencing.
        QVERIFY(!fd_padded_length(65));
    }

    // A frame decodes when its identifier is extended, it has at least one byte, and the first
    // byte announces no more bytes than follow it. Bytes beyond the announced length are dropped.
    void decoding_rule_data() {
        QTest::addColumn<bool>("extended");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("standard id") << false << QByteArray("\x01\x05", 2) << false << QByteArray();
        QTest::newRow("no data") << true << QByteArray() << false << QByteArray();
        QTest::newRow("empty payload") << true << QByteArray(1, '\0') << true << QByteArray();
        // Five bytes in total leave only 4 after the length byte, so an announced 5 is refused.
        // The next row adds the missing byte and passes.
        QTest::newRow("length 5, 5 bytes")
            << true << QByteArray("\x05\x01\x02\x03\x04", 5) << false << QByteArray();
        QTest::newRow("length 5, 6 bytes") << true << QByteArray("\x05\x01\x02\x03\x04\x05", 6)
                                           << true << QByteArray("\x01\x02\x03\x04\x05", 5);
        // The explicit size is needed because the literal contains zero bytes; without it
        // QByteArray would stop at the first one.
        QTest::newRow("padding ignored")
            << true << QByteArray("\x02\xAA\xBB\x00\x00\x00\x00\x00", 8) << true
            << QByteArray("\xAA\xBB", 2);
        // 255 is announced but 63 bytes follow, so the length must be checked before any copy.
        QTest::newRow("length 255") << true << QByteArray(64, '\xFF') << false << QByteArray();
    }
    void decoding_rule() {
        QFETCH(bool, extended);
        QFETCH(QByteArray, data);
        QFETCH(bool, valid);
        QFETCH(QByteArray, payload);
        const Bytes bytes(data.begin(), data.end());
        // 0x22003 is a status response from node 3. The decoder takes the response offset off, so
        // the function compares equal to the request code CAN_FUNC_STATUS.
        const auto frame = decode_commander_frame(0x22003, extended, bytes);
        QCOMPARE(frame.has_value(), valid);
        // Refused rows end here, as there is no frame to look at.
        if (!frame) return;
        QCOMPARE(frame->function, CAN_FUNC_STATUS);
        QCOMPARE(frame->node, 3);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(frame->payload.data()),
                            qsizetype(frame->payload.size())),
                 payload);
    }

    // The text joins the function name, the word for request or response, the node, the payload
    // length and the bit-rate-switch flag.
    void meaning_text_data() {
        QTest::addColumn<uint>("id");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("brs");
        QTest::addColumn<QString>("text");
        QTest::newRow("status request") << 0x12001u << QByteArray(1, '\0') << false
                                        << QString("读取状态请求 (Node:1, Payload:0B, BRS:0)");
        // QByteArray(32, '\x1F') repeats one value, and its first byte acts as the length: 0x1F
        // gives the 31B in the text, not the 32 bytes of data.
        QTest::newRow("status response") << 0x22001u << QByteArray(32, '\x1F') << true
                                         << QString("读取状态响应 (Node:1, Payload:31B, BRS:1)");
        QTest::newRow("enumerate response") << 0x2F003u << QByteArray(28, '\x1B') << false
                                            << QString("枚举设备响应 (Node:3, Payload:27B, BRS:0)");
        // decode_commander_frame refuses empty data, but a named function still gets its text
        // here, with a payload of 0B.
        QTest::newRow("empty data of a named function")
            << 0x12105u << QByteArray() << false
            << QString("清除故障请求 (Node:5, Payload:0B, BRS:0)");
        // 0x1E2FF splits into code 0x1E2 and node 0xFF, so the broadcast node is shown as a plain
        // 255.
        QTest::newRow("broadcast assign")
            << 0x1E2FFu << QByteArray(14, '\x0D') << true
            << QString("按UID设置节点ID请求 (Node:255, Payload:13B, BRS:1)");
        QTest::newRow("bootloader erase")
            << 0x1F103u << QByteArray(1, '\0') << false << QString("非 Commander 报文");
        QTest::newRow("debug command")
            << 0x1A401u << QByteArray(1, '\0') << false << QString("非 Commander 报文");
        QTest::newRow("enter boot response")
            << 0x2E301u << QByteArray(1, '\0') << false << QString("非 Commander 报文");
        // As an identifier, 0x123 means code 0x001 and node 0x23. It must not be mistaken for
        // function code 0x123, which does have a name.
        QTest::newRow("foreign frame")
            << 0x123u << QByteArray(8, '\0') << false << QString("非 Commander 报文");
    }
    void meaning_text() {
        QFETCH(uint, id);
        QFETCH(QByteArray, data);
        QFETCH(bool, brs);
        QFETCH(QString, text);
        QCOMPARE(meaning(id, Bytes(data.begin(), data.end()), brs), text);
    }

    // The function-code table as written down for the drive, literal codes and monitor names.
    void function_code_table_data() {
        // Codes are repeated as literals so that changing a constant fails here. Where a CAN_FUNC_
        // and an FC_ constant share a code, both get a row and must stay equal.
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("constant");
        QTest::addColumn<QString>("name");  // empty: the monitor has no name for it
        QTest::newRow("0x100") << 0x100 << CAN_FUNC_SET_NODE_ID << "设置节点ID";
        QTest::newRow("0x110") << 0x110 << CAN_FUNC_POSITION << "位置命令";
        QTest::newRow("0x111") << 0x111 << CAN_FUNC_VELOCITY << "速度命令";
        QTest::newRow("0x112") << 0x112 << CAN_FUNC_TORQUE << "速度衍生转矩命令";
        QTest::newRow("0x113") << 0x113 << CAN_FUNC_ENCODER_ZERO << "设置编码器零点";
        QTest::newRow("0x114") << 0x114 << CAN_FUNC_CURRENT << "直接电流命令";
        QTest::newRow("0x120") << 0x120 << CAN_FUNC_STATUS << "读取状态";
        QTest::newRow("0x121") << 0x121 << CAN_FUNC_CLEAR_ALARM << "清除故障";
        QTest::newRow("0x122") << 0x122 << CAN_FUNC_START_CALIBRATION << "开始校准";
        QTest::newRow("0x123") << 0x123 << CAN_FUNC_CALIBRATION_STATUS << "读取校准状态";
        QTest::newRow("0x125") << 0x125 << CAN_FUNC_DIAG_TRACE << "读取高速故障瞬态";
        QTest::newRow("0x1A0") << 0x1A0 << CAN_FUNC_READ_PARAM << "读取参数";
        QTest::newRow("0x1A0 FC") << 0x1A0 << FC_READ_PARAM << "读取参数";
        QTest::newRow("0x1A1") << 0x1A1 << CAN_FUNC_WRITE_PARAM << "写入参数";
        QTest::newRow("0x1A1 FC") << 0x1A1 << FC_WRITE_PARAM << "写入参数";
        QTest::newRow("0x1A2") << 0x1A2 << CAN_FUNC_SAVE_PARAM << "保存参数";
        QTest::newRow("0x1A2 FC") << 0x1A2 << FC_SAVE_PARAM << "保存参数";
        QTest::newRow("0x1A3") << 0x1A3 << CAN_FUNC_FACTORY_RESET << "恢复出厂参数";
        QTest::newRow("0x1A3 FC") << 0x1A3 << FC_FACTORY_RESET << "恢复出厂参数";
        QTest::newRow("0x1A4") << 0x1A4 << FC_DEBUG_COMMAND << "";
        QTest::newRow("0x1A5") << 0x1A5 << CAN_FUNC_BCT_SNAPSHOT << "BCT双编码器快照";
        QTest::newRow("0x1E0") << 0x1E0 << CAN_FUNC_READ_VERSION << "读取版本";
        QTest::newRow("0x1E0 FC") << 0x1E0 << FC_READ_VERSION << "读取版本";
        QTest::newRow("0x1E2") << 0x1E2 << CAN_FUNC_ASSIGN_UID << "按UID设置节点ID";
        QTest::newRow("0x1E3") << 0x1E3 << FC_ENTER_BOOT << "";
        QTest::newRow("0x1E4") << 0x1E4 << CAN_FUNC_DATA_BITRATE << "切换CAN-FD速率";
        QTest::newRow("0x1F0") << 0x1F0 << CAN_FUNC_ENUMERATE << "枚举设备";
        QTest::newRow("0x1F0 FC") << 0x1F0 << FC_PROBE << "枚举设备";
        QTest::newRow("0x1F1") << 0x1F1 << FC_ERASE << "";
        QTest::newRow("0x1F2") << 0x1F2 << FC_WRITE << "";
        QTest::newRow("0x1F3") << 0x1F3 << FC_SET_ADDR << "";
        QTest::newRow("0x1F4") << 0x1F4 << FC_VERIFY << "";
        QTest::newRow("0x1F5") << 0x1F5 << FC_GO << "";
    }
    void function_code_table() {
        QFETCH(int, code);
        QFETCH(int, constant);
        QFETCH(QString, name);
        QCOMPARE(constant, code);
        // Code 0x120 with node 7 gives 0x12007 for the request and 0x22007 for the response.
        const uint32_t request = (uint32_t(code) << 8) | 7;
        const uint32_t response = (uint32_t(code + 0x100) << 8) | 7;
        // A code without a name must get the fallback text in both directions.
        if (name.isEmpty()) {
            QCOMPARE(meaning(request, Bytes{0}, false), QString("非 Commander 报文"));
            QCOMPARE(meaning(response, Bytes{0}, false), QString("非 Commander 报文"));
        } else {
            // The first byte, 2, matches the two bytes after it, hence 2B. The response uses
            // length 0 and BRS on, so the two calls differ in each varying part except the node.
            QCOMPARE(meaning(request, Bytes{2, 0, 0}, false),
                     name + "请求 (Node:7, Payload:2B, BRS:0)");
            QCOMPARE(meaning(response, Bytes{0}, true), name + "响应 (Node:7, Payload:0B, BRS:1)");
        }
    }

    // No code outside the table has a monitor name.
    void only_the_table_is_named() {
        // These are the codes with a non-empty name in function_code_table_data. Naming a new code
        // means updating both places.
        const QSet<int> named = {0x100, 0x110, 0x111, 0x112, 0x113, 0x114, 0x120,
                                 0x121, 0x122, 0x123, 0x125, 0x1A0, 0x1A1, 0x1A2,
                                 0x1A3, 0x1A5, 0x1E0, 0x1E2, 0x1E4, 0x1F0};
        // The comparison holds when exactly one side is true: a listed code must have a name and
        // any other must have none. On failure the code is printed in hex.
        for (int code = 0; code < 0x200; ++code)
            QVERIFY2(function_name(code).empty() != named.contains(code),
                     qPrintable(QString::number(code, 16)));
    }

    void bootloader_and_debug_codes_have_no_name() {
        // Goes through the constants rather than literals, so the check follows them if a code is
        // renumbered.
        for (int code :
             {FC_DEBUG_COMMAND, FC_ENTER_BOOT, FC_ERASE, FC_WRITE, FC_SET_ADDR, FC_VERIFY, FC_GO})
            QVERIFY(function_name(code).empty());
    }
};

// No application object is created, so tests added here can't depend on one. The .moc include that
// follows is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(TestCommander)
#include "test_commander.moc"
