// The simulated drive on a dynamometer: a whole load test played in simulated time and sampled
// as the host's status poll sees it, classified with the host's thresholds for load, stall,
// current collapse and release; the release guard against it; the test's start and restart.
#include <QtTest>
#include <cmath>
#include <optional>

#include "protocol/diagnostic_payloads.h"
#include "protocol/trace_payloads.h"
#include "sim/sim_backend.h"
#include "sim_host.h"

namespace {

// The window's defaults in direct-current mode.
constexpr double IQ = 2.0;           // A
constexpr double SPEED_LIMIT = 6.8;  // rad/s, current-mode speed limit
// The host's status rate at its slowest, and its motion heartbeat.
constexpr double ROW_PERIOD = 0.1;
constexpr double HEARTBEAT_PERIOD = 0.25;
constexpr double TICK = 0.05;  // both are whole numbers of ticks

// What the host takes from one status row.
struct Row {
    double t;  // s since the enable
    double speed;
    double iq;
    double iq_target;
    uint32_t guard_actions;
};

Bytes current_command(bool enabled, double iq = IQ, double limit = SPEED_LIMIT) {
    const Bytes framed = pack_motion_command(CAN_FUNC_CURRENT, enabled, iq, 1, 1, 1, limit);
    return Bytes(framed.begin() + 1, framed.end());
}

uint32_t guard_actions(SimHost& host) {
    uint32_t count = 0;
    host.network->with_drive(0, [&](SimDrive& d) { count = d.guard_actions(); });
    return count;
}

// Enables direct-current mode and samples the status every ROW_PERIOD for `seconds`, while the
// enable frame repeats every HEARTBEAT_PERIOD as the window's heartbeat sends it.
std::vector<Row> play(SimHost& host, double seconds) {
    std::vector<Row> rows;
    const int row_ticks = int(std::lround(ROW_PERIOD / TICK));
    const int heartbeat_ticks = int(std::lround(HEARTBEAT_PERIOD / TICK));
    const int ticks = int(std::lround(seconds / TICK));
    for (int k = 0; k <= ticks; ++k) {
        if (k > 0 && k % row_ticks == 0) {
            const StatusRecord r = host.status();
            rows.push_back({k * TICK, std::fabs(r.vel), std::fabs(r.iq_actual.value_or(0.0)),
                            std::fabs(r.iq_target.value_or(0.0)), guard_actions(host)});
        }
        if (k % heartbeat_ticks == 0) host.one(CAN_FUNC_CURRENT, current_command(true));
        host.run(TICK);
    }
    return rows;
}

// The host's automatic events over one test cycle: the index of the row completing each.
struct Events {
    std::optional<size_t> load, stall, collapse, release;
};

Events classify(const std::vector<Row>& rows) {
    Events e;
    double peak = 0.0;
    int stalled = 0, collapsed = 0;
    for (size_t i = 0; i < rows.size() && !e.release; ++i) {
        const Row& r = rows[i];
        peak = std::max(peak, r.speed);
        const bool loaded = r.iq_target >= 1.0 && peak >= 3.0;
        if (!e.load && loaded && r.speed > 0.5 && r.speed <= 0.8 * peak) e.load = i;
        const bool stall_now = loaded && r.speed <= 0.5;
        stalled = stall_now ? stalled + 1 : 0;
        if (!e.stall && stalled >= 3) e.stall = i;
        const bool collapse_now = stall_now && r.iq_target >= 1.5 && r.iq <= 0.6 * r.iq_target;
        collapsed = collapse_now ? collapsed + 1 : 0;
        if (!e.collapse && collapsed >= 2) e.collapse = i;
        if (e.stall && r.speed >= 3.0) e.release = i;
    }
    return e;
}

QString describe(const std::vector<Row>& rows) {
    QStringList lines;
    for (const Row& r : rows)
        lines << QStringLiteral("%1 s: %2 rad/s, Iq %3/%4 A, guard %5")
                     .arg(r.t, 0, 'f', 1)
                     .arg(r.speed, 0, 'f', 3)
                     .arg(r.iq, 0, 'f', 3)
                     .arg(r.iq_target, 0, 'f', 3)
                     .arg(r.guard_actions);
    return lines.join('\n');
}

SimDriveConfig dyno_drive() {
    SimDriveConfig config;
    config.dyno = SimDynoProfile{};
    return config;
}

}  // namespace

