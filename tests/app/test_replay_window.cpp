// A recorded session played back in the window: the same decoded status as the session itself,
// the same frames recorded again, nothing sent, speed and pause, and the files it refuses.
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "app/connection_bar.h"
#include "can/replay_bus.h"
#include "control/status_display.h"
#include "control/status_panel.h"
#include "monitor/frame_monitor.h"
#include "monitor/monitor_page.h"
#include "recording/candump.h"
#include "window_fixture.h"

namespace {

// Every decoded value of a status record; the time it was received is the replay's own.
QString status_key(const StatusRecord& r) {
    auto number = [](std::optional<double> v) {
        return v ? QString::number(*v, 'g', 17) : QStringLiteral("-");
    };
    return QStringList{QString::number(r.mode),
                       QString::number(r.err),
                       QString::number(r.sw),
                       QString::number(r.rec),
                       QString::number(r.tec),
                       number(r.pos),
                       number(r.vel),
                       number(r.torq),
                       number(r.temperature),
                       number(r.motor_encoder_pos),
                       number(r.gearbox_encoder_pos),
                       number(r.iq_actual),
                       number(r.iq_target),
                       r.speed_diagnostics ? QStringLiteral("diag") : QStringLiteral("-")}
        .join(QLatin1Char(' '));
}

// The decoded status records the window receives while it lives.
struct StatusLog {
    QStringList keys;
    explicit StatusLog(MainWindow& w) {
        QObject::connect(w.can_worker, &CanWorker::pdo_received, &w,
                         [this](const StatusRecord& r) { keys << status_key(r); });
    }
};

QByteArray file_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int data_rows(const QString& path) {
    return int(file_bytes(path).count("\r\n")) - 1;  // less the header
}

void write_file(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

void choose_replay(MainWindow& w, const QString& path, int speed_index) {
    ConnectionBar& bar = *w.connection_bar;
    bar.combo_interface->setCurrentIndex(bar.combo_interface->findData(REPLAY_ENTRY));
    QCOMPARE(bar.selected_interface(), INTERFACE_REPLAY);
    bar.edit_channel->setText(path);
    bar.combo_replay_speed->setCurrentIndex(speed_index);
}

constexpr int SPEED_1X = 0, SPEED_10X = 1, SPEED_FASTEST = 2;

}  // namespace

class TestReplayWindow : public QObject {
    Q_OBJECT
  private slots:
    // A session with the drive turning is recorded, then played back as fast as possible while a
    // second recording runs: the status records come out as they did live, the second recording
    // is the first one byte for byte (TX rows and recorded times included), the monitor shows
    // every frame, and nothing reaches the bus.
    void replay_reproduces_a_recorded_session() {
        WindowFixture f;
        MainWindow& w = *f.window;
        w.right_tabs->setCurrentWidget(w.log_tab);
        BusMonitor monitor(*f.network);
        f.connect_and_settle();
        w.timer_status->stop();
        QTRY_VERIFY(bus_quiet(w, monitor));

        const QString original = QDir(f.dir.path()).filePath("original.csv");
        QVERIFY(w.frame_monitor->start_can_recording_at(original));
        StatusLog live(w);
        w.motion_panel->edit_vel->setText("2.0");
        QTest::mouseClick(w.motion_panel->btn_enable, Qt::LeftButton);
        w.timer_status->start(50);
        QTRY_COMPARE_WITH_TIMEOUT(w.status_panel->lbl_vel->text(), QString("2.000 rad/s"), 3000);
        QTest::qWait(800);
        QTest::mouseClick(w.motion_panel->btn_disable, Qt::LeftButton);
        QTest::qWait(200);
        w.timer_status->stop();
        QTRY_COMPARE(w.status_display->current_run_mode, 0);
        QTRY_VERIFY(bus_quiet(w, monitor));
        QCoreApplication::processEvents();
        w.frame_monitor->stop_can_recording(true);
        const QStringList recorded = live.keys;
        QVERIFY(recorded.size() >= 8);
        QVERIFY(recorded.filter(QRegularExpression("^2 ")).size() >= 5);  // velocity mode
        const int rows = data_rows(original);
        QVERIFY(rows > recorded.size());  // requests and other answers too

        w.connection_bar->toggle_connection();
        QVERIFY(!w.connection_bar->is_connected);
        const size_t sent_before = monitor.frames().size();
        const int boxes_before = int(f.boxes->boxes.size());
        live.keys.clear();
        QTest::qWait(200);  // the monitor shows the rows it holds back
        const int table_before = w.log_tab->model_can_log->rowCount();

        choose_replay(w, original, SPEED_FASTEST);
        const QString again = QDir(f.dir.path()).filePath("again.csv");
        QVERIFY(w.frame_monitor->start_can_recording_at(again));
        w.connection_bar->toggle_connection();
        QVERIFY(w.connection_bar->is_connected);
        QVERIFY(w.can_worker->plays_recording());
        QTRY_VERIFY_WITH_TIMEOUT(!w.connection_bar->is_connected, 10000);
        const QString end = QStringLiteral("记录回放结束：共回放%1帧。").arg(rows);
        QCOMPARE(w.connection_bar->lbl_adapter_info->text(), end);
        QCOMPARE(f.journal_count(end), 1);
        QCoreApplication::processEvents();
        w.frame_monitor->stop_can_recording(true);

        QCOMPARE(live.keys, recorded);
        QCOMPARE(file_bytes(again), file_bytes(original));
        QTRY_COMPARE(w.log_tab->model_can_log->rowCount(), table_before + rows);
        int tx_rows = 0;
        for (int i = table_before; i < w.log_tab->model_can_log->rowCount(); ++i)
            tx_rows += w.log_tab->model_can_log->row(i).direction == QStringLiteral("TX");
        QCOMPARE(tx_rows, int(file_bytes(original).count(",TX,")));

        // Read-only: whatever the window tried to send was dropped, without an error box.
        QCOMPARE(monitor.frames().size(), sent_before);
        QVERIFY(f.journal_count("记录回放只读") <= 1);
        QCOMPARE(int(f.boxes->boxes.size()), boxes_before);
    }

