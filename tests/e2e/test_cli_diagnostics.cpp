// veltrane-cli's diagnostic commands as processes against veltrane-sim on its pseudo-terminal:
// the fault snapshot before and after a protective stop provoked over the same adapter, the
// trace download into a named file, and calibration to its success, its decoded failure and
// the refusal without confirmation.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <clocale>

#include "can/can_worker.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "sim_process.h"

namespace {

// What one finished run of the tool left behind. Empty lines are dropped from `lines`, so the
// tests' line counts cover only lines with text, while `err` keeps standard error whole.
struct Run {
    int status;
    QStringList lines;
    QString err;
};

// Blocks until the process ends, for at most 60 s. The connection options go in front of `args`,
// so `args` may begin with a further global option such as --json before the command's name.
Run cli(const SimProcess& sim, const QStringList& args,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(program_path("veltrane-cli"),
            QStringList{"--interface", "ORVA SLCAN-FD", "--channel", sim.path} + args);
    p.waitForFinished(60000);
    return {p.exitCode(),
            QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
            QString::fromUtf8(p.readAllStandardError())};
}

// An operator's tool asks the drive for more current than its limit: a protective stop.
void provoke_over_current(const SimProcess& sim) {
    CanWorker worker;
    // The spy is attached before the command is sent, so the reply cannot slip by unrecorded.
    QSignalSpy commands(&worker, &CanWorker::command_received);
    QVERIFY(worker.connect_bus("ORVA SLCAN-FD", sim.path, 1000000, 1000000, 1));
    const Bytes command = pack_motion_command(CAN_FUNC_CURRENT, true, 2.6);
    worker.send_msg(commander_id(CAN_FUNC_CURRENT, 1), command);
    QVERIFY(commands.wait(3000));
    QCOMPARE(commands.at(0).at(0).toInt(), CAN_FUNC_CURRENT);
    QCOMPARE(commands.at(0).at(1).toInt(), 1);  // refused: the fault is latched
    // Gives up the channel before the next `cli` call opens the same path.
    worker.disconnect_bus();
}

}  // namespace

// Each test starts its own simulator, so a fault latched in one is not seen by another.
class TestCliDiagnostics : public QObject {
    Q_OBJECT
  private slots:
    // A desktop with a decimal comma changes nothing in what the tool prints.
    void numbers_keep_their_point_in_a_comma_locale() {
        const char* comma_locale = "de_DE.UTF-8";
        // This only probes that the locale is installed. Without it the child could not switch to
        // a decimal comma, and the test would pass without testing anything.
        QVERIFY2(std::setlocale(LC_NUMERIC, comma_locale),
                 "the locale de_DE.UTF-8 is missing: run scripts/install-deps.sh");
        // The test process itself goes back to the point; only the child gets the comma locale,
        // through LC_ALL, which overrides the other locale variables.
        std::setlocale(LC_NUMERIC, "C");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LC_ALL", comma_locale);
        SimProcess sim({});
        QVERIFY(!sim.path.isEmpty());
        // Matches a comma between two digits, as in "0,000", but not one followed by a space or a
        // word.
        const QRegularExpression decimal_comma(QStringLiteral("\\d,\\d"));
        for (const QStringList& args :
             {QStringList{"status", "--count", "1"}, QStringList{"snapshot"}}) {
            const Run run = cli(sim, args, environment);
            QVERIFY2(run.status == 0, qPrintable(run.err));
            const QString out = run.lines.join('\n');
            QVERIFY2(!out.contains(decimal_comma), qPrintable(out));
            // Needed beside the check above, which output without any numbers would also pass.
            QVERIFY2(out.contains(args[0] == "status" ? "pos 0.000 rad" : "Iq=0.000/0.000 A"),
                     qPrintable(out));
        }
    }

    void snapshot_and_trace_after_a_protective_stop() {
        SimProcess sim({"--trace-samples", "50"});
        QVERIFY(!sim.path.isEmpty());
        Run run = cli(sim, {"snapshot"});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.lines.size(), 3);
        QCOMPARE(run.lines[0], QString("ℹ 未保存保护故障快照；停止来源=无记录/本次运行尚未停止；"
                                       "本次启动复位原因=外部复位脚+掉电/欠压BOR复位(0x41)。"));
        QVERIFY(run.lines[1].startsWith("运行诊断：实际/目标Iq=0.000/0.000 A（跟随=0%）"));

