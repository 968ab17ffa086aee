// The upgrade tab through the real window on the simulated drive: the checks before starting,
// a whole upgrade with the window handing over its bus and taking it back, the bootloader
// check box following the scan, the journal line of the start, and closing the window during
// an upgrade.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>
#include <random>

#include "app/language.h"
#include "control/bus_panel.h"
#include "control/bus_scan.h"
#include "control/motion_control.h"
#include "control/status_display.h"
#include "sim/sim_backend.h"
#include "upgrade/upgrade_page.h"
#include "window_fixture.h"

namespace {

// The fixed seed makes the bytes the same on every run, so a test can compare the drive's flash
// with them. Each byte is the low part of one generator value, which makes a shorter image the
// beginning of a longer one.
QByteArray random_image(int size) {
    std::mt19937 random(11);
    QByteArray image(size, '\0');
    for (char& b : image) b = char(random());
    return image;
}

// The file closes when the local QFile goes out of scope on return, so the bytes are on disk
// before the page opens the path. An empty array still creates the file.
QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

// The image is assigned to a local inside the callback, so the caller holds its own bytes and
// keeps no reference to the drive.
Bytes written_image(SimNetwork& network) {
    Bytes image;
    network.with_drive(0, [&](SimDrive& d) { image = d.written_image(); });
    return image;
}

}  // namespace

// Each test builds its own WindowFixture, and with it a new folder, network and window, so the
// tests share no state and may run in any order. A slot whose name ends in _data supplies the rows
// for the test of the same name.
class TestUpgradePage : public QObject {
    Q_OBJECT
  private slots:
    // Each step removes the cause of the refusal before it, so the messages also pin the order of
    // the checks: file, motor, connection, interface. The window is not connected until the last
    // step, yet the file and motor messages come first.
    void checks_before_starting() {
        WindowFixture f;
        MainWindow& w = *f.window;
        UpgradePage& page = *w.ota_tab;
        // Taking the box off the list matters because neighbouring steps expect the same text: the
        // second refusal must come from a box of its own. When no box was shown the result is an
        // empty string, which matches none of the expected texts.
        auto last_box = [&] {
            return f.boxes->boxes.isEmpty() ? QString() : f.boxes->boxes.takeLast().text;
        };
        page.start_ota();
        QCOMPARE(last_box(), QString("请先选择有效的固件 BIN 文件"));
        page.edit_ota_file->setText(f.dir.filePath("missing.bin"));
        page.start_ota();
        QCOMPARE(last_box(), QString("请先选择有效的固件 BIN 文件"));
        page.edit_ota_file->setText(write_file(f.dir, "app.bin", random_image(64)));
        // The motor check has two inputs, and either one is enough to refuse. First the run mode
        // is non-zero, then the mode is back at 0 and the control word alone is 15. With mode 0
        // and control word 6 the start gets as far as the connection check.
        w.status_display->current_run_mode = 2;
        page.start_ota();
        QCOMPARE(last_box(), QString("请先停止并失能电机，再开始升级"));
        w.status_display->current_run_mode = 0;
        w.motion_control->control_word = 15;
        page.start_ota();
        QCOMPARE(last_box(), QString("请先停止并失能电机，再开始升级"));
        w.motion_control->control_word = 6;
        page.start_ota();
        QCOMPARE(last_box(), QString("请先连接 CAN-FD 总线"));
        // The window connects on the simulator entry, and only then is the bar set to another
        // interface. The open connection stays as it was, so the refusal comes from what the bar
        // shows now.
        w.connection_bar->toggle_connection();
        w.connection_bar->combo_interface->setCurrentText("pcan");
        page.start_ota();
        QCOMPARE(last_box(), QString("OTA当前只支持 candle/gs_usb CAN-FD接口"));
        QVERIFY(!page.running());
        QCOMPARE(f.journal_count("开始OTA"), 0);
        QVERIFY(w.connection_bar->is_connected);
        QVERIFY(f.boxes->questions.isEmpty());  // a refused start asks nothing
    }

