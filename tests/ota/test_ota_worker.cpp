// The upgrade worker against simulated drives: the way into the bootloader, the stage lines,
// the confirmation after GO, the image limits, the adapter that cannot be opened, and the
// request to stop. An upgrade that reports success must have left exactly the image in the
// drive's flash, every bus the worker opened must be shut when it ends, and no bus may be
// opened while another is still open.
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <random>

#include "can/adapter_table.h"
#include "common/clock.h"
#include "ota/ota_worker.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "sim/sim_backend.h"

Q_DECLARE_METATYPE(SimDriveConfig)
Q_DECLARE_METATYPE(std::vector<SimDriveConfig>)

namespace {

const QString DONE = QStringLiteral("OTA升级完成，应用已确认启动：v1.4.11 build 75");
const QString SIZE_REFUSED =
    QStringLiteral("固件BIN大小不在应用区范围内，请使用偏移链接的 DRV_FOC.bin");
const QString REQUESTING = QStringLiteral("正在请求应用进入 Bootloader...");
const QString SWITCHING = QStringLiteral("切换到 Bootloader 1M/1M...");
const QString RETRIGGER = QStringLiteral("仍检测到应用，重发进入 Bootloader 命令...");
const QString FALLBACK = QStringLiteral("设备未处于 Bootloader，自动改为从应用程序请求进入...");
const QString LEGACY = QStringLiteral("检测到旧版 Bootloader；使用兼容写入模式");
const QString VERIFYING = QStringLiteral("正在校验 CRC 并启动应用...");
const QString REOPEN_APP =
    QStringLiteral("固件校验和 GO 已成功；重新打开应用总线并确认实际节点...");
const QString WAIT_RELEASE = QStringLiteral("等待 CAN-FD 设备释放...");
const QString UNSUPPORTED = QStringLiteral("OTA当前只支持candle/gs_usb CAN-FD接口");
const QString INTERRUPTED = QStringLiteral("升级已中断：程序正在关闭");
// How long the window waits for the upgrade thread when it closes.
constexpr double CLOSE_WAIT_S = 2.0;

QString connected(int node) {
    return QStringLiteral("Bootloader 已连接，节点 %1").arg(node);
}

Bytes random_bytes(size_t size, uint32_t seed = 7) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes) b = uint8_t(random());
    return bytes;
}