class TestSimDyno : public QObject {
    Q_OBJECT
  private slots:
    void load_follows_the_timeline_data() {
        QTest::addColumn<double>("t");
        QTest::addColumn<double>("load");
        QTest::addColumn<bool>("collapsed");
        const SimDynoProfile d;
        const double hold = d.free_seconds + d.ramp_seconds;
        const double collapse = hold + d.collapse_after;
        QTest::newRow("start") << 0.0 << 0.0 << false;
        QTest::newRow("ramp starts") << d.free_seconds << 0.0 << false;
        QTest::newRow("mid-ramp") << d.free_seconds + d.ramp_seconds / 2 << d.load_nm / 2 << false;
        QTest::newRow("hold") << hold << d.load_nm << false;
        QTest::newRow("collapse starts") << collapse << d.load_nm << true;
        QTest::newRow("collapse ends") << collapse + d.collapse_seconds << d.load_nm << false;
        QTest::newRow("just before release") << d.release_at() - 1e-9 << d.load_nm << false;
        QTest::newRow("released") << d.release_at() << 0.0 << false;
        QTest::newRow("long after") << 100.0 << 0.0 << false;
    }
    void load_follows_the_timeline() {
        QFETCH(double, t);
        QFETCH(double, load);
        QFETCH(bool, collapsed);
        const SimDynoProfile d;
        QCOMPARE(d.load_at(t), load);
        QCOMPARE(d.collapsed_at(t), collapsed);
    }

    // At the window's defaults the whole test plays in about ten seconds and the status rows at
    // 10 per second show load, stall, collapse and release in this order, each over several
    // rows; with the release guard on, the guard acts only after the release.
    void a_whole_test_at_the_window_defaults_data() {
        QTest::addColumn<bool>("guard");
        QTest::newRow("guard off") << false;
        QTest::newRow("guard on") << true;
    }
    void a_whole_test_at_the_window_defaults() {
        QFETCH(bool, guard);
        SimHost host(dyno_drive());
        if (guard)
            QCOMPARE(
                unpack_guard_set_answer(host.one(CAN_FUNC_DIAG_TRACE, pack_guard_set_request(true)))
                    ->enabled,
                true);
        const std::vector<Row> rows = play(host, 12.0);
        const QString trace = describe(rows);

        const Events e = classify(rows);
        QVERIFY2(e.load && e.stall && e.collapse && e.release, qPrintable(trace));
        QVERIFY2(*e.load < *e.stall && *e.stall <= *e.collapse && *e.collapse < *e.release,
                 qPrintable(trace));

        // Free run: the shaft reaches the speed limit before any load.
        size_t first_at_limit = 0;
        while (first_at_limit < rows.size() && rows[first_at_limit].speed < SPEED_LIMIT)
            ++first_at_limit;
        QVERIFY2(first_at_limit < *e.load, qPrintable(trace));
        // Each phase spans several rows.
        int slowing = 0, stalled = 0, collapsed = 0, recovering = 0;
        for (size_t i = first_at_limit; i < *e.stall; ++i)
            slowing += rows[i].speed > 0.5 && rows[i].speed <= 0.8 * SPEED_LIMIT;
        for (size_t i = *e.stall - 2; i < *e.release; ++i) {
            stalled += rows[i].speed <= 0.5;
            collapsed += rows[i].speed <= 0.5 && rows[i].iq <= 0.6 * rows[i].iq_target;
        }
        size_t i = *e.release;
        for (; i < rows.size() && rows[i].speed < SPEED_LIMIT && rows[i].guard_actions == 0; ++i)
            recovering += rows[i].speed >= 3.0;
        QVERIFY2(slowing >= 3, qPrintable(trace));
        QVERIFY2(stalled >= 10, qPrintable(trace));
        QVERIFY2(collapsed >= 3, qPrintable(trace));
        QVERIFY2(recovering >= 3, qPrintable(trace));
        // The shaft is back at its limit (or the guard has acted there) within 12 s of the
        // enable, and the test is over: no second stall follows.
        QVERIFY2(i < rows.size(), qPrintable(trace));
        for (size_t k = *e.release; k < rows.size(); ++k)
            QVERIFY2(rows[k].speed >= 3.0, qPrintable(trace));

        // The guard stays quiet through the free run at the limit and the stall, and acts once
        // the released shaft reaches the limit, freezing a trace for that reason.
        for (size_t k = 0; k <= *e.release; ++k) QCOMPARE(rows[k].guard_actions, 0u);
        QCOMPARE(rows.back().guard_actions, guard ? 1u : 0u);
        const auto meta =
            unpack_trace_metadata(host.one(CAN_FUNC_DIAG_TRACE, pack_trace_metadata_request()));
        QVERIFY(meta);
        if (guard) {
            QCOMPARE(meta->trigger_reason, SimDrive::TRACE_REASON_RELEASE_GUARD);
            QCOMPARE(meta->recorder_flags & (TRACE_FLAG_TRIGGERED | TRACE_FLAG_FROZEN),
                     TRACE_FLAG_TRIGGERED | TRACE_FLAG_FROZEN);
            const auto answer = unpack_guard_query_answer(
                host.one(CAN_FUNC_DIAG_TRACE, pack_guard_query_request()));
            QVERIFY(answer);
            QCOMPARE(answer->action_count, std::optional<uint32_t>(1));
        } else {
            QCOMPARE(meta->recorder_flags & TRACE_FLAG_TRIGGERED, 0);
        }
    }

