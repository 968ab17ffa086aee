// veltrane-upload as a process, against veltrane-sim on its pseudo-terminal through the
// serial adapter, or against the test acting as that adapter: output lines, exit statuses and
// what the adapter is told.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include "can/pty_adapter.h"
#include "measured_run.h"
#include "sim_process.h"

namespace {

using Sim = SimProcess;

struct Run {
    int status;
    QString out, err;
};

Run upload(const QStringList& args) {
    QProcess p;
    p.start(program_path("veltrane-upload"), args);
    p.waitForFinished(60000);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

QString write_image(QTemporaryDir& dir, int size) {
    QFile f(dir.filePath("fw.bin"));
    f.open(QIODevice::WriteOnly);
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i) data[i] = char(i * 31 + 7);
    f.write(data);
    return f.fileName();
}

}  // namespace

class TestUploadProgram : public QObject {
    Q_OBJECT
  private slots:
    // "<pty>" stands for the simulator's port. Options are read as argparse reads them: a value
    // after "=" and any unambiguous prefix of a long name.
    void upload_through_the_serial_adapter_data() {
        QTest::addColumn<QStringList>("args");
        const QStringList adapter{"--interface", "ORVA SLCAN-FD", "--channel", "<pty>"};
        QTest::newRow("decimal") << QStringList{"--node", "15"} + adapter;
        QTest::newRow("hexadecimal") << QStringList{"--node", "0x0F"} + adapter;
        QTest::newRow("decimal after =") << QStringList{"--node=15"} + adapter;
        QTest::newRow("hexadecimal after =") << QStringList{"--node=0x0F"} + adapter;
        QTest::newRow("abbreviated names")
            << QStringList{"--no", "0x0F", "--int=ORVA SLCAN-FD", "--chan=<pty>"};
    }
    void upload_through_the_serial_adapter() {
        QFETCH(QStringList, args);
        QTemporaryDir dir;
        Sim sim({"--nodes", "15"});
        args.replaceInStrings("<pty>", sim.path);
        const Run run = upload(QStringList{write_image(dir, 1000)} + args);
        QVERIFY2(run.status == 0, qPrintable(run.err));
        const QStringList lines = run.out.split('\n');
        QCOMPARE(lines[0], QString("requesting bootloader..."));
        QCOMPARE(lines[1], QString("bootloader 0x01000000, node 15"));
        QCOMPARE(lines[2], QString("\rerasing pages: 1/1"));
        QVERIFY(lines[3].startsWith("\rwriting: 1/18 (5%)") &&
                lines[3].endsWith("\rwriting: 18/18 (100%)"));
        QCOMPARE(lines[4], QString("verifying CRC32 and vector table..."));
        QCOMPARE(lines[5], QString("OTA complete; application started, version 0x01040B4B"));
    }

    void abbreviated_flag_skips_the_bootloader_request() {
        QTemporaryDir dir;
        // The built-in simulator's drive runs its application, so only the request would
        // have brought its bootloader up.
        const Run run =
            upload({write_image(dir, 1000), "--node=1", "--int=simulator", "--already"});
        QCOMPARE(run.status, 1);
        QCOMPARE(run.out, QString());
        QCOMPARE(run.err.trimmed(), QString("device did not identify itself as CAN bootloader"));
    }

