// The built-in simulated bus as the program offers it: drive counts and nodes, and the
// simulator's row of the adapter table.
#include <QtTest>

#include "sim/sim_backend.h"

class TestSimBackend : public QObject {
    Q_OBJECT
  private slots:
    void drive_nodes_data() {
        QTest::addColumn<int>("drives");
        QTest::addColumn<QString>("list");
        QTest::addColumn<QList<int>>("nodes");  // empty: refused
        QTest::newRow("default") << 1 << "" << QList<int>{1};
        QTest::newRow("count only") << 3 << "" << QList<int>{1, 2, 3};
        QTest::newRow("shared node") << 2 << "1,1" << QList<int>{1, 1};
        QTest::newRow("continued") << 4 << "5, 9" << QList<int>{5, 9, 10, 11};
        QTest::newRow("wraps after 254") << 3 << "254" << QList<int>{254, 0, 1};
        QTest::newRow("extra nodes ignored") << 1 << "3,4" << QList<int>{3};
        QTest::newRow("sixteen") << 16 << "" << QList<int>{1, 2,  3,  4,  5,  6,  7,  8,
                                                           9, 10, 11, 12, 13, 14, 15, 16};
        QTest::newRow("none") << 0 << "" << QList<int>{};
        QTest::newRow("seventeen") << 17 << "" << QList<int>{};
        QTest::newRow("node 255") << 1 << "255" << QList<int>{};
        QTest::newRow("not a number") << 1 << "x" << QList<int>{};
        QTest::newRow("empty entry") << 3 << "1,,2" << QList<int>{};
        QTest::newRow("trailing comma") << 2 << "1," << QList<int>{};
    }
    void drive_nodes() {
        QFETCH(int, drives);
        QFETCH(QString, list);
        QFETCH(QList<int>, nodes);
        QString error;
        const auto result = sim_drive_nodes(drives, list, &error);
        if (nodes.isEmpty()) {
            QVERIFY(!result);
            QVERIFY(!error.isEmpty());
            return;
        }
        QVERIFY2(result, qPrintable(error));
        QCOMPARE(QList<int>(result->begin(), result->end()), nodes);
    }

    void network_of_drives_with_their_own_uids() {
        const auto network = make_network({1, 1, 7});
        QCOMPARE(network->drive_count(), size_t(3));
        QStringList uids;
        QList<int> nodes;
        for (size_t i = 0; i < 3; ++i)
            network->with_drive(i, [&](SimDrive& d) {
                uids << QString::fromStdString(d.uid_text());
                nodes << d.node();
            });
        QCOMPARE(nodes, (QList<int>{1, 1, 7}));
        uids.removeDuplicates();
        QCOMPARE(uids.size(), 3);
    }

    void a_row_without_a_network_only_names() {
        const AdapterSpec row = simulator_adapter(nullptr);
        QCOMPARE(row.name, QString("simulator"));
        QVERIFY(!row.open && !row.scan && !row.info);
    }
};

QTEST_APPLESS_MAIN(TestSimBackend)
#include "test_sim_backend.moc"