    // Without a stall to confirm, a stall current at the speed limit is no release: the guard
    // lets a drive without a dynamometer run.
    void guard_needs_a_confirmed_stall() {
        SimHost host;
        host.one(CAN_FUNC_DIAG_TRACE, pack_guard_set_request(true));
        const std::vector<Row> rows = play(host, 3.0);
        QCOMPARE(rows.back().speed, SPEED_LIMIT);
        QCOMPARE(rows.back().guard_actions, 0u);
        QCOMPARE(host.status().mode, 4);
    }

    // The repeated enable frames do not restart a running test; a disable ends it (the brake
    // lets go) and the next enable plays it from the start.
    void a_disable_ends_the_test_and_the_next_enable_restarts_it() {
        SimHost host(dyno_drive());
        const SimDynoProfile d;
        const std::vector<Row> first = play(host, d.free_seconds + d.ramp_seconds + 0.5);
        QVERIFY2(first.back().speed == 0.0, qPrintable(describe(first)));
        host.one(CAN_FUNC_CURRENT, current_command(false));
        std::optional<double> elapsed = 1.0;
        host.network->with_drive(0, [&](SimDrive& drive) { elapsed = drive.dyno_elapsed(); });
        QVERIFY(!elapsed);
        host.run(1.0);
        const std::vector<Row> second = play(host, d.free_seconds + d.ramp_seconds + 0.5);
        const Events e = classify(second);
        QVERIFY2(e.load && e.stall, qPrintable(describe(second)));
        QVERIFY2(second[size_t(d.free_seconds / ROW_PERIOD) - 1].speed == SPEED_LIMIT,
                 qPrintable(describe(second)));
    }

    // The window's and the simulator program's networks pass the dynamometer to every drive.
    void networks_pass_the_profile_to_every_drive_data() {
        QTest::addColumn<bool>("dyno");
        QTest::newRow("with") << true;
        QTest::newRow("without") << false;
    }
    void networks_pass_the_profile_to_every_drive() {
        QFETCH(bool, dyno);
        const auto network = make_network({3, 3, 9}, dyno ? dyno_drive() : SimDriveConfig{});
        QStringList uids;
        QList<int> nodes;
        for (size_t i = 0; i < network->drive_count(); ++i)
            network->with_drive(i, [&](SimDrive& drive) {
                uids << QString::fromStdString(drive.uid_text());
                nodes << drive.node();
                drive.handle(CAN_FUNC_CURRENT, drive.node(), current_command(true), network->now());
                QCOMPARE(drive.dyno_elapsed().has_value(), dyno);
            });
        QCOMPARE(nodes, (QList<int>{3, 3, 9}));
        uids.removeDuplicates();
        QCOMPARE(uids.size(), 3);
    }
};

QTEST_APPLESS_MAIN(TestSimDyno)
#include "test_sim_dyno.moc"