    // Once the checks have passed, one question names the file, its size and the node; No
    // leaves the drive, the bus, the page and the journal as they were, Yes starts.
    void the_upgrade_asks_first() {
        WindowFixture f;
        MainWindow& w = *f.window;
        UpgradePage& page = *w.ota_tab;
        // The start does not refuse a name ending in .csv. It reaches the question, where the
        // operator can see which file was chosen.
        page.edit_ota_file->setText(write_file(f.dir, "recording.csv", random_image(5000)));
        f.connect_and_settle();
        // Attached after the window has settled, so the reads that follow a connect are not
        // counted and any request seen later comes from the click.
        BusMonitor monitor(*f.network);
        const QStringList journal = f.journal();
        const int node = page.spin_ota_node->value();
        // The presenter answers at once instead of opening a dialog, so the whole exchange is over
        // when the click returns.
        f.boxes->answer_yes = false;
        QTest::mouseClick(page.btn_ota_start, Qt::LeftButton);
        QCOMPARE(f.boxes->questions.size(), 1);
        const RecordingPresenter::Box question = f.boxes->questions.first();
        QCOMPARE(question.title, QString("OTA"));
        QCOMPARE(
            question.text,
            QString("确认升级固件？\n固件文件：recording.csv\n文件大小：5000 字节\n目标节点：1"));
        // The translation is looked up from the finished text, with the file name, size and node
        // already filled in, so this also shows that the lookup copes with variable parts.
        QCOMPARE(english_text(question.text),
                 QString("Upgrade the firmware?\nFirmware file: recording.csv\nFile size: 5000 "
                         "bytes\nTarget node: 1"));
        // Queued work gets a chance to run here; a start merely postponed to the event loop would
        // otherwise go unnoticed by the checks below.
        QCoreApplication::processEvents();
        QVERIFY(!page.running());
        QVERIFY(w.connection_bar->is_connected);
        QCOMPARE(f.journal(), journal);
        QCOMPARE(monitor.count(0, true), 0);
        QVERIFY(page.text_ota_log->toPlainText().isEmpty());
        QCOMPARE(page.spin_ota_node->value(), node);
        QVERIFY(f.boxes->boxes.isEmpty());

        // The same page is used again without any reset, which shows that a No leaves it ready for
        // another start.
        f.boxes->answer_yes = true;
        QTest::mouseClick(page.btn_ota_start, Qt::LeftButton);
        QCOMPARE(f.boxes->questions.size(), 2);
        QVERIFY(page.running());
        QCOMPARE(f.journal_count("开始OTA；固件="), 1);
        // A whole upgrade may outlast the 5 s that QTRY_VERIFY waits by default, so the limit is
        // set to 30 s. The wait ends as soon as the page stops running.
        QTRY_VERIFY_WITH_TIMEOUT(!page.running(), 30000);
        QVERIFY(page.lbl_ota_status->text().startsWith("OTA升级完成"));
    }

