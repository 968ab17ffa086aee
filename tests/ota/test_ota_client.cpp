// The bootloader client against the simulated drive's bootloader, with replies lost,
// duplicated or withheld. An upload that reports success must have written exactly the image.
#include <QtTest>
#include <random>

#include "ota/ota_client.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "sim/sim_network.h"

namespace {

// Holds one simulated drive, a bus on its network and the client under test. Members are
// initialised in declaration order, so the network exists before the bus uses it, and the bus
// before the client.
struct Rig {
    std::shared_ptr<SimNetwork> network = std::make_shared<SimNetwork>();
    std::shared_ptr<SimBus> bus;
    OtaClient client;

    // The comma expression adds the drive before the bus is created, so both happen in one
    // initialiser. `node` is the address the client starts with and need not match the drive's
    // own.
    explicit Rig(SimDriveConfig drive = {}, int node = 1)
        : bus((network->add_drive(drive), std::make_shared<SimBus>(network, 1000000))),
          client(bus, node) {}

    // Index 0 is the only drive the constructor adds. The image is copied out inside the callback,
    // so the caller keeps no reference into the drive.
    Bytes written() {
        Bytes image;
        network->with_drive(0, [&](SimDrive& d) { image = d.written_image(); });
        return image;
    }
    bool in_bootloader() {
        bool boot = false;
        network->with_drive(0, [&](SimDrive& d) { boot = d.in_bootloader(); });
        return boot;
    }
};

// A drive that already runs its bootloader.
SimDriveConfig bootloader_drive() {
    SimDriveConfig drive;
    drive.in_bootloader = true;
    return drive;
}

// A fixed seed gives the same bytes on every run; a different seed gives a different image of the
// same size.
Bytes random_image(size_t size, uint32_t seed = 7) {
    std::mt19937 random(seed);
    Bytes image(size);
    for (auto& b : image) b = uint8_t(random());
    return image;
}

// Runs the whole sequence in the order the drive needs and returns the version reported after GO.
// The page count rounds up: with 2,048-byte pages, 2,000 bytes need one page and 2,049 would need
// two.
uint32_t upload(OtaClient& client, const Bytes& image) {
    client.probe();
    client.erase(int((image.size() + OtaClient::PAGE_SIZE - 1) / OtaClient::PAGE_SIZE));
    client.set_manifest(image);
    client.write(image);
    return client.verify_and_go();
}

// Catches only `Error` and types derived from it; another exception escapes and fails the test, so
// the comparison checks the kind of failure as well as its text.
template <class Error, class F>
QString error_text(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("(no error)");
}

}  // namespace

class TestOtaClient : public QObject {
    Q_OBJECT
  private slots:
    void full_upload_from_the_application() {
        Rig rig;
        // One byte per part: 01, 04, 0B, 4B is v1.4.11 build 75.
        QCOMPARE(rig.client.read_app_version(), 0x01040B4Bu);
        rig.client.enter_bootloader();
        QVERIFY(rig.in_bootloader());
        const Bytes image = random_image(106496);  // 1,902 chunks: the sequence wraps seven times
        QList<int> erased, written;
        rig.client.probe();
        // Packs both callback arguments into one number, so the last of 52 pages gives 52 * 100 +
        // 52 = 5252.
        rig.client.erase(52, [&](int done, int total) { erased << done * 100 + total; });
        rig.client.set_manifest(image);
        rig.client.write(image, [&](int done, int total) {
            // Chunk 257 is the first after a full round of 256 sequence numbers; 1,902 is the
            // last. Each must be reported exactly once.
            if (done == total || done == 257) written << done;
        });
        QCOMPARE(erased.size(), 52);
        QCOMPARE(erased.last(), 5252);
        QCOMPARE(written, (QList<int>{257, 1902}));
        QCOMPARE(rig.client.verify_and_go(), 0x01040B4Bu);
        QVERIFY(!rig.in_bootloader());
        QVERIFY(rig.written() == image);
        QVERIFY(!rig.client.legacy_manifest);
    }

    void lost_and_duplicated_acknowledgements_data() {
        QTest::addColumn<double>("drop");
        QTest::addColumn<double>("duplicate");
        QTest::newRow("lost") << 0.3 << 0.0;
        QTest::newRow("duplicated") << 0.0 << 0.5;
        QTest::newRow("both") << 0.2 << 0.3;
    }
    void lost_and_duplicated_acknowledgements() {
        QFETCH(double, drop);
        QFETCH(double, duplicate);
        Rig rig(bootloader_drive());
        rig.network->set_faults({drop, duplicate, 0.0, 0.0, 11, FC_WRITE});
        // At 56 bytes a chunk this makes 19 chunks, the last one short.
        const Bytes image = random_image(1024);
        upload(rig.client, image);
        QVERIFY(rig.written() == image);
    }

    void late_acknowledgements_of_the_previous_chunk_are_skipped() {
        SimDriveConfig drive = bootloader_drive();
        drive.late_previous_ack = true;
        Rig rig(drive);
        const Bytes image = random_image(2000);
        upload(rig.client, image);
        QVERIFY(rig.written() == image);
    }

    void cursor_jumping_ahead_fails() {
        SimDriveConfig drive = bootloader_drive();
        drive.cursor_jump_at = 3;
        Rig rig(drive);
        const Bytes image = random_image(512);
        rig.client.probe();
        rig.client.erase(1);
        rig.client.set_manifest(image);
        // The host has sent four chunks of 56 bytes, 224 or 0xE0 past 0x08004000, while the device
        // claims 8 bytes more. Going on would leave a gap in the image, so the client must stop.
        QCOMPARE(error_text<OtaRuntimeError>([&] { rig.client.write(image); }),
                 QString("WRITE cursor advanced unexpectedly: device=0x080040E8, host=0x080040E0"));
    }

