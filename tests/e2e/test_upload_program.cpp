// veltrane-upload as a process, against veltrane-sim on its pseudo-terminal through the
// serial adapter: its output lines and exit statuses.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include "sim_process.h"

namespace {

using Sim = SimProcess;

struct Run {
    int status;
    QString out, err;
};

Run upload(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(VELTRANE_UPLOAD_PATH), args);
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
    void upload_through_the_serial_adapter_data() {
        QTest::addColumn<QString>("node");
        QTest::newRow("decimal") << "15";
        QTest::newRow("hexadecimal") << "0x0F";
    }
    void upload_through_the_serial_adapter() {
        QFETCH(QString, node);
        QTemporaryDir dir;
        Sim sim({"--nodes", "15"});
        const Run run = upload({write_image(dir, 1000), "--node", node, "--interface",
                                "ORVA SLCAN-FD", "--channel", sim.path});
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

    void argument_errors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("complaint");
        QTest::newRow("leading zero")
            << QStringList{"fw.bin", "--node", "015"} << "invalid int value: '015'";
        QTest::newRow("no node") << QStringList{"fw.bin"} << "required: --node";
        QTest::newRow("no firmware") << QStringList{"--node", "1"} << "required: firmware";
        QTest::newRow("unknown option")
            << QStringList{"fw.bin", "--node", "1", "--fast"} << "unrecognized arguments: --fast";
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
};

QTEST_GUILESS_MAIN(TestUploadProgram)
#include "test_upload_program.moc"