        QTemporaryDir dir;
        const QString csv = dir.filePath("before.csv");
        // With no fault captured yet the download must fail and leave no file behind.
        run = cli(sim, {"trace", csv});
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.contains("尚未捕获到故障触发，请先复现问题"), qPrintable(run.err));
        QVERIFY(!QFile::exists(csv));

        // The fault stays in the simulator process, so the later `cli` processes find it although
        // the worker has disconnected.
        provoke_over_current(sim);
        run = cli(sim, {"--json", "snapshot"});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.lines.size(), 1);
        const QJsonObject out = QJsonDocument::fromJson(run.lines[0].toUtf8()).object();
        QVERIFY(out["ok"].toBool());
        QVERIFY(out["text"].toString().startsWith("⚠ 故障瞬间：标志=0x0002；"));
        const QJsonObject snapshot = out["fault_snapshot"].toObject();
        const QJsonObject runtime = out["runtime_diagnostics"].toObject();
        QCOMPARE(snapshot.size(), 28);
        QCOMPARE(runtime.size(), 47);
        QCOMPARE(snapshot["1040"].toDouble(), 1.0);
        // The expected value is the float nearest to 2.6, about 2.5999999; compared with the
        // double 2.6 it would differ by more than QCOMPARE tolerates.
        QCOMPARE(snapshot["1045"].toDouble(), double(2.6f));
        QCOMPARE(runtime["1090"].toDouble(), 3.0);

        const QString trace = dir.filePath("over_current.csv");
        run = cli(sim, {"trace", trace});
        QCOMPARE(run.status, 0);
        QVERIFY(run.lines.last().startsWith("50 samples, trigger FSM保护故障+nFAULT下降沿: "));
        QFile file(trace);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        QVERIFY(content.startsWith("\xEF\xBB\xBFindex,relative_ms,"));
        // One header line and 50 samples, each ended by CR LF: 1 + 50 = 51.
        QCOMPARE(content.count("\r\n"), 51);
        // The summary lies beside the CSV under the same base name, with .txt in place of .csv.
        QFile summary(dir.filePath("over_current.txt"));
        QVERIFY(summary.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(summary.readAll()).split('\n');
        QCOMPARE(lines[0], QString("protocol=3"));
        QCOMPARE(lines[1], QString("count=50"));
        // Only the two named files remain: the download's own names were moved.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2);
    }

    void calibration_outcomes() {
        {
            // The inner scope ends this simulator before the failing one starts. The refused run
            // and the confirmed one share it, so a refusal must leave the drive ready to
            // calibrate.
            SimProcess sim({});
            Run run = cli(sim, {"calibrate"});
            QCOMPARE(run.status, 2);
            QVERIFY(run.err.contains("校准会使电机通电并自动小幅转动。"));
            QVERIFY(run.err.contains("--yes"));
            run = cli(sim, {"calibrate", "--yes"});
            QCOMPARE(run.status, 0);
            QVERIFY(run.lines.first().startsWith("⏳ 正在停止运动命令"));
            QVERIFY(run.lines.filter("⏳ 校准进行中：阶段 ").size() > 0);
            QVERIFY(run.lines.last().startsWith("✅ 校准流程完成（0x7F只是完成标志）。"));
        }
        SimProcess failing({"--calibration-failure", "5"});
        const Run run = cli(failing, {"calibrate", "--yes", "--model", "phi25"});
        // A calibration that ran and failed gives 1, unlike the 2 for a missing confirmation.
        QCOMPARE(run.status, 1);
        QVERIFY2(
            run.lines.join('\n').contains("❌ 校准失败：相电感测量超范围（检查相线和电机型号）"),
            qPrintable(run.lines.join('\n')));
    }
};

// Also creates the application object, which `program_path` relies on to find the build's folder.
QTEST_MAIN(TestCliDiagnostics)
#include "test_cli_diagnostics.moc"
