// veltrane-cli as a process against veltrane-sim on its pseudo-terminal through the serial
// adapter: output lines and exit statuses.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <map>

#include <csignal>
#include "sim_process.h"

namespace {

using Sim = SimProcess;

struct Run {
    int status;
    QStringList lines;
    QString err;
};

Run cli(const Sim& sim, QStringList args) {
    if (sim.path.startsWith("virtualcan:"))
        args = QStringList{"--interface", "virtualcan", "--channel", "can0"} + args;
    else
        args = QStringList{"--interface", "ORVA SLCAN-FD", "--channel", sim.path} + args;
    QProcess p;
    p.start(QStringLiteral(VELTRANE_CLI_PATH), args);
    p.waitForFinished(30000);
    return {p.exitCode(),
            QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
            QString::fromUtf8(p.readAllStandardError())};
}

QJsonObject json(const QString& line) {
    return QJsonDocument::fromJson(line.toUtf8()).object();
}

}  // namespace

class TestCliProgram : public QObject {
    Q_OBJECT
  private slots:
    void scan_marks_conflicts_and_set_node_resolves_them() {
        Sim sim({"--drives", "3", "--nodes", "1,1,2"});
        Run run = cli(sim, {"--json", "--timeout", "0.5", "scan"});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.lines.size(), 3);
        QCOMPARE(json(run.lines[0])["node"].toInt(), 1);
        QVERIFY(json(run.lines[0])["conflict"].toBool());
        QVERIFY(json(run.lines[1])["conflict"].toBool());
        QVERIFY(!json(run.lines[2])["conflict"].toBool());
        QCOMPARE(json(run.lines[2])["kind"].toString(), QString("application"));
        const QString uid = json(run.lines[1])["uid"].toString();