    // Speed and pause act on a running replay: paused, no frame arrives; continued, they do;
    // the choice of 10x reaches the bus's control. The window's own requests (status, motion
    // defaults, version, an operator's enable) are dropped with one notice and reach no bus.
    void speed_and_pause_reach_the_replay() {
        WindowFixture f(false);
        MainWindow& w = *f.window;
        BusMonitor monitor(*f.network);
        // Frames 20 ms apart for 100 s at 1x: the replay runs all through the test.
        QByteArray log;
        for (int i = 0; i < 5000; ++i)
            log += QStringLiteral("(%1.%2) can0 00000123#%3\n")
                       .arg(1700000000 + i / 50)
                       .arg((i % 50) * 20000, 6, 10, QLatin1Char('0'))
                       .arg(i % 256, 2, 16, QLatin1Char('0'))
                       .toLatin1();
        const QString path = QDir(f.dir.path()).filePath("steady.log");
        write_file(path, log);
        choose_replay(w, path, SPEED_1X);
        ConnectionBar& bar = *w.connection_bar;
        QVERIFY(bar.replay_controls->isVisibleTo(&w) && !bar.btn_scan_adapter->isVisibleTo(&w));
        const QString pause_text = bar.btn_replay_pause->text();
        w.right_tabs->setCurrentWidget(w.log_tab);
        bar.toggle_connection();
        QVERIFY(bar.is_connected);
        QTRY_VERIFY(w.can_worker->bus_counts().rx >= 3);
        // Nothing is asked of a recording after connecting; the operator's enable is the first
        // frame dropped, and its heartbeat adds no second notice.
        const QString notice =
            QStringLiteral("记录回放只读：本程序的命令、状态请求和心跳都不会发送。");
        QCOMPARE(f.journal_count(notice), 0);
        QCOMPARE(w.motion_panel->lbl_firmware_version->text(),
                 QStringLiteral("固件版本：尚未读取"));
        QTest::mouseClick(w.motion_panel->btn_enable, Qt::LeftButton);
        QTRY_COMPARE(bar.lbl_adapter_info->text(), notice);
        QTest::qWait(600);
        QCOMPARE(f.journal_count(notice), 1);

        QTest::mouseClick(bar.btn_replay_pause, Qt::LeftButton);
        QCOMPARE(bar.btn_replay_pause->text(), QStringLiteral("▶ 继续"));
        QTest::qWait(100);  // a frame already due may still arrive
        const uint64_t held = w.can_worker->bus_counts().rx;
        QTest::qWait(300);
        QCOMPARE(w.can_worker->bus_counts().rx, held);
        QTest::mouseClick(bar.btn_replay_pause, Qt::LeftButton);
        QCOMPARE(bar.btn_replay_pause->text(), pause_text);
        QTRY_VERIFY(w.can_worker->bus_counts().rx > held);

        const AdapterSpec* row = find_adapter(adapter_table(), INTERFACE_REPLAY);
        QVERIFY(row && row->replay);
        bar.combo_replay_speed->setCurrentIndex(SPEED_10X);
        QCOMPARE(row->replay->speed.load(), 10.0);
        bar.combo_replay_speed->setCurrentIndex(SPEED_FASTEST);
        QCOMPARE(row->replay->speed.load(), 0.0);
        QTRY_VERIFY_WITH_TIMEOUT(!bar.is_connected, 10000);
        QCOMPARE(bar.lbl_adapter_info->text(), QStringLiteral("记录回放结束：共回放5000帧。"));
        QCOMPARE(f.journal_count("记录回放暂停"), 1);
        QCOMPARE(f.journal_count("记录回放继续"), 1);
        QCOMPARE(f.journal_count("操作员请求断开CAN"), 0);
        QCOMPARE(f.journal_count(notice), 1);
        QVERIFY(monitor.frames().empty());
        QVERIFY(f.boxes->boxes.isEmpty());

        // Another interface hides the replay's controls again.
        bar.combo_interface->setCurrentIndex(bar.combo_interface->findData(INTERFACE_SLCAN_FD));
        QVERIFY(!bar.replay_controls->isVisibleTo(&w) && bar.btn_scan_adapter->isVisibleTo(&w));
    }