    void every_acknowledgement_lost_fails() {
        Rig rig(bootloader_drive());
        const Bytes image = random_image(64);
        rig.client.probe();
        rig.client.erase(1);
        rig.client.set_manifest(image);
        // Set only now, so that probe, erase and manifest run without faults and the failure can
        // come only from the write.
        rig.network->set_faults({1.0, 0.0, 0.0, 0.0, 1, FC_WRITE});
        try {
            rig.client.write(image);
            QFAIL("the write must fail");
        } catch (const OtaTimeoutError& e) {
            QCOMPARE(QString(e.what()),
                     QString("WRITE response lost at 0x08004000 after 10 attempts"));
            QVERIFY(e.cause());
        }
        // The failed write must not have led to GO.
        QVERIFY(rig.in_bootloader());
    }

    void wrong_image_fails_verification() {
        Rig rig(bootloader_drive());
        const Bytes image = random_image(512), other = random_image(512, 8);
        rig.client.probe();
        rig.client.erase(1);
        rig.client.set_manifest(image);
        // Same length as the announced image but different content, so the write itself succeeds
        // and only the verification can notice.
        rig.client.write(other);
        QCOMPARE(error_text<OtaRuntimeError>([&] { rig.client.verify_and_go(); }),
                 QString("device CRC/vector verification failed"));
        QVERIFY(rig.in_bootloader());
    }

    void legacy_manifest() {
        SimDriveConfig drive = bootloader_drive();
        drive.legacy_manifest_only = true;
        Rig rig(drive);
        const Bytes image = random_image(2048);
        upload(rig.client, image);
        // The client has to find out by itself that the drive takes only the old form; the full
        // upload checks that the flag otherwise stays false.
        QVERIFY(rig.client.legacy_manifest);
        const Bytes written = rig.written();  // the legacy form gives no length: the whole area
        QCOMPARE(written.size(), size_t(SimDrive::APP_SIZE));
        QVERIFY(Bytes(written.begin(), written.begin() + 2048) == image);
    }

    void erase_timeout_on_the_first_pass_only() {
        SimDriveConfig drive = bootloader_drive();
        drive.silent_first_erase = true;
        Rig rig(drive);
        QElapsedTimer timer;
        timer.start();
        // Must return normally although the first pass gets no answer: a later pass has to
        // complete the erase.
        rig.client.erase(2);
        QVERIFY(timer.elapsed() >= 3000);  // the first pass waited its full deadline
        const Bytes image = random_image(256);
        rig.client.set_manifest(image);
        rig.client.write(image);
        rig.client.verify_and_go();
        QVERIFY(rig.written() == image);
    }

    void application_returns_on_another_node() {
        SimDriveConfig drive = bootloader_drive();
        drive.node_after_go = 7;
        Rig rig(drive);
        upload(rig.client, random_image(128));
        // The client takes over the node the application answered from, replacing the 1 it was
        // created with.
        QCOMPARE(rig.client.node, 7);
    }

    void discovery_by_broadcast() {
        SimDriveConfig drive = bootloader_drive();
        drive.node = 4;
        // The client starts on node 200, where no drive listens, so only a broadcast can find the
        // drive on node 4.
        Rig rig(drive, 200);
        const Bytes identity = rig.client.probe_any();
        QCOMPARE(rig.client.node, 4);
        QCOMPARE(int(identity[26]), 4);
        // The drive is still in its bootloader, so no application answers within the 0.2 s.
        QCOMPARE(error_text<OtaTimeoutError>([&] { rig.client.read_app_version_any(0.2); }),
                 QString("timeout waiting for any motor application"));
    }

    void refusals_and_time_outs() {
        Rig rig;
        // The application is running and answers the probe, hence a runtime error and not a
        // timeout.
        QCOMPARE(error_text<OtaRuntimeError>([&] { rig.client.probe(); }),
                 QString("device did not identify itself as CAN bootloader"));
        // Starts the motor by handing the command straight to the drive, without its first packed
        // byte. It must come before the request below, which the application refuses while the
        // motor is enabled.
        rig.network->with_drive(0, [](SimDrive& d) {
            const Bytes velocity = pack_motion_command(CAN_FUNC_VELOCITY, true, 1.0);
            d.handle(CAN_FUNC_VELOCITY, 1, ByteView(velocity).subspan(1), 0);
        });
        QCOMPARE(error_text<OtaRuntimeError>([&] { rig.client.enter_bootloader(); }),
                 QString("application refused OTA; stop/disable the motor first"));
        // A second client on the same bus, addressing a node without a drive, with a short
        // timeout.
        OtaClient nobody(rig.bus, 9, 0.2);
        QCOMPARE(error_text<OtaTimeoutError>([&] { nobody.read_app_version(); }),
                 QString("timeout waiting for function 0x001E0"));
    }

    void crc_is_the_common_crc32() {
        const char* text = "123456789";
        // 0xCBF43926 is the standard CRC-32 check value for these nine digits; the length leaves
        // out the terminating zero.
        QCOMPARE(image_crc32(ByteView(reinterpret_cast<const uint8_t*>(text), 9)), 0xCBF43926u);
    }
};

// Runs the tests with a QCoreApplication, without a GUI. The .moc include after it is needed
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestOtaClient)
#include "test_ota_client.moc"