    void argument_errors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("complaint");
        QTest::newRow("leading zero")
            << QStringList{"fw.bin", "--node", "015"} << "invalid int value: '015'";
        QTest::newRow("no node") << QStringList{"fw.bin"} << "required: --node";
        QTest::newRow("no firmware") << QStringList{"--node", "1"} << "required: firmware";
        QTest::newRow("leading zero after =")
            << QStringList{"fw.bin", "--node=015"} << "argument --node: invalid int value: '015'";
        QTest::newRow("no node value")
            << QStringList{"fw.bin", "--node"} << "argument --node: expected one argument";
        QTest::newRow("option for a value")
            << QStringList{"fw.bin", "--node", "--interface", "simulator"}
            << "argument --node: expected one argument";
        QTest::newRow("unknown option")
            << QStringList{"fw.bin", "--node", "1", "--fast"} << "unrecognized arguments: --fast";
        QTest::newRow("unknown option with a value")
            << QStringList{"fw.bin", "--node", "1", "--fast=1"}
            << "unrecognized arguments: --fast=1";
        QTest::newRow("value for a flag")
            << QStringList{"fw.bin", "--node", "1", "--already-in-boot=yes"}
            << "argument --already-in-boot: ignored explicit argument 'yes'";
        // Only the drives' own nodes: nothing is cut to its low byte (257 would be node 1,
        // 2147483647 the broadcast node 255).
        QTest::newRow("node past a byte")
            << QStringList{"fw.bin", "--node", "257"} << "error: --node must be 0..254";
        QTest::newRow("node 256") << QStringList{"fw.bin", "--node=0x100"}
                                  << "error: --node must be 0..254";
        QTest::newRow("broadcast node")
            << QStringList{"fw.bin", "--node", "255"} << "error: --node must be 0..254";
        QTest::newRow("largest int")
            << QStringList{"fw.bin", "--node", "2147483647"} << "error: --node must be 0..254";
        QTest::newRow("negative node")
            << QStringList{"fw.bin", "--node=-1"} << "error: --node must be 0..254";
        QTest::newRow("value for an abbreviated flag")
            << QStringList{"fw.bin", "--node", "1", "--al="}
            << "argument --already-in-boot: ignored explicit argument ''";
    }
    void argument_errors() {
        QFETCH(QStringList, args);
        QFETCH(QString, complaint);
        const Run run = upload(args);
        QCOMPARE(run.status, 2);
        QVERIFY(run.err.startsWith("usage: veltrane-upload"));
        QVERIFY2(run.err.contains(complaint), qPrintable(run.err));
    }

    void failures_end_with_status_1() {
        QTemporaryDir dir;
        const QString image = write_image(dir, 100);
        Run run = upload({image, "--node", "1", "--interface", "nonsense"});
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.contains("nonsense"), qPrintable(run.err));

        QFile big(dir.filePath("big.bin"));
        big.open(QIODevice::WriteOnly);
        big.write(QByteArray(106497, '\x01'));
        big.close();
        run = upload({big.fileName(), "--node", "1", "--interface", "simulator"});
        QCOMPARE(run.status, 1);
        QCOMPARE(run.err.trimmed(), QString("image is too large: 106504 bytes"));

        Sim sim({"--nodes", "3"});  // nobody answers on node 4
        run = upload({image, "--node", "4", "--interface", "ORVA SLCAN-FD", "--channel", sim.path});
        QCOMPARE(run.status, 1);
        QCOMPARE(run.err.trimmed(), QString("timeout waiting for function 0x001E3"));
    }

    // An image far larger than the application area is refused without being read into memory,
    // with the same text as one just too large, and needing hardly more memory than that one.
    void oversized_image_is_refused_unread() {
        QTemporaryDir dir;
        const QString small = write_image(dir, 106497), large = dir.filePath("large.bin");
        QFile sparse(large);  // no disk space needed
        QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(qint64(64) << 20));
        sparse.close();
        const QStringList options{"--node", "1", "--interface", "simulator"};
        const MeasuredRun baseline =
            measured_run(program_path("veltrane-upload"), QStringList{small} + options);
        const MeasuredRun run =
            measured_run(program_path("veltrane-upload"), QStringList{large} + options);
        QCOMPARE(baseline.err.trimmed(), QString("image is too large: 106504 bytes"));
        QCOMPARE(run.status, 1);
        QCOMPARE(run.err.trimmed(), QString("image is too large: 67108864 bytes"));
        QVERIFY2(run.peak_kb - baseline.peak_kb < 8 * 1024,
                 qPrintable(QString("%1 kB more").arg(run.peak_kb - baseline.peak_kb)));
    }

    // The test is the serial adapter and the drive behind it stays silent: the run fails, and
    // the adapter must still have been told to close its channel before the program ended.
    void a_failed_run_closes_the_serial_adapter_data() {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("error");
        QTest::newRow("no answer to the bootloader request")
            << QStringList{} << "timeout waiting for function 0x001E3";
        QTest::newRow("no answer to the probe")
            << QStringList{"--already-in-boot"} << "timeout waiting for function 0x001F0";
    }
    void a_failed_run_closes_the_serial_adapter() {
        QFETCH(QStringList, extra);
        QFETCH(QString, error);
        PtyAdapter adapter;
        QVERIFY(adapter.ok());
        // Holding the slave side open keeps what the uploader wrote readable after it ended.
        const int slave = ::open(qPrintable(adapter.path()), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(slave >= 0);
        QTemporaryDir dir;
        QElapsedTimer timer;
        timer.start();
        const Run run = upload(QStringList{write_image(dir, 100), "--node", "1", "--interface",
                                           "ORVA SLCAN-FD", "--channel", adapter.path()} +
                               extra);
        const qint64 elapsed = timer.elapsed();
        const QString received = QString::fromStdString(adapter.read(4096, 300));
        ::close(slave);

        QCOMPARE(run.status, 1);
        QCOMPARE(run.err.trimmed(), error);
        QVERIFY2(elapsed >= 1500, qPrintable(QString::number(elapsed)));  // the 1.5 s wait
        const QStringList lines = received.split('\r', Qt::SkipEmptyParts);
        QVERIFY2(lines.size() == 6, qPrintable(lines.join(' ')));
        QCOMPARE(lines.mid(0, 4), (QStringList{"C", "S8", "Y8", "O"}));
        QVERIFY(lines[4].startsWith('D'));  // the one request nobody answered
        QCOMPARE(lines[5], QString("C"));
    }
};

QTEST_GUILESS_MAIN(TestUploadProgram)
#include "test_upload_program.moc"