    // A recording played back has no drive behind it: the start is refused before the window
    // gives up its connection, whichever interface the bar shows by then.
    void no_upgrade_during_a_replay_data() {
        QTest::addColumn<QString>("entry_after_connecting");
        // The first row leaves the bar on the replay entry. The second changes the bar while the
        // replay is still open, so a check of the bar alone would let the start through.
        QTest::newRow("the replay chosen") << REPLAY_ENTRY;
        QTest::newRow("the simulator chosen after connecting") << SIMULATOR_ENTRY;
    }
    void no_upgrade_during_a_replay() {
        QFETCH(QString, entry_after_connecting);
        WindowFixture f;
        MainWindow& w = *f.window;
        UpgradePage& page = *w.ota_tab;
        ConnectionBar& bar = *w.connection_bar;
        // Frames 50 ms apart for 20 s at 1x: the replay runs all through the test.
        QByteArray log;
        // Twenty frames share each second. For i = 21 the seconds are 1700000000 + 1 and the
        // fraction is 1 * 50000, padded to six digits, giving 1700000001.050000. Without the
        // padding it would read .50000, which is half a second.
        for (int i = 0; i < 400; ++i)
            log += QStringLiteral("(%1.%2) can0 00000123#00\n")
                       .arg(1700000000 + i / 20)
                       .arg((i % 20) * 50000, 6, 10, QLatin1Char('0'))
                       .toLatin1();
        const QString recording = write_file(f.dir, "steady.log", log);
        bar.combo_interface->setCurrentIndex(bar.combo_interface->findData(REPLAY_ENTRY));
        // With the replay entry chosen, the channel field holds the path of the recording, so the
        // entry is set before the text.
        bar.edit_channel->setText(recording);
        bar.toggle_connection();
        QVERIFY(bar.is_connected && w.can_worker->plays_recording());
        // Two received frames show that the playback is really under way, not just opened, when
        // the start is tried.
        QTRY_VERIFY(w.can_worker->bus_counts().rx >= 2);
        bar.combo_interface->setCurrentIndex(bar.combo_interface->findData(entry_after_connecting));
        page.edit_ota_file->setText(write_file(f.dir, "app.bin", random_image(64)));
        // The boxes are counted as a difference, so one shown while connecting would not disturb
        // the check.
        const qsizetype boxes_before = f.boxes->boxes.size();
        QTest::mouseClick(page.btn_ota_start, Qt::LeftButton);
        QCOMPARE(f.boxes->boxes.size(), boxes_before + 1);
        const RecordingPresenter::Box box = f.boxes->boxes.last();
        QCOMPARE(box.title, QString("OTA"));
        QCOMPARE(box.text, QString("记录回放期间不能升级固件；请先断开回放，再连接驱动器。"));
        QCOMPARE(english_text(box.text),
                 QString("No firmware upgrade during a recording replay: disconnect the replay "
                         "and connect to the drive first."));
        QVERIFY(!page.running());
        QCOMPARE(f.journal_count("开始OTA"), 0);
        // The refusal must come before the bus is handed over: the same replay is still connected
        // and playing.
        QVERIFY(bar.is_connected && w.can_worker->plays_recording());
        QVERIFY(page.btn_ota_start->isEnabled());
    }

    // The start's journal line holds the path as it is, even when the path holds the markers
    // the line is built with.
    void the_start_journals_the_path_as_it_is_data() {
        // QString::arg() fills the lowest marker left in the text, including one that came in with
        // an earlier value. In chained calls app%1.bin would take the next value, the interface,
        // and end up as appsimulator.bin.
        QTest::addColumn<QString>("name");
        QTest::newRow("%1") << "app%1.bin";
        QTest::newRow("%2 before %1") << "v%2-%1.bin";
        QTest::newRow("every field's marker") << "%5%4%3%2%1.bin";
    }
    void the_start_journals_the_path_as_it_is() {
        QFETCH(QString, name);
        WindowFixture f;
        MainWindow& w = *f.window;
        UpgradePage& page = *w.ota_tab;
        // An empty file passes the page's own checks, so the start is journalled, and the run then
        // ends early without a full upgrade.
        const QString path = write_file(f.dir, name, QByteArray());  // refused by the worker
        page.edit_ota_file->setText(path);
        w.connection_bar->toggle_connection();
        QTest::mouseClick(page.btn_ota_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!page.running(), 10000);
        // The expected line is joined with + so that the markers in the path are not touched here
        // either. The other fields are the fixture's defaults: simulator, node 1, 1M data rate and
        // an unticked box.
        const QString line = QStringLiteral("[INFO] 开始OTA；固件=") + path +
                             QStringLiteral(
                                 "；接口=simulator；节点=1；数据速率=1000000；"
                                 "已在Bootloader=False");
        QStringList started = f.journal().filter(QStringLiteral("开始OTA；"));
        QCOMPARE(started.size(), 1);
        // Only the end of the line is compared, which leaves whatever the journal puts before the
        // level out of the test.
        QVERIFY2(started.first().endsWith(line), qPrintable(started.first()));
    }