QByteArray as_bytes(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

bool is_stage_line(const QString& text) {
    return text.startsWith(QStringLiteral("擦除: ")) || text.startsWith(QStringLiteral("写入: "));
}

// What one run reported, in order.
struct Outcome {
    QStringList statuses;
    QList<int> progress;
    int finished = 0;  // how often `finished` came
    bool ok = false;
    QString text;

    double finished_at = 0.0;  // the monotonic clock when `finished` was emitted

    QStringList stage_lines(const QString& stage) const {
        QStringList lines;
        for (const QString& s : statuses)
            if (s.startsWith(stage + QStringLiteral(": "))) lines << s;
        return lines;
    }
    QStringList other_lines() const {
        QStringList lines;
        for (const QString& s : statuses)
            if (!is_stage_line(s)) lines << s;
        return lines;
    }
};

struct Rig;

// A bus the rig opened: the simulator's, watched. Every frame it sends is reported to the rig.
class WatchedBus : public CanBus {
  public:
    WatchedBus(std::shared_ptr<CanBus> bus, int data_bitrate, Rig& rig)
        : bus_(std::move(bus)), data_bitrate_(data_bitrate), rig_(rig) {}
    void send(const CanMessage& message, std::optional<double> timeout) override;
    std::optional<CanMessage> recv(double timeout) override { return bus_->recv(timeout); }
    void shutdown() override {
        bus_->shutdown();
        shut_ = true;
    }
    bool is_shut() const { return shut_; }

  private:
    std::shared_ptr<CanBus> bus_;
    const int data_bitrate_;
    Rig& rig_;
    std::atomic<bool> shut_{false};
};

// A network of simulated drives, an image file, and a bus opener that remembers every bus it
// opened and refuses to open one while another is still open. Optionally, the sending of one
// chosen frame asks the sending thread to stop, as the window does when it closes.
struct Rig {
    struct Opened {
        QString interface, channel;
        int bitrate, data_bitrate;
    };
    // The `occurrence`th frame of `function` sent on a bus at `data_bitrate`.
    struct Moment {
        int function, data_bitrate, occurrence;
    };

    std::shared_ptr<SimNetwork> network = std::make_shared<SimNetwork>();
    QTemporaryDir dir;
    std::mutex mutex;  // the opener and the buses run on the worker's thread
    QList<Opened> opened;
    std::vector<std::shared_ptr<WatchedBus>> buses;
    std::optional<Moment> interrupt_at;
    int moment_count = 0;
    double interrupted_at = 0.0;         // the monotonic clock when the stop was asked for
    QList<int> sent_after_interruption;  // the functions of frames sent after that

    void sent(const CanMessage& message, int data_bitrate) {
        std::lock_guard lock(mutex);
        const int function = int(message.arbitration_id >> 8);
        QThread* thread = QThread::currentThread();
        if (thread->isInterruptionRequested()) sent_after_interruption << function;
        if (interrupt_at && function == interrupt_at->function &&
            data_bitrate == interrupt_at->data_bitrate &&
            ++moment_count == interrupt_at->occurrence) {
            thread->requestInterruption();
            interrupted_at = monotonic_seconds();
        }
    }

    explicit Rig(std::vector<SimDriveConfig> drives = {SimDriveConfig{}}) {
        for (const SimDriveConfig& drive : drives) network->add_drive(drive);
    }

    QString image_file(const QByteArray& content) {
        const QString path = dir.filePath(QStringLiteral("DRV_FOC.bin"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) < 0)
            qFatal("cannot write the image file");
        return path;
    }

    OtaWorkerOptions options(const QString& firmware) {
        OtaWorkerOptions o;
        o.firmware = firmware;
        o.interface = INTERFACE_SIMULATOR;
        o.node = 1;
        o.open_bus = [this, open = make_bus_opener(network)](
                         const QString& interface, const QString& channel, int bitrate,
                         int data_bitrate) -> std::shared_ptr<CanBus> {
            std::lock_guard lock(mutex);
            for (const auto& bus : buses)
                if (!bus->is_shut()) throw BusError("test rig: a second bus while one is open");
            auto bus = std::make_shared<WatchedBus>(open(interface, channel, bitrate, data_bitrate),
                                                    data_bitrate, *this);
            opened.push_back({interface, channel, bitrate, data_bitrate});
            buses.push_back(bus);
            return bus;
        };
        return o;
    }

    QList<int> opened_data_rates() {
        std::lock_guard lock(mutex);
        QList<int> rates;
        for (const Opened& o : opened) {
            if (o.bitrate != 1000000) return {-1};  // the nominal rate is always 1M
            rates << o.data_bitrate;
        }
        return rates;
    }

    // A shut simulated bus refuses to receive.
    bool all_buses_shut() {
        std::lock_guard lock(mutex);
        for (const auto& bus : buses) {
            try {
                bus->recv(0);
                return false;
            } catch (const BusError&) {
            }
        }
        return true;
    }

    Bytes flash(size_t index = 0) {
        Bytes image;
        network->with_drive(index, [&](SimDrive& d) { image = d.written_image(); });
        return image;
    }
    bool in_bootloader(size_t index = 0) {
        bool boot = false;
        network->with_drive(index, [&](SimDrive& d) { boot = d.in_bootloader(); });
        return boot;
    }
};

void WatchedBus::send(const CanMessage& message, std::optional<double> timeout) {
    bus_->send(message, timeout);
    rig_.sent(message, data_bitrate_);
}

// Runs the worker on a thread of its own, as the window does; its signals are queued to this
// thread.
Outcome run_worker_on_thread(OtaWorkerOptions options) {
    auto* worker = new OtaWorker(std::move(options));
    QThread thread;
    worker->moveToThread(&thread);
    QObject receiver;
    Outcome out;
    std::atomic<double> finished_at{0.0};
    QObject::connect(&thread, &QThread::started, worker, &OtaWorker::run);
    QObject::connect(worker, &OtaWorker::status, &receiver,
                     [&](const QString& s) { out.statuses << s; });
    QObject::connect(worker, &OtaWorker::progress, &receiver, [&](int p) { out.progress << p; });
    QObject::connect(worker, &OtaWorker::finished, &receiver, [&](bool ok, const QString& text) {
        ++out.finished;
        out.ok = ok;
        out.text = text;
    });
    QObject::connect(
        worker, &OtaWorker::finished, worker, [&] { finished_at = monotonic_seconds(); },
        Qt::DirectConnection);
    QObject::connect(worker, &OtaWorker::finished, &thread, &QThread::quit);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    thread.start();
    if (!QTest::qWaitFor([&] { return thread.isFinished(); }, 60000))
        qFatal("the upgrade thread did not end within a minute");
    QCoreApplication::processEvents();  // what the worker queued before it ended
    out.finished_at = finished_at;
    return out;
}

// Runs the worker on this thread; every signal arrives directly.
Outcome run_worker(OtaWorkerOptions options) {
    OtaWorker worker(std::move(options));
    Outcome out;
    QObject::connect(&worker, &OtaWorker::status, [&](const QString& s) { out.statuses << s; });
    QObject::connect(&worker, &OtaWorker::progress, [&](int p) { out.progress << p; });
    QObject::connect(&worker, &OtaWorker::finished, [&](bool ok, const QString& text) {
        ++out.finished;
        out.ok = ok;
        out.text = text;
    });
    worker.run();
    return out;
}

SimDriveConfig drive_at(int node, bool in_bootloader, int data_bitrate = 1000000) {
    SimDriveConfig drive;
    drive.node = node;
    drive.in_bootloader = in_bootloader;
    drive.data_bitrate = data_bitrate;
    return drive;
}

// Opens nothing: every call throws the next of `errors` (the last one for good), or, once they
// are used up, opens through `next` (the rig's opener).
struct FailingOpener {
    FailingOpener(QStringList errors_, int busy_calls_, OtaWorkerOptions::OpenBus next_)
        : errors(std::move(errors_)), busy_calls(busy_calls_), next(std::move(next_)) {}

    QStringList errors;
    int busy_calls;  // calls that fail before the simulator opens
    OtaWorkerOptions::OpenBus next;
    int calls = 0;
    QStringList channels;

    std::shared_ptr<CanBus> operator()(const QString& interface, const QString& channel,
                                       int bitrate, int data_bitrate) {
        channels << channel;
        if (calls++ < busy_calls)
            throw BusError(errors.value(calls - 1, errors.last()).toStdString());
        return next(interface, channel, bitrate, data_bitrate);
    }
};

}  // namespace

