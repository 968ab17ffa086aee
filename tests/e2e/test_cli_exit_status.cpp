// The exit statuses of the command-line programs as processes: the rule their help states,
// Ctrl+C and SIGTERM during every kind of wait (the program ends within a second with the
// interrupted status, and the serial adapter gets its closing command), and waits longer than
// the programs allow refused before anything starts.
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <csignal>

#include "can/can_bus.h"
#include "can/pty_adapter.h"
#include "can/slcan_fd_bus.h"
#include "program_path.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "sim_process.h"

namespace {

const QString SERIAL = QStringLiteral("ORVA SLCAN-FD");
// What the serial bus writes when it opens, and its closing command.
const std::string OPENED = "C\rS8\rY8\rO\r";
const std::string CLOSING = "C\r";

// A reply of node 1 as the adapter passes it on.
std::string reply_line(int function, const Bytes& payload) {
    CanMessage m;
    m.arbitration_id = commander_id(function + CAN_RESPONSE_OFFSET, 1);
    m.is_extended_id = m.is_fd = true;
    m.data = pack_commander(payload);
    return SlcanFdBus::encode_message(m);
}

// Everything the program wrote to the adapter until `done` holds or `ms` passed.
template <typename Done>
std::string read_until(PtyAdapter& pty, std::string& seen, Done done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done(seen) && timer.elapsed() < ms) seen += pty.read(1, 20);
    return seen;
}

// After the opening commands, `count` complete frame lines.
bool frames_sent(const std::string& seen, int count = 1) {
    size_t at = seen.find(OPENED);
    if (at == std::string::npos) return false;
    at += OPENED.size();
    for (int n = 0; n < count; ++n) {
        at = seen.find('\r', at);
        if (at == std::string::npos) return false;
        ++at;
    }
    return true;
}

// A firmware image of `bytes` in `dir`; its path, empty when it could not be written.
QString write_image(const QTemporaryDir& dir, int bytes) {
    QFile image(dir.filePath("app.bin"));
    if (!image.open(QIODevice::WriteOnly) || image.write(QByteArray(bytes, '\x5A')) != bytes)
        return {};
    return image.fileName();
}

struct Interrupted {
    int status = -1;
    qint64 exit_ms = -1;  // from the first signal to the end of the process
    QString err;
};

// True once the process catches SIGINT and SIGTERM: before that a signal would end it as the
// default action does (a slow start, under the sanitizers, takes longer than a blocked open).
bool catches_stop_signals(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("SigCgt:")) continue;
        bool ok = false;
        const qulonglong caught = line.mid(7).trimmed().toULongLong(&ok, 16);
        const qulonglong wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
        return ok && (caught & wanted) == wanted;
    }
    return false;
}

// Sends `signal` to the running program (and `second` ms later the same again, when given) and
// waits for it to end.
Interrupted interrupt(QProcess& p, int signal, int second = -1) {
    Interrupted out;
    QElapsedTimer started;
    started.start();
    while (!catches_stop_signals(p.processId()) && started.elapsed() < 10000) QTest::qWait(10);
    QElapsedTimer timer;
    timer.start();
    ::kill(pid_t(p.processId()), signal);
    if (second >= 0) {
        QTest::qWait(second);
        ::kill(pid_t(p.processId()), signal);
    }
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(2000);
        return out;
    }
    out.exit_ms = timer.elapsed();
    out.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    out.err = QString::fromUtf8(p.readAllStandardError());
    return out;
}

}  // namespace

class TestCliExitStatus : public QObject {
    Q_OBJECT

