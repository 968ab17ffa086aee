// The standalone simulator on Qt's virtual CAN bus: the bit-rate switch flag stands for the
// data phase, so a host at 1M/5M only hears drives switched to 5M.
#include <QProcess>
#include <QtTest>
#include <csignal>

#include "program_path.h"
#include "sim_session.h"

class TestSimVirtualCan : public QObject {
    Q_OBJECT
  private slots:
    void worker_over_the_virtual_bus() {
        QProcess sim;
        sim.start(program_path("veltrane-sim"),
                  {"--virtualcan", "--drives", "2", "--nodes", "3,4"});
        QVERIFY(sim.waitForStarted(5000));
        QVERIFY(sim.waitForReadyRead(5000));
        QCOMPARE(QString::fromUtf8(sim.readLine()).trimmed(), QString("virtualcan:can0"));

        CanWorker worker;
        WorkerSession s(worker);
        QVERIFY(worker.connect_bus("virtualcan", "can0", 1000000, 1000000, 3));
        QCOMPARE(s.enumerate().size(), 2);
        QVERIFY(s.status());

        worker.set_node_id(4);
        s.send(CAN_FUNC_DATA_BITRATE, data_rate_payload(true));
        QCOMPARE(s.command_result(CAN_FUNC_DATA_BITRATE), 0);
        QVERIFY(!s.status(400));
        QVERIFY(worker.connect_bus("virtualcan", "can0", 1000000, 5000000, 4));
        QVERIFY(s.status());
        QCOMPARE(s.enumerate().size(), 1);  // only the switched drive at this rate
        worker.disconnect_bus();

        ::kill(pid_t(sim.processId()), SIGINT);
        QVERIFY(sim.waitForFinished(5000));
        QCOMPARE(sim.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSimVirtualCan)
#include "test_sim_virtualcan.moc"