class TestOtaWorker : public QObject {
    Q_OBJECT
  private slots:
    // As the window runs it: on a thread of its own, its signals queued to this thread.
    void upgrade_from_the_application_on_a_thread() {
        Rig rig;
        const Bytes content = random_bytes(3000);
        const Outcome out = run_worker_on_thread(rig.options(rig.image_file(as_bytes(content))));
        QCOMPARE(out.finished, 1);
        QCOMPARE(out.text, DONE);
        QVERIFY(out.ok);
        QCOMPARE(out.progress.last(), 100);
        QCOMPARE(out.other_lines(), (QStringList{REQUESTING, SWITCHING, connected(1), VERIFYING}));
        QCOMPARE(out.stage_lines("擦除"), (QStringList{"擦除: 1/2", "擦除: 2/2"}));
        QCOMPARE(out.stage_lines("写入").last(), QString("写入: 54/54"));
        QCOMPARE(rig.opened_data_rates(), (QList<int>{1000000, 1000000}));
        Bytes filled = content;
        filled.resize(3000, 0xFF);  // already a multiple of 8
        QVERIFY(rig.flash() == filled);
        QVERIFY(!rig.in_bootloader());
        QVERIFY(rig.all_buses_shut());
    }

    void image_sizes_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("filled");  // 0: refused
        QTest::addColumn<int>("pages");
        QTest::addColumn<int>("chunks");
        QTest::newRow("5 bytes, filled to 8") << 5 << 8 << 1 << 1;
        QTest::newRow("filled up to the whole area") << 106489 << 106496 << 52 << 1902;
        QTest::newRow("the whole application area") << 106496 << 106496 << 52 << 1902;
        QTest::newRow("filled to 106,504") << 106500 << 0 << 0 << 0;
        QTest::newRow("empty") << 0 << 0 << 0 << 0;
    }
    void image_sizes() {
        QFETCH(int, size);
        QFETCH(int, filled);
        QFETCH(int, pages);
        QFETCH(int, chunks);
        const Bytes content = random_bytes(size_t(size));
        const std::optional<Bytes> image = OtaWorker::load_image(as_bytes(content));
        QCOMPARE(image.has_value(), filled > 0);
        Bytes expected = content;
        expected.resize(size_t(filled), 0xFF);
        if (image) QVERIFY(*image == expected);

        Rig rig;
        const Outcome out = run_worker(rig.options(rig.image_file(as_bytes(content))));
        QCOMPARE(out.finished, 1);
        if (filled == 0) {
            QCOMPARE(out.text, SIZE_REFUSED);
            QVERIFY(!out.ok);
            QVERIFY(out.statuses.isEmpty());
            QVERIFY(rig.opened.isEmpty());  // refused before any bus
            return;
        }
        QCOMPARE(out.text, DONE);
        QVERIFY(out.ok);
        QCOMPARE(out.stage_lines("擦除").last(), QString("擦除: %1/%1").arg(pages));
        QCOMPARE(out.stage_lines("写入").last(), QString("写入: %1/%1").arg(chunks));
        QVERIFY(rig.flash() == expected);
    }

    // A status line at every fifth percent and at the end of each stage, whose last step may
    // be shorter; the bar runs 0..99 per stage and ends at 100.
    void stage_lines_and_progress() {
        Rig rig({drive_at(1, true)});
        OtaWorkerOptions options = rig.options(rig.image_file(as_bytes(random_bytes(106496))));
        options.already_in_boot = true;
        const Outcome out = run_worker(options);
        QCOMPARE(out.text, DONE);
        QStringList erase, write;
        for (int page : {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 37, 40, 43, 46, 49, 52})
            erase << QString("擦除: %1/52").arg(page);
        for (int chunk : {1,    96,   191,  286,  381,  476,  571,  666,  761,  856, 951,
                          1047, 1142, 1237, 1332, 1427, 1522, 1617, 1712, 1807, 1902})
            write << QString("写入: %1/1902").arg(chunk);
        QCOMPARE(out.stage_lines("擦除"), erase);
        QCOMPARE(out.stage_lines("写入"), write);

        // Each stage rises strictly to 99; writing 1,902 chunks passes every percent.
        const qsizetype restart = out.progress.indexOf(0);
        QVERIFY(restart > 0);
        const QList<int> erasing = out.progress.mid(0, restart);
        QCOMPARE(erasing.first(), 1);
        QCOMPARE(erasing.last(), 99);
        QVERIFY(std::is_sorted(erasing.begin(), erasing.end()) &&
                std::adjacent_find(erasing.begin(), erasing.end()) == erasing.end());
        QList<int> writing;
        for (int p = 0; p <= 99; ++p) writing << p;
        QCOMPARE(out.progress.mid(restart), writing + QList<int>{100});
    }

    // The ways into the bootloader and back to the application, each ending with the image in
    // flash; the statuses apart from the stage lines, and the data rates of the buses opened.
    void ways_through_the_upgrade_data() {
        QTest::addColumn<SimDriveConfig>("drive");
        QTest::addColumn<int>("node");
        QTest::addColumn<bool>("already_in_boot");
        QTest::addColumn<int>("app_data_bitrate");
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<QList<int>>("rates");
        QTest::addColumn<int>("node_after");

        QTest::newRow("in the bootloader already")
            << drive_at(1, true) << 1 << true << 1000000
            << QStringList{SWITCHING, connected(1), VERIFYING} << QList<int>{1000000} << 1;
        QTest::newRow("bootloader on another node")
            << drive_at(5, true) << 3 << true << 1000000
            << QStringList{SWITCHING, connected(5), VERIFYING} << QList<int>{1000000} << 5;
        SimDriveConfig missed_jump = drive_at(1, false);
        missed_jump.ignore_first_enter_boot = true;
        QTest::newRow("application retriggered once")
            << missed_jump << 1 << false << 1000000
            << QStringList{REQUESTING, SWITCHING, RETRIGGER, connected(1), VERIFYING}
            << QList<int>{1000000, 1000000} << 1;
        SimDriveConfig legacy = drive_at(1, true);
        legacy.legacy_manifest_only = true;
        QTest::newRow("legacy bootloader")
            << legacy << 1 << true << 1000000
            << QStringList{SWITCHING, connected(1), LEGACY, VERIFYING} << QList<int>{1000000} << 1;
        // The bootloader bus cannot hear an application at 5M: after GO it is confirmed on its
        // own bus, here on the node it came up on.
        SimDriveConfig moved = drive_at(1, false, 5000000);
        moved.node_after_go = 7;
        QTest::newRow("application at 1M/5M on another node after GO")
            << moved << 1 << false << 5000000
            << QStringList{REQUESTING, SWITCHING,  connected(1),
                           VERIFYING,  REOPEN_APP, QStringLiteral("应用已在实际节点 7 上线")}
            << QList<int>{5000000, 1000000, 5000000} << 7;
        // Taken to be in its bootloader, the drive runs its application at 5M: no bootloader
        // within 4 s, then the application is asked.
        QTest::newRow("wrongly taken to be in the bootloader")
            << drive_at(1, false, 5000000) << 1 << true << 5000000
            << QStringList{SWITCHING,    FALLBACK,  REQUESTING, SWITCHING,
                           connected(1), VERIFYING, REOPEN_APP}
            << QList<int>{1000000, 5000000, 1000000, 5000000} << 1;
    }
    void ways_through_the_upgrade() {
        QFETCH(SimDriveConfig, drive);
        QFETCH(int, node);
        QFETCH(bool, already_in_boot);
        QFETCH(int, app_data_bitrate);
        QFETCH(QStringList, statuses);
        QFETCH(QList<int>, rates);
        QFETCH(int, node_after);
        Rig rig({drive});
        const Bytes image = random_bytes(4096, 11);
        OtaWorkerOptions options = rig.options(rig.image_file(as_bytes(image)));
        options.node = node;
        options.already_in_boot = already_in_boot;
        options.app_data_bitrate = app_data_bitrate;
        const Outcome out = run_worker(options);
        QCOMPARE(out.finished, 1);
        QCOMPARE(out.text, DONE);
        QVERIFY(out.ok);
        QCOMPARE(out.progress.last(), 100);
        QCOMPARE(out.other_lines(), statuses);
        QCOMPARE(rig.opened_data_rates(), rates);
        // The legacy manifest gives no length: the drive's image is the whole area, erased
        // beyond what was written.
        Bytes expected = image;
        if (drive.legacy_manifest_only) expected.resize(SimDrive::APP_SIZE, 0xFF);
        QVERIFY(rig.flash() == expected);
        QVERIFY(!rig.in_bootloader());
        int drive_node = -1;
        rig.network->with_drive(0, [&](SimDrive& d) { drive_node = d.node(); });
        QCOMPARE(drive_node, node_after);
        QVERIFY(rig.all_buses_shut());
    }

    void failures_data() {
        QTest::addColumn<std::vector<SimDriveConfig>>("drives");
        QTest::addColumn<bool>("motor_running");
        QTest::addColumn<bool>("already_in_boot");
        QTest::addColumn<int>("app_data_bitrate");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("in_bootloader_after");

        QTest::newRow("no drive") << std::vector<SimDriveConfig>{} << false << false << 1000000
                                  << "timeout waiting for function 0x001E3" << false;
        QTest::newRow("motor running")
            << std::vector<SimDriveConfig>{drive_at(1, false)} << true << false << 1000000
            << "application refused OTA; stop/disable the motor first" << false;
        // The application runs at 5M but the upgrade was started for 1M: the bootloader does
        // its work, and then neither bus hears the application.
        QTest::newRow("application never heard after GO")
            << std::vector<SimDriveConfig>{drive_at(1, true, 5000000)} << false << true << 1000000
            << "固件 CRC 和 GO 均成功，但重新打开总线后仍未确认应用身份" << false;
    }
    void failures() {
        QFETCH(std::vector<SimDriveConfig>, drives);
        QFETCH(bool, motor_running);
        QFETCH(bool, already_in_boot);
        QFETCH(int, app_data_bitrate);
        QFETCH(QString, text);
        QFETCH(bool, in_bootloader_after);
        Rig rig(drives);
        if (motor_running)
            rig.network->with_drive(0, [](SimDrive& d) {
                const Bytes velocity = pack_motion_command(CAN_FUNC_VELOCITY, true, 1.0);
                d.handle(CAN_FUNC_VELOCITY, 1, ByteView(velocity).subspan(1), 0);
            });
        OtaWorkerOptions options = rig.options(rig.image_file(as_bytes(random_bytes(256))));
        options.already_in_boot = already_in_boot;
        options.app_data_bitrate = app_data_bitrate;
        const Outcome out = run_worker(options);
        QCOMPARE(out.finished, 1);
        QVERIFY(!out.ok);
        QCOMPARE(out.text, text);
        QVERIFY(out.progress.isEmpty() || out.progress.last() != 100);
        if (!drives.empty()) QCOMPARE(rig.in_bootloader(), in_bootloader_after);
        QVERIFY(rig.all_buses_shut());
    }

    // The window asks the upgrade thread to stop when it closes. Whatever the upgrade is doing
    // then, it ends at once: one failure, not one frame sent after the request, every bus
    // shut, and well within the window's wait. The request comes as the named frame goes out.
    void a_request_to_stop_ends_the_upgrade_at_once_data() {
        QTest::addColumn<SimDriveConfig>("drive");
        QTest::addColumn<bool>("already_in_boot");
        QTest::addColumn<int>("app_data_bitrate");
        QTest::addColumn<int>("function");
        QTest::addColumn<int>("bus_rate");
        QTest::addColumn<int>("occurrence");
        QTest::addColumn<bool>("in_bootloader_after");

        // The box is ticked but the application runs: its answer to the probe would otherwise
        // be followed by the retrigger.
        QTest::newRow("handshake, the application answering the probe")
            << drive_at(1, false) << true << 1000000 << FC_PROBE << 1000000 << 1 << false;
        // Nothing on the bootloader bus: after the silent broadcast probe, the handshake would
        // run out its 4 s and ask the application to enter its bootloader.
        QTest::newRow("handshake, the application silent at 5M")
            << drive_at(1, false, 5000000) << true << 5000000 << FC_PROBE << 1000000 << 2 << false;
        QTest::newRow("asking the application")
            << drive_at(1, false) << false << 1000000 << FC_ENTER_BOOT << 1000000 << 1 << true;
        QTest::newRow("writing") << drive_at(1, true) << true << 1000000 << FC_WRITE << 1000000
                                 << 10 << true;
        QTest::newRow("confirming on the application bus after GO")
            << drive_at(1, false, 5000000) << false << 5000000 << FC_READ_VERSION << 5000000 << 1
            << false;
    }
    void a_request_to_stop_ends_the_upgrade_at_once() {
        QFETCH(SimDriveConfig, drive);
        QFETCH(bool, already_in_boot);
        QFETCH(int, app_data_bitrate);
        QFETCH(int, function);
        QFETCH(int, bus_rate);
        QFETCH(int, occurrence);
        QFETCH(bool, in_bootloader_after);
        Rig rig({drive});
        rig.interrupt_at = Rig::Moment{function, bus_rate, occurrence};
        OtaWorkerOptions options = rig.options(rig.image_file(as_bytes(random_bytes(4096))));
        options.already_in_boot = already_in_boot;
        options.app_data_bitrate = app_data_bitrate;
        const Outcome out = run_worker_on_thread(options);
        QVERIFY(rig.interrupted_at > 0);
        QCOMPARE(out.finished, 1);
        QVERIFY(!out.ok);
        QCOMPARE(out.text, INTERRUPTED);
        QCOMPARE(rig.sent_after_interruption, QList<int>{});
        QVERIFY(rig.all_buses_shut());
        QCOMPARE(rig.in_bootloader(), in_bootloader_after);
        QVERIFY2(out.finished_at - rig.interrupted_at < CLOSE_WAIT_S,
                 qPrintable(QString::number(out.finished_at - rig.interrupted_at)));
    }

    // Only the USB CAN-FD adapters, the serial SLCAN-FD adapter and the simulator; a USB
    // channel without its channel number gets ":0".
    void interfaces_data() {
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("opened");  // the channel handed to the opener; none: refused
        QTest::newRow("canable2 without channel number") << INTERFACE_CANDLE << "1234"
                                                         << "1234:0";
        QTest::newRow("canable2 with channel number") << INTERFACE_CANDLE << "1234:1"
                                                      << "1234:1";
        QTest::newRow("gs_usb") << INTERFACE_GS_USB << "can0"
                                << "can0";
        QTest::newRow("serial SLCAN-FD") << INTERFACE_SLCAN_FD << "/dev/ttyACM0"
                                         << "/dev/ttyACM0";
        QTest::newRow("pcan") << "pcan"
                              << "PCAN_USBBUS1" << QString();
        QTest::newRow("virtualcan") << "virtualcan"
                                    << "can0" << QString();
        QTest::newRow("slcan") << "slcan"
                               << "/dev/ttyACM0" << QString();
    }
    void interfaces() {
        QFETCH(QString, interface);
        QFETCH(QString, channel);
        QFETCH(QString, opened);
        QCOMPARE(OtaWorker::supports_interface(interface), !opened.isNull());
        Rig rig;
        OtaWorkerOptions options = rig.options(rig.image_file(as_bytes(random_bytes(64))));
        options.interface = interface;
        options.channel = channel;
        // The adapter is missing: its error ends the upgrade at once.
        FailingOpener opener({"no such adapter"}, 1000, options.open_bus);
        options.open_bus = std::ref(opener);
        const Outcome out = run_worker(options);
        QVERIFY(!out.ok);
        if (opened.isNull()) {
            QCOMPARE(out.text, UNSUPPORTED);
            QCOMPARE(opener.calls, 0);
        } else {
            QCOMPARE(out.text, QString("no such adapter"));
            QCOMPARE(opener.channels, QStringList{opened});
        }
    }

    // An adapter still held by the bus closed before is retried every 0.2 s, 30 times at most;
    // any other error ends the upgrade at once.
    void adapter_busy_data() {
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<int>("busy_calls");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("calls");
        QTest::addColumn<QStringList>("statuses");
        QTest::newRow("released after two tries")
            << QStringList{"无法打开CAN设备 (open device): busy"} << 2 << DONE << 4
            << QStringList{WAIT_RELEASE, REQUESTING, SWITCHING, connected(1), VERIFYING};
        QTest::newRow("held for good")
            << QStringList{"Cannot Open Device: first", "Cannot Open Device: last"} << 1000
            << "CAN-FD设备仍被占用，无法打开: Cannot Open Device: last" << 30
            << QStringList{WAIT_RELEASE};
        QTest::newRow("another error")
            << QStringList{"no such adapter"} << 1000 << "no such adapter" << 1 << QStringList{};
    }
    void adapter_busy() {
        QFETCH(QStringList, errors);
        QFETCH(int, busy_calls);
        QFETCH(QString, text);
        QFETCH(int, calls);
        QFETCH(QStringList, statuses);
        Rig rig;
        OtaWorkerOptions options = rig.options(rig.image_file(as_bytes(random_bytes(64))));
        FailingOpener opener(errors, busy_calls, options.open_bus);
        options.open_bus = std::ref(opener);
        const Outcome out = run_worker(options);
        QCOMPARE(out.text, text);
        QCOMPARE(opener.calls, calls);
        QCOMPARE(out.other_lines(), statuses);
    }
};

QTEST_GUILESS_MAIN(TestOtaWorker)
#include "test_ota_worker.moc"
