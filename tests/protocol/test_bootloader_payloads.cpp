// Bootloader payload codecs: erase, set address in both forms, write chunk and the status with
// cursor, packed by the client and read by the drive's bootloader, and back.
#include <QtTest>

#include "minimum_size.h"
#include "protocol/bootloader_payloads.h"

namespace {

// Sizes are the shortest payloads these decoders accept. For the erase request, check_minimum_size
// expects 3 bytes to be refused and 4 and 5 to be read. The explicit bool() makes each lambda
// return bool, so it converts to the table's plain function pointer. Set address can't be listed
// here, because it accepts 4 bytes but refuses 5.
const MinimumSize MINIMUM_SIZES[] = {
    {"erase request", 4, 0, [](ByteView p) { return bool(unpack_erase_request(p)); }},
    {"erase answer", 5, 0, [](ByteView p) { return bool(unpack_erase_answer(p)); }},
    {"write request", 2, 0, [](ByteView p) { return bool(unpack_write_request(p)); }},
    {"status with cursor", 5, 0, [](ByteView p) { return bool(unpack_bootloader_status(p)); }},
};

}  // namespace

// Qt Test pairs a slot with the one of the same name plus _data and runs it once per row, so the
// two must be renamed together.
class TestBootloaderPayloads : public QObject {
    Q_OBJECT
  private slots:
    void short_payloads_are_rejected_data() { add_minimum_size_rows(MINIMUM_SIZES); }
    // The row is an index into MINIMUM_SIZES, so both slots must use the same table.
    void short_payloads_are_rejected() {
        QFETCH(int, row);
        check_minimum_size(MINIMUM_SIZES[row]);
    }

    // Literal bytes pin the wire order, which round trips can't: a byte swap made by both packer
    // and reader would cancel out. The cursor 0x08004038 travels low byte first as 38 40 00 08.
    void answer_layout() {
        // Write answer: status, cursor after the chunk, the next sequence expected.
        const Bytes write{0x00, 0x38, 0x40, 0x00, 0x08, 0x01};
        QCOMPARE(pack_bootloader_status({0, 0x08004038, 1}), write);
        const auto status = unpack_bootloader_status(write);
        QCOMPARE(status->status, 0);
        QCOMPARE(status->cursor, 0x08004038u);
        QCOMPARE(status->next_sequence, std::optional<uint8_t>(1));
        // Older bootloaders stop after the cursor.
        QCOMPARE(pack_bootloader_status({1, 0x08004000, std::nullopt}),
                 (Bytes{0x01, 0x00, 0x40, 0x00, 0x08}));
        // Dropping the sixth byte must leave the sequence absent, not 0, since 0 is a valid
        // sequence.
        QVERIFY(!unpack_bootloader_status(ByteView(write).first(5))->next_sequence);
        // Erase answer: status, the page, the count of the request.
        QCOMPARE(pack_erase_answer({0, 9, 52}), (Bytes{0x00, 0x09, 0x00, 0x34, 0x00}));
    }

    void requests_layout() {
        QCOMPARE(pack_erase_request(8, 52), (Bytes{0x08, 0x00, 0x34, 0x00}));
        // Base, length and CRC are three 32-bit words, low byte first, so 0xCAFEF00D ends the
        // payload as 0D F0 FE CA.
        QCOMPARE(pack_manifest_request(0x08004000, 0x100, 0xCAFEF00D),
                 (Bytes{0x00, 0x40, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x0D, 0xF0, 0xFE, 0xCA}));
        QCOMPARE(pack_address_request(0x08004000), (Bytes{0x00, 0x40, 0x00, 0x08}));
        QCOMPARE(pack_write_request(7, Bytes{0xAA, 0xBB}), (Bytes{0x07, 0xAA, 0xBB}));
    }

    void round_trips() {
        const auto erase = unpack_erase_request(pack_erase_request(8, 52));
        QCOMPARE(erase->first_page, 8);
        QCOMPARE(erase->page_count, 52);

        const auto page = unpack_erase_answer(pack_erase_answer({3, 60, 52}));
        QCOMPARE(page->status, 3);
        QCOMPARE(page->page, 60);
        QCOMPARE(page->page_count, 52);

        Bytes chunk(56);
        // Values wrap at 256 (index 37 gives 259, stored as 3), yet all 56 differ, so a shifted or
        // swapped byte shows up.
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i * 7);
        const auto write = unpack_write_request(pack_write_request(255, chunk));
        QCOMPARE(int(write->sequence), 255);
        QCOMPARE(write->data, chunk);

        // A next sequence of 0 must come back as a present 0, not be taken for the short form.
        const auto status = unpack_bootloader_status(pack_bootloader_status({2, 0x0801DFF8, 0}));
        QCOMPARE(status->status, 2);
        QCOMPARE(status->cursor, 0x0801DFF8u);
        QCOMPARE(status->next_sequence, std::optional<uint8_t>(0));
    }

    void set_address_forms_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("manifest");
        QTest::newRow("too short for the address") << 3 << false << false;
        QTest::newRow("legacy address") << 4 << true << false;
        QTest::newRow("between the forms") << 5 << false << false;
        QTest::newRow("one short of the manifest") << 11 << false << false;
        QTest::newRow("manifest") << 12 << true << true;
        QTest::newRow("manifest with padding") << 13 << true << true;
    }
    void set_address_forms() {
        QFETCH(int, size);
        QFETCH(bool, accepted);
        QFETCH(bool, manifest);
        // One 12-byte manifest serves every row: resizing to 4 leaves just the base address, and
        // 13 appends one zero byte.
        Bytes p = pack_manifest_request(0x08004000, 0x1234, 0x89ABCDEF);
        p.resize(size_t(size), 0);
        const auto request = unpack_set_address_request(p);
        QCOMPARE(request.has_value(), accepted);
        if (!request) return;
        QCOMPARE(request->base, 0x08004000u);
        // The 4-byte form must report length and CRC as absent, so a reader can tell it from a
        // manifest that carries zeros.
        QCOMPARE(request->length, manifest ? std::optional<uint32_t>(0x1234) : std::nullopt);
        QCOMPARE(request->crc, manifest ? std::optional<uint32_t>(0x89ABCDEF) : std::nullopt);
    }
};

QTEST_APPLESS_MAIN(TestBootloaderPayloads)
#include "test_bootloader_payloads.moc"
