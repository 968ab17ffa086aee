// The standalone simulator as a process, reached like hardware: the CAN worker opens the
// "ORVA SLCAN-FD" adapter on the pseudo-terminal the program prints.
#include <QProcess>
#include <QtTest>
#include <csignal>

#include "can/adapter_table.h"
#include "sim_process.h"
#include "sim_session.h"

namespace {

using SimProgram = SimProcess;

}  // namespace

// Starts veltrane-sim as a child process and judges it only from outside: option handling by exit
// code and output streams, bus behaviour through a real CanWorker. The bus tests share one order:
// start the simulator, connect the worker to the path it reports, exchange frames through a
// WorkerSession, disconnect, then interrupt the process. Each of them starts its own simulator and
// worker.
class TestSimProgram : public QObject {
    Q_OBJECT
  private slots:
    void help_lists_the_options() {
        QProcess p;
        p.start(program_path("veltrane-sim"), {"--help"});
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitCode(), 0);
        const QString text = QString::fromUtf8(p.readAllStandardOutput());
        for (const char* option : {"--drives", "--nodes", "--status-bytes", "--data-bitrate",
                                   "--virtualcan", "--drop", "--duplicate", "--delay-ms", "--seed"})
            QVERIFY2(text.contains(option), option);
    }

    void bad_options_are_refused_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("named");
        QTest::newRow("status bytes 40") << QStringList{"--status-bytes", "40"} << "--status-bytes";
        // The fraction matters here: 15 is a valid size, used by short_status_option, so a parser
        // that cut 15.5 down to 15 would accept this row.
        QTest::newRow("status bytes 15.5")
            << QStringList{"--status-bytes", "15.5"} << "--status-bytes";
        // NaN compares false with every bound, so a plain "below minimum or above maximum" check
        // would let it through.
        QTest::newRow("drop nan") << QStringList{"--drop", "nan"} << "--drop";
        QTest::newRow("delay nan") << QStringList{"--delay-ms", "nan"} << "--delay-ms";
        QTest::newRow("seed 1.5") << QStringList{"--seed", "1.5"} << "--seed";
        // Skipping the empty piece would leave nodes 1 and 2, a plausible match for two drives, so
        // the gap itself has to be refused.
        QTest::newRow("empty node") << QStringList{"--drives", "2", "--nodes", "1,,2"} << "--nodes";
    }
    void bad_options_are_refused() {
        QFETCH(QStringList, args);
        QFETCH(QString, named);
        QProcess p;
        p.start(program_path("veltrane-sim"), args);
        // The process must end by itself; a simulator that accepted the options would keep serving
        // and fail this wait.
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(p.readAllStandardOutput().isEmpty());  // no device path: nothing was served
        QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains(named));
    }

    void worker_over_the_serial_adapter() {
        SimProgram sim({"--drives", "2", "--nodes", "1,1"});
        QVERIFY2(sim.path.startsWith("/dev/"), qPrintable(sim.path));
        CanWorker worker;
        WorkerSession s(worker);
        QVERIFY(worker.connect_bus(INTERFACE_SLCAN_FD, sim.path, 1000000, 1000000, 1));

        const QList<DeviceInfo> found = s.enumerate();
        QCOMPARE(found.size(), 2);
        QVERIFY(found[0].uid != found[1].uid);
        // Both drives start on node 1, so a node address cannot tell them apart. The broadcast
        // reaches both and the UID selects found[1], which moves to 7 and leaves found[0] alone on
        // node 1.
        s.send(CAN_FUNC_ASSIGN_UID, assign_uid_payload(found[1].uid, 7), CAN_NODE_BROADCAST);
        QTRY_COMPARE(s.nodes.count(), 1);
        QCOMPARE(s.nodes.at(0).at(0).toInt(), 7);

        const auto status = s.status();  // node 1 now has one drive
        QVERIFY(status);
        QVERIFY(status->motor_encoder_pos);
        QVERIFY(status->speed_diagnostics);
        s.send(CAN_FUNC_WRITE_PARAM, param_write_payload(260, 3.5));
        QCOMPARE(s.command_result(CAN_FUNC_WRITE_PARAM), 0);
        QCOMPARE(s.read(260)->value, 3.5);
        s.send(CAN_FUNC_SAVE_PARAM);
        QCOMPARE(s.command_result(CAN_FUNC_SAVE_PARAM), 0);

        s.send(CAN_FUNC_DATA_BITRATE, data_rate_payload(true));
        // Checked before the silence below, so that the silence follows an acknowledged switch and
        // not a lost command.
        QCOMPARE(s.command_result(CAN_FUNC_DATA_BITRATE), 0);
        QVERIFY(!s.status(400));  // the adapter stays at 1M: nothing more is heard
        worker.disconnect_bus();
        QCOMPARE(s.errors.count(), 0);
        QVERIFY(sim.interrupt());
    }

    void lost_replies_option() {
        SimProgram sim({"--drop", "1"});
        CanWorker worker;
        WorkerSession s(worker);
        QVERIFY(worker.connect_bus(INTERFACE_SLCAN_FD, sim.path, 1000000, 1000000, 1));
        // Connecting still succeeds with every reply dropped; only the status request comes back
        // empty.
        QVERIFY(!s.status(300));
        worker.disconnect_bus();
        QVERIFY(sim.interrupt());
    }

    void short_status_option() {
        SimProgram sim({"--status-bytes", "15"});
        CanWorker worker;
        WorkerSession s(worker);
        QVERIFY(worker.connect_bus(INTERFACE_SLCAN_FD, sim.path, 1000000, 1000000, 1));
        const auto status = s.status();
        QVERIFY(status);
        QVERIFY(!status->motor_encoder_pos);
        worker.disconnect_bus();
        QVERIFY(sim.interrupt());
    }
};

QTEST_GUILESS_MAIN(TestSimProgram)
#include "test_sim_program.moc"