  private slots:
    // Help asked for goes to standard output with status 0; help as the answer to a usage
    // error goes to standard error with status 2.
    void help_states_the_rule_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::newRow("cli help") << "veltrane-cli" << QStringList{"--help"} << 0;
        QTest::newRow("cli command help") << "veltrane-cli" << QStringList{"scan", "--help"} << 0;
        QTest::newRow("cli without arguments") << "veltrane-cli" << QStringList{} << 2;
        QTest::newRow("upload help") << "veltrane-upload" << QStringList{"-h"} << 0;
        QTest::newRow("upload without arguments") << "veltrane-upload" << QStringList{} << 2;
    }
    void help_states_the_rule() {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QProcess p;
        p.start(program_path(program.toUtf8().constData()), args);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), status);
        const QString out = QString::fromUtf8(p.readAllStandardOutput()),
                      err = QString::fromUtf8(p.readAllStandardError());
        if (status == 0) {
            QVERIFY(err.isEmpty());
            const QString rule = QString(out).replace('\n', ' ');
            QVERIFY2(rule.contains("exit status: 0 done, 1 failed") &&
                         rule.contains("2 usage error, 130 interrupted by Ctrl+C (SIGINT), 143 "
                                       "by SIGTERM"),
                     qPrintable(out));
        } else {
            QVERIFY(out.isEmpty());
            QVERIFY2(err.startsWith("usage: " + program) && err.contains(program + ": error: "),
                     qPrintable(err));
        }
    }

    // A program waiting on the serial adapter: for a reply, the scan's window, the status
    // interval, the snapshot's series of reads, the bootloader's answer.
    void waits_on_the_bus_end_at_a_signal_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("answer_status");  // one status reply before the signal
        QTest::addColumn<int>("signal");
        QTest::newRow("reply wait")
            << "veltrane-cli" << QStringList{"--timeout", "60", "param", "get", "1"} << false
            << SIGINT;
        QTest::newRow("scan window")
            << "veltrane-cli" << QStringList{"--timeout", "60", "scan"} << false << SIGTERM;
        QTest::newRow("status interval")
            << "veltrane-cli" << QStringList{"status", "--interval", "3600", "--count", "2"} << true
            << SIGINT;
        QTest::newRow("snapshot series")
            << "veltrane-cli" << QStringList{"snapshot"} << false << SIGINT;
        QTest::newRow("upload") << "veltrane-upload" << QStringList{"--node", "1"} << false
                                << SIGINT;
    }
    void waits_on_the_bus_end_at_a_signal() {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QFETCH(bool, answer_status);
        QFETCH(int, signal);
        PtyAdapter pty;
        QVERIFY(pty.ok());
        QTemporaryDir dir;
        QStringList all = QStringList{"--interface", SERIAL, "--channel", pty.path()} + args;
        if (program == "veltrane-upload") {
            const QString image = write_image(dir, 1024);
            QVERIFY(!image.isEmpty());
            all << image;
        }
        QProcess p;
        p.start(program_path(program.toUtf8().constData()), all);
        QVERIFY(p.waitForStarted(5000));
        std::string seen;
        read_until(pty, seen, [](const std::string& s) { return frames_sent(s); });
        QVERIFY2(frames_sent(seen), seen.c_str());
        if (answer_status) {
            // The gear ratio is asked for first; this drive has none.
            pty.write(reply_line(CAN_FUNC_READ_PARAM, pack_param_reply({})));
            read_until(pty, seen, [](const std::string& s) { return frames_sent(s, 2); });
            QVERIFY2(frames_sent(seen, 2), seen.c_str());
            pty.write(reply_line(CAN_FUNC_STATUS, pack_status_reply({}, STATUS_BASE_SIZE)));
            QVERIFY(p.waitForReadyRead(5000));
            QVERIFY(p.readAllStandardOutput().contains("node 1 mode 0"));
        }
        QTest::qWait(100);  // well into the wait
        const Interrupted run = interrupt(p, signal);
        QCOMPARE(run.status, 128 + signal);
        QVERIFY2(run.exit_ms < 1000, qPrintable(QString::number(run.exit_ms)));
        const QString line =
            program + (signal == SIGINT ? ": interrupted (SIGINT)\n" : ": interrupted (SIGTERM)\n");
        QCOMPARE(run.err, line);
        // The adapter was closed on the way out.
        seen.clear();
        const std::string rest = read_until(
            pty, seen, [](const std::string& s) { return s.ends_with(CLOSING); }, 2000);
        QVERIFY2(rest.ends_with(CLOSING), rest.c_str());
    }

    // A stop during an upgrade ends the run: it is not one node's failure after which the next
    // node is upgraded.
    void an_upgrade_ends_at_a_signal() {
        SimProcess sim({"--timing", "--drives", "2"});
        QVERIFY(!sim.path.isEmpty());
        QTemporaryDir dir;
        const QString image = write_image(dir, 40000);
        QVERIFY(!image.isEmpty());
        QProcess p;
        p.start(program_path("veltrane-cli"),
                {"--interface", SERIAL, "--channel", sim.path, "upgrade", image, "--nodes", "1,2"});
        QVERIFY(p.waitForStarted(5000));
        QByteArray out;
        QElapsedTimer timer;
        timer.start();
        // Under the sanitizers the first line can take longer than one read's wait.
        while (!out.contains("node 1: 写入") && timer.elapsed() < 20000 &&
               p.state() == QProcess::Running) {
            p.waitForReadyRead(200);
            out += p.readAllStandardOutput();
        }
        QVERIFY2(out.contains("node 1: 写入"), out.constData());
        const Interrupted run = interrupt(p, SIGINT);
        out += p.readAllStandardOutput();
        QCOMPARE(run.status, 130);
        QVERIFY2(run.exit_ms < 1000, qPrintable(QString::number(run.exit_ms)));
        QCOMPARE(run.err, QString("veltrane-cli: interrupted (SIGINT)\n"));
        QVERIFY2(!out.contains("node 2") && !out.contains("FAILED"), out.constData());
    }

    // Opening a FIFO nobody writes blocks in the kernel; the program still ends in time, and a
    // second Ctrl+C ends it at once. A parameter file is read before the bus is opened.
    void a_blocked_open_ends_at_a_signal_data() {
        QTest::addColumn<QStringList>("args");  // FIFO stands for the FIFO's path
        QTest::addColumn<int>("second_after_ms");
        QTest::addColumn<int>("within_ms");
        QTest::addColumn<bool>("on_adapter");  // the adapter must not have been opened
        QTest::newRow("convert") << QStringList{"convert", "FIFO", "out.log"} << -1 << 1000
                                 << false;
        QTest::newRow("recording")
            << QStringList{"--interface", "replay", "--channel", "FIFO", "monitor"} << -1 << 1000
            << false;
        QTest::newRow("parameter file")
            << QStringList{"params", "restore", "FIFO"} << -1 << 1000 << true;
        QTest::newRow("second Ctrl+C")
            << QStringList{"convert", "FIFO", "out.log"} << 100 << 450 << false;
    }
    void a_blocked_open_ends_at_a_signal() {
        QFETCH(QStringList, args);
        QFETCH(int, second_after_ms);
        QFETCH(int, within_ms);
        QFETCH(bool, on_adapter);
        PtyAdapter pty;
        QVERIFY(pty.ok());
        if (on_adapter) args = QStringList{"--interface", SERIAL, "--channel", pty.path()} + args;
        QTemporaryDir dir;
        const QString fifo = dir.filePath("fifo");
        QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
        args.replaceInStrings(QRegularExpression("^FIFO$"), fifo);
        args.replaceInStrings(QRegularExpression("^out.log$"), dir.filePath("out.log"));
        QProcess p;
        p.start(program_path("veltrane-cli"), args);
        QVERIFY(p.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(catches_stop_signals(p.processId()), 10000);
        QVERIFY(!p.waitForFinished(300));  // blocked in the open
        const Interrupted run = interrupt(p, SIGINT, second_after_ms);
        QCOMPARE(run.status, 130);
        QVERIFY2(run.exit_ms < within_ms, qPrintable(QString::number(run.exit_ms)));
        QCOMPARE(run.err, QString("veltrane-cli: interrupted (SIGINT)\n"));
        if (on_adapter) QCOMPARE(QString::fromStdString(pty.read(1, 200)), QString());
    }

    // Times beyond what the programs allow, and negative ones, are usage errors; the limits
    // themselves are accepted.
    void waits_out_of_bounds_are_refused_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("timeout huge")
            << QStringList{"--timeout", "1e10", "param", "get", "1"} << 2 << "--timeout";
        QTest::newRow("timeout above 60")
            << QStringList{"--timeout", "60.5", "scan"} << 2 << "at most 60 seconds";
        QTest::newRow("timeout zero") << QStringList{"--timeout", "0", "scan"} << 2 << "above 0";
        QTest::newRow("timeout negative") << QStringList{"--timeout=-1", "scan"} << 2 << "above 0";
        QTest::newRow("timeout not a number")
            << QStringList{"--timeout", "nan", "scan"} << 2 << "not a number";
        QTest::newRow("timeout 60")
            << QStringList{"--timeout", "60", "param", "get", "1"} << 0 << "";
        QTest::newRow("interval overflowing")
            << QStringList{"status", "--interval", "1e20", "--count", "2"} << 2
            << "at most 86400 seconds";
        QTest::newRow("interval above a day")
            << QStringList{"status", "--interval", "86401", "--count", "1"} << 2 << "--interval";
        QTest::newRow("interval negative")
            << QStringList{"status", "--interval=-1"} << 2 << "at least 0";
        QTest::newRow("interval a day")
            << QStringList{"status", "--interval", "86400", "--count", "1"} << 0 << "";
        QTest::newRow("duration negative")
            << QStringList{"monitor", "--duration=-1"} << 2 << "at least 0";
        QTest::newRow("duration above 30 days")
            << QStringList{"monitor", "--duration", "2592001"} << 2 << "at most 2592000 seconds";
        QTest::newRow("duration enormous")
            << QStringList{"monitor", "--duration", "1e300"} << 2 << "--duration";
    }
    void waits_out_of_bounds_are_refused() {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, error);
        QProcess p;
        p.start(program_path("veltrane-cli"), args);  // the built-in simulator
        QVERIFY(p.waitForFinished(10000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(p.exitCode() == status, qPrintable(err));
        if (status == 0) {
            QVERIFY(!p.readAllStandardOutput().isEmpty());
        } else {
            QVERIFY2(err.contains(error), qPrintable(err));
            QVERIFY(p.readAllStandardOutput().isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestCliExitStatus)
#include "test_cli_exit_status.moc"