    void a_whole_upgrade_hands_the_bus_over_and_back() {
        WindowFixture f;
        MainWindow& w = *f.window;
        UpgradePage& page = *w.ota_tab;
        const QByteArray image = random_image(5000);
        page.edit_ota_file->setText(write_file(f.dir, "app.bin", image));
        f.connect_and_settle();
        // The scan comes before the upgrade because its result tells the page what state the drive
        // is in. The first log line below reports that state, and the box stays unticked for a
        // running application.
        QTest::mouseClick(w.bus_panel->btn_scan_motors, Qt::LeftButton);
        QTRY_VERIFY(w.bus_panel->lbl_motor_scan->text().contains("进入Flash参数页"));
        QVERIFY(!page.chk_ota_boot->isChecked());
        QTest::mouseClick(page.btn_ota_start, Qt::LeftButton);
        QCOMPARE(f.boxes->questions.size(), 1);  // answered Yes
        QVERIFY(f.boxes->questions.first().text.startsWith("确认升级固件？"));
        // These checks follow the click directly, with no waiting: by the time it returns the
        // window has given up its connection, the button is locked and the first three log lines
        // are written.
        QVERIFY(page.running());
        QVERIFY(!w.connection_bar->is_connected);
        QVERIFY(!page.btn_ota_start->isEnabled());
        QCOMPARE(page.text_ota_log->toPlainText().split('\n').mid(0, 3),
                 (QStringList{"自动识别设备状态: 正常应用，节点 1", "开始 OTA...",
                              "本次实际目标节点: 1 (应用进入 Bootloader)"}));
        QTRY_VERIFY_WITH_TIMEOUT(!page.running(), 30000);
        QVERIFY2(page.lbl_ota_status->text().startsWith("OTA升级完成，应用已确认启动：v"),
                 qPrintable(page.lbl_ota_status->text()));
        QCOMPARE(page.progress_ota->value(), 100);
        QVERIFY(page.btn_ota_start->isEnabled());
        Bytes expected(image.begin(), image.end());
        // The drive holds the image filled up with 0xFF to a multiple of 8 bytes. For 5000 bytes,
        // 5007 / 8 is 625 and 625 * 8 is 5000, so nothing is added here; 5001 bytes would become
        // 5008.
        expected.resize((expected.size() + 7) / 8 * 8, 0xFF);
        QCOMPARE(written_image(*f.network), expected);
        // Reconnected 1 s later and scanned 250 ms after that.
        QTRY_VERIFY_WITH_TIMEOUT(w.connection_bar->is_connected, 3000);
        // One scan is the button click above, the other is the one the window starts by itself
        // after reconnecting.
        QTRY_COMPARE(f.journal_count("开始扫描CAN总线电机"), 2);
        QVERIFY(f.journal_count("开始OTA；固件=") == 1);
        QVERIFY(f.journal_count("OTA状态：擦除: 3/3") == 1);
        QVERIFY(f.journal_count("[INFO] OTA成功：OTA升级完成") == 1);
    }

    void a_drive_in_its_bootloader_ticks_the_box() {
        SimDriveConfig drive;
        // The drive is in its bootloader from the beginning, so no application has to be asked to
        // leave.
        drive.in_bootloader = true;
        WindowFixture f(true, drive);
        MainWindow& w = *f.window;
        UpgradePage& page = *w.ota_tab;
        w.connection_bar->toggle_connection();
        QTest::mouseClick(w.bus_panel->btn_scan_motors, Qt::LeftButton);
        QTRY_VERIFY(w.bus_panel->lbl_motor_scan->text().startsWith("扫描到1台电机"));
        // The scan ticked the box; the test never sets it. The start then takes the recovery path
        // for node 1.
        QVERIFY(page.chk_ota_boot->isChecked());
        page.edit_ota_file->setText(write_file(f.dir, "app.bin", random_image(64)));
        QTest::mouseClick(page.btn_ota_start, Qt::LeftButton);
        QVERIFY(page.text_ota_log->toPlainText().contains("本次实际目标节点: 1 (Bootloader 恢复)"));
        QTRY_VERIFY_WITH_TIMEOUT(!page.running(), 30000);
        QVERIFY2(page.lbl_ota_status->text().startsWith("OTA升级完成"),
                 qPrintable(page.lbl_ota_status->text()));
        // A drive already in its bootloader must not be asked to enter it, so the status of that
        // request never reaches the journal.
        QCOMPARE(f.journal_count("OTA状态：正在请求应用进入 Bootloader..."), 0);
    }