    // Recorded answers belong to the commands of the recorded session: a data-rate answer
    // does not make the window reconnect (which would start the replay over), while the
    // recorded status still reaches the labels.
    void recorded_command_answers_change_nothing() {
        WindowFixture f(false);
        MainWindow& w = *f.window;
        StatusRecord status;
        status.mode = 2;
        status.vel = 1.25;
        auto line = [](double seconds, int function, const Bytes& payload) {
            return candump_line({seconds, commander_id(function + CAN_RESPONSE_OFFSET, 1), true,
                                 true, false, pack_commander(payload)}) +
                   "\n";
        };
        const std::string log = line(1700000000.0, CAN_FUNC_DATA_BITRATE, {0}) +
                                line(1700000000.01, CAN_FUNC_STATUS, pack_status_reply(status, 32));
        const QString path = QDir(f.dir.path()).filePath("answers.log");
        write_file(path, QByteArray::fromStdString(log));
        choose_replay(w, path, SPEED_FASTEST);
        w.connection_bar->toggle_connection();
        QTRY_VERIFY_WITH_TIMEOUT(!w.connection_bar->is_connected, 10000);
        QTest::qWait(ConnectionBar::RATE_RECONNECT_DELAY_MS +
                     ConnectionBar::RATE_RECONNECT_WAIT_MS);
        QVERIFY(!w.connection_bar->is_connected);
        QCOMPARE(f.journal_count("CAN连接成功"), 1);
        QCOMPARE(f.journal_count("CAN数据速率修改成功"), 0);
        QCOMPARE(w.status_panel->lbl_vel->text(), QString("1.250 rad/s"));
    }