        run = cli(sim, {"set-node", "--uid", uid, "--node", "9"});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.lines[0], QString("UID %1: node 9, result 0").arg(uid));
        run = cli(sim, {"--timeout", "0.5", "scan"});
        QVERIFY(!run.lines.join('\n').contains("[ID conflict]"));
        QCOMPARE(run.lines.last(), QString("3 drive(s)"));
    }

    void status_and_parameters() {
        Sim sim({});
        Run run = cli(sim, {"--json", "status", "--interval", "0.05", "--count", "3"});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.lines.size(), 3);
        const QJsonObject status = json(run.lines[0]);
        QCOMPARE(status["gear_ratio"].toDouble(), 36.0);
        QVERIFY(status.contains("motor_encoder_pos") && status["temperature"].toDouble() > 0);

        run = cli(sim, {"param", "set", "0x0104", "3.5"});
        QCOMPARE(run.status, 0);
        run = cli(sim, {"param", "get", "260", "4242"});
        QCOMPARE(run.lines, (QStringList{"0x0104 = 3.5 (writable, attribute 0x04)",
                                         "0x1092 = 0 (missing, attribute 0xFF)"}));
        QCOMPARE(cli(sim, {"param", "save"}).lines, QStringList{"saved to flash"});
        QCOMPARE(cli(sim, {"param", "factory-reset"}).status, 0);
        QCOMPARE(cli(sim, {"param", "get", "260"}).lines,
                 QStringList{"0x0104 = 6 (writable, attribute 0x04)"});

        run = cli(sim, {"param", "set", "262", "-5"});
        QCOMPARE(run.status, 1);
        QCOMPARE(run.err.trimmed(), QString("veltrane-cli: 参数 0x0106 写入被设备拒绝"));
    }

    void params_dump_and_restore() {
        Sim sim({});
        QTemporaryDir dir;
        const QString dump = dir.filePath("drive.json");
        Run run = cli(sim, {"params", "dump", dump});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.lines, QStringList{QString("58 parameters written to %1").arg(dump)});
        QFile file(dump);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        QCOMPARE(root["version"].toString(), QString("v1.4.11 build 75"));

        auto edited = [&](const QString& name, const std::map<int, double>& values,
                          const QString& version = {}) {
            QJsonObject copy = root;
            QJsonArray entries = copy["parameters"].toArray();
            for (qsizetype i = 0; i < entries.size(); ++i) {
                QJsonObject e = entries[i].toObject();
                if (auto it = values.find(e["number"].toInt()); it != values.end())
                    e["value"] = it->second;
                entries[i] = e;
            }
            copy["parameters"] = entries;
            if (!version.isEmpty()) copy["version"] = version;
            QFile out(dir.filePath(name));
            out.open(QIODevice::WriteOnly);
            out.write(QJsonDocument(copy).toJson());
            return out.fileName();
        };

        run = cli(sim, {"params", "restore", edited("range.json", {{260, 2.0}, {259, 9.0}})});
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.contains("0x0103: value out of range"), qPrintable(run.err));
        QCOMPARE(cli(sim, {"param", "get", "260"}).lines,
                 QStringList{"0x0104 = 6 (writable, attribute 0x04)"});  // untouched

        run = cli(sim, {"params", "restore", edited("other.json", {{262, 48.0}}, "v2.0.0")});
        QCOMPARE(run.status, 1);
        QVERIFY(run.err.contains("use --force"));

        run = cli(sim, {"params", "restore",
                        edited("good.json", {{262, 48.0}, {2, 9.0}})});  // 2 is read-only: skipped
        QCOMPARE(run.status, 0);
        QCOMPARE(run.lines, (QStringList{"0x0106 减速比: 36 -> 48",
                                         "1 parameter(s) changed; saved to flash"}));
        run = cli(sim,
                  {"params", "restore", edited("forced.json", {{262, 40.0}}, "v2.0.0"), "--force"});
        QCOMPARE(run.status, 0);
        QCOMPARE(cli(sim, {"param", "get", "262"}).lines,
                 QStringList{"0x0106 = 40 (writable, attribute 0x04)"});
    }

    void monitor_prints_frames() {
        // A serial port has one reader; the virtual bus shows every frame to every client.
        Sim sim({"--virtualcan"});
        QCOMPARE(sim.path, QString("virtualcan:can0"));
        QProcess monitor;
        monitor.start(QStringLiteral(VELTRANE_CLI_PATH), {"--interface", "virtualcan", "--channel",
                                                          "can0", "monitor", "--duration", "1.5"});
        QVERIFY(monitor.waitForStarted());
        QTest::qWait(400);
        QCOMPARE(cli(sim, {"param", "get", "262"}).status, 0);
        QVERIFY(monitor.waitForFinished(5000));
        QCOMPARE(monitor.exitCode(), 0);
        const QString out = QString::fromUtf8(monitor.readAllStandardOutput());
        QVERIFY2(out.contains("RX 0x0001A001") &&
                     out.contains("读取参数请求 (Node:1, Payload:2B, BRS:0)"),
                 qPrintable(out));
        QVERIFY2(out.contains("RX 0x0002A001") &&
                     out.contains("读取参数响应 (Node:1, Payload:7B, BRS:0)"),
                 qPrintable(out));
    }

    void errors() {
        Sim sim({"--nodes", "3"});
        QCOMPARE(cli(sim, {"frobnicate"}).status, 2);
        QCOMPARE(cli(sim, {"param", "get", "x"}).status, 2);
        QCOMPARE(cli(sim, {"--node", "300", "status"}).status, 2);
        Run run = cli(sim, {"--timeout", "0.3", "status"});  // nobody on node 1
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.contains("timeout waiting for function 0x001A0"), qPrintable(run.err));
        QProcess help;
        help.start(QStringLiteral(VELTRANE_CLI_PATH), {"status", "--help"});
        help.waitForFinished();
        QCOMPARE(help.exitCode(), 0);
        QVERIFY(QString::fromUtf8(help.readAllStandardOutput()).contains("--interval"));
    }
};

QTEST_GUILESS_MAIN(TestCliProgram)
#include "test_cli_program.moc"