    void a_failure_falls_back_to_1m_and_reconnects() {
        WindowFixture f;
        MainWindow& w = *f.window;
        UpgradePage& page = *w.ota_tab;
        // The page accepts this size and the run itself refuses it. The 100000 byte image of the
        // closing test gets as far as writing, so the limit lies between the two.
        page.edit_ota_file->setText(write_file(f.dir, "big.bin", random_image(106500)));
        w.connection_bar->combo_bitrate->setCurrentIndex(1);  // 1M / 5M
        w.connection_bar->toggle_connection();
        QTRY_VERIFY(w.connection_bar->is_connected);
        QTest::mouseClick(page.btn_ota_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!page.running(), 10000);
        QCOMPARE(page.lbl_ota_status->text(),
                 QString("固件BIN大小不在应用区范围内，请使用偏移链接的 DRV_FOC.bin"));
        QCOMPARE(f.boxes->boxes.last().title, QString("OTA失败"));
        // The bar was set to 1M / 5M before the start. After a failure it stands at a 1M data
        // rate, and the reconnection checked at the end follows that change.
        QCOMPARE(w.connection_bar->combo_bitrate->currentData().toInt(), 1000000);
        QVERIFY(page.text_ota_log->toPlainText().contains(
            "失败: 固件BIN大小不在应用区范围内，请使用偏移链接的 DRV_FOC.bin"));
        QCOMPARE(f.journal_count("[ERROR] OTA失败：固件BIN大小不在应用区范围内"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(w.connection_bar->is_connected, 3000);
    }

    void a_wrongly_ticked_box_falls_back_to_the_application_request() {
        // The application runs at 1M/5M, so nothing answers on the bootloader's 1M/1M bus.
        SimDriveConfig drive;
        drive.data_bitrate = 5000000;
        WindowFixture f(true, drive);
        MainWindow& w = *f.window;
        UpgradePage& page = *w.ota_tab;
        page.edit_ota_file->setText(write_file(f.dir, "app.bin", random_image(64)));
        w.connection_bar->combo_bitrate->setCurrentIndex(1);
        w.connection_bar->toggle_connection();
        page.chk_ota_boot->setChecked(true);  // no list entry selected: the box decides
        QTest::mouseClick(page.btn_ota_start, Qt::LeftButton);
        // The log first names the recovery path, as the box demands. Together with the fallback
        // line checked at the end, this shows that both ways were tried within one run.
        QVERIFY(page.text_ota_log->toPlainText().contains("本次实际目标节点: 1 (Bootloader 恢复)"));
        QTRY_VERIFY_WITH_TIMEOUT(!page.running(), 30000);
        QVERIFY2(page.lbl_ota_status->text().startsWith("OTA升级完成"),
                 qPrintable(page.lbl_ota_status->text()));
        QVERIFY(page.text_ota_log->toPlainText().contains(
            "设备未处于 Bootloader，自动改为从应用程序请求进入..."));
    }

    void an_application_back_on_another_node_at_5m_is_confirmed() {
        SimDriveConfig drive;
        drive.data_bitrate = 5000000;
        // After the bootloader starts the application, the drive answers as node 7 instead of 1.
        // Waiting only for the node that was upgraded, or only at 1M, would miss it.
        drive.node_after_go = 7;
        WindowFixture f(true, drive);
        MainWindow& w = *f.window;
        UpgradePage& page = *w.ota_tab;
        page.edit_ota_file->setText(write_file(f.dir, "app.bin", random_image(64)));
        w.connection_bar->combo_bitrate->setCurrentIndex(1);  // 1M / 5M
        w.connection_bar->toggle_connection();
        QTest::mouseClick(page.btn_ota_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!page.running(), 30000);
        QVERIFY2(page.lbl_ota_status->text().startsWith("OTA升级完成"),
                 qPrintable(page.lbl_ota_status->text()));
        QVERIFY(page.text_ota_log->toPlainText().contains("应用已在实际节点 7 上线"));
        // The journal keeps the data rate the window was connected with, not the 1M of the
        // bootloader bus.
        QCOMPARE(f.journal_count("数据速率=5000000；已在Bootloader=False"), 1);
    }

    void closing_during_an_upgrade_ends_it() {
        WindowFixture f;
        MainWindow& w = *f.window;
        UpgradePage& page = *w.ota_tab;
        page.edit_ota_file->setText(write_file(f.dir, "app.bin", random_image(100000)));
        SimTiming timing;
        timing.enabled = true;  // writing takes seconds, as on a real bus
        f.network->set_timing(timing);
        w.connection_bar->toggle_connection();
        QTest::mouseClick(page.btn_ota_start, Qt::LeftButton);
        // Waiting for the first write line places the close in the middle of the transfer, after
        // the drive has entered its bootloader.
        QTRY_VERIFY(page.text_ota_log->toPlainText().contains("写入: "));
        // The thread object may be deleted during the close. QPointer then turns null instead of
        // dangling, so null and finished both count as ended.
        QPointer<QThread> thread = page.ota_thread;
        QVERIFY(thread && thread->isRunning());
        w.close();
        // No event loop runs between the close and this check, so close() itself has to wait for
        // the worker to end.
        QVERIFY(thread.isNull() || thread->isFinished());
        QVERIFY(f.journal().last().endsWith("[INFO] 程序退出"));
        // The drive was left in its bootloader with a partial image, never told to start it.
        bool in_boot = false;
        f.network->with_drive(0, [&](SimDrive& d) { in_boot = d.in_bootloader(); });
        QVERIFY(in_boot);
    }

    // The box is ticked but the application runs at 5M, where the bootloader bus hears nothing.
    // Closed while the worker probes in vain, the upgrade ends within the close, and the
    // drive, which nothing asked to enter its bootloader, still runs its application.
    void closing_during_the_handshake_ends_the_upgrade() {
        SimDriveConfig drive;
        drive.data_bitrate = 5000000;
        WindowFixture f(true, drive);
        MainWindow& w = *f.window;
        UpgradePage& page = *w.ota_tab;
        BusMonitor monitor(*f.network);  // hears the bootloader bus at 1M/1M
        page.edit_ota_file->setText(write_file(f.dir, "app.bin", random_image(64)));
        w.connection_bar->combo_bitrate->setCurrentIndex(1);  // 1M / 5M
        w.connection_bar->toggle_connection();
        page.chk_ota_boot->setChecked(true);
        QTest::mouseClick(page.btn_ota_start, Qt::LeftButton);
        // The probe of the node went unanswered; the broadcast probe is on its way.
        QTRY_VERIFY_WITH_TIMEOUT(monitor.function_count(0, FC_PROBE) >= 2, 3000);
        QPointer<QThread> thread = page.ota_thread;
        QVERIFY(thread && thread->isRunning());
        w.close();
        QVERIFY(thread.isNull() || thread->isFinished());
        // It starts as true, the opposite of the expected value, so the test fails if the callback
        // never sets it. The closing test above starts from false for the same reason.
        bool in_boot = true;
        f.network->with_drive(0, [&](SimDrive& d) { in_boot = d.in_bootloader(); });
        QVERIFY(!in_boot);
    }
};

// The .moc include has to follow because the Q_OBJECT class is defined in this source file;
// without it the class's meta-object code would be missing at link time.
QTEST_MAIN(TestUpgradePage)
#include "test_upgrade_page.moc"