    // The file chooser fills the channel with the chosen path.
    void file_chooser_sets_the_channel() {
        WindowFixture f(false);
        MainWindow& w = *f.window;
        choose_replay(w, QString(), SPEED_1X);
        f.boxes->open_path = QStringLiteral("/data/customer/CAN.csv");
        QTest::mouseClick(w.connection_bar->btn_choose_recording, Qt::LeftButton);
        QCOMPARE(w.connection_bar->edit_channel->text(), f.boxes->open_path);
        f.boxes->open_path.clear();  // cancelled: the channel stays
        QTest::mouseClick(w.connection_bar->btn_choose_recording, Qt::LeftButton);
        QCOMPARE(w.connection_bar->edit_channel->text(), QStringLiteral("/data/customer/CAN.csv"));
    }

    // What a file holds decides how the connection goes: refused with the reason, or played to
    // its end with the count of what was skipped.
    void files_refused_or_played() {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        QFETCH(bool, refused);
        WindowFixture f(false);
        MainWindow& w = *f.window;
        // Placeholders in the path stay as they are in the journal's lines.
        QString path = QDir(f.dir.path()).filePath("recording %1 %2");
        if (!content.isNull()) write_file(path, content);
        if (QTest::currentDataTag() == QByteArray("no file chosen")) path.clear();
        choose_replay(w, path, SPEED_FASTEST);
        w.connection_bar->toggle_connection();
        if (refused) {
            QVERIFY(!w.connection_bar->is_connected);
            QCOMPARE(f.boxes->boxes.size(), 1);
            QVERIFY2(f.boxes->boxes[0].text.startsWith("连接失败: " + expected),
                     qPrintable(f.boxes->boxes[0].text));
            return;
        }
        QVERIFY(w.connection_bar->is_connected);
        QCOMPARE(f.journal_count("；通道=" + path + "；"), 2);  // the attempt and the success
        QTRY_VERIFY_WITH_TIMEOUT(!w.connection_bar->is_connected, 10000);
        QCOMPARE(w.connection_bar->lbl_adapter_info->text(), expected);
        QVERIFY(f.boxes->boxes.isEmpty());
    }
    void files_refused_or_played_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("refused");
        const QByteArray header = "\xEF\xBB\xBF时间,方向,CAN ID,DLC,HEX 数据,协议解析与含义\r\n";
        QTest::newRow("no file chosen") << QByteArray() << "请先选择要回放的记录文件。" << true;
        QTest::newRow("missing file") << QByteArray() << "无法打开记录文件：" << true;
        QTest::newRow("empty file") << QByteArray("") << "记录文件为空：" << true;
        QTest::newRow("another format")
            << QByteArray("x,y,z\n1,2,3\n") << "不是CAN帧记录文件：" << true;
        QTest::newRow("csv with malformed rows")
            << header +
                   "2026-12-16 08:00:00.000,RX,0x00022001,2,01 02,x\r\n"
                   "2026-12-16 08:00:00.010,RX,0x00022001,3,01 02,x\r\n"
                   "garbage\r\n"
                   "2026-12-16 08:00:00.020,TX,0x00012001,0,,x\r\n"
            << "记录回放结束：共回放2帧，跳过2行无法解析的内容。" << false;
        QTest::newRow("candump classic and FD")
            << QByteArray(
                   "(1700000000.000000) can0 123#0102\n"
                   "(1700000000.001000) can0 00022001##10001020304050607\n"
                   "(1700000000.002000) can0 12345678##0\n"
                   "(1700000000.003000) can0 7FF#R\n")
            << "记录回放结束：共回放3帧，跳过1行无法解析的内容。" << false;
    }
};

QTEST_MAIN(TestReplayWindow)
#include "test_replay_window.moc"
