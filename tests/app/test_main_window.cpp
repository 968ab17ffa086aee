// The window on the offscreen platform: sizing, the connection bar, error routing, connecting
// to the built-in simulator, the data-rate handshake and the layout's constraints.
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include "app/main_window.h"
#include "app/window_geometry.h"
#include "control/bus_panel.h"
#include "control/motion_panel.h"
#include "control/plot_page.h"
#include "control/release_guard.h"
#include "control/status_display.h"
#include "monitor/monitor_page.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "sim/sim_backend.h"
#include "sim/sim_network.h"
#include "window_fixture.h"

using Fixture = WindowFixture;

// Drives a real MainWindow through its connection bar, panels and splitter and checks what the
// operator would see, next to the journal lines and the message boxes the fixture collects. A slot
// whose name ends in _data fills the table for the slot of the same name, which then runs once per
// row. Each test that needs a window builds its own Fixture, so connection state, journal and
// boxes start fresh. A default Fixture connects through the simulator, while Fixture(false) leaves
// the interface the window opens with. Replies and timed steps arrive through the event loop, so
// tests wait with QTRY macros, spies or qWait before they judge the outcome.
class TestMainWindow : public QObject {
    Q_OBJECT
  private slots:
    void sizing_rule_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("maximized");
        // The rows fit 94 % of the available width and 92 % of the height, cut to whole pixels and
        // held within 960 to 1400 by 640 to 900. Here 1366 * 0.94 = 1284.04 gives 1284 and 728 *
        // 0.92 = 669.76 gives 669.
        QTest::newRow("1366x728") << QRect(0, 0, 1366, 728) << QSize(1284, 669) << true;
        QTest::newRow("1920x1040") << QRect(0, 0, 1920, 1040) << QSize(1400, 900) << false;
        // The height hits its lower bound: 680 * 0.92 = 625.6 is raised to 640, while the width
        // 1203 comes straight from the percentage.
        QTest::newRow("1280x680") << QRect(0, 0, 1280, 680) << QSize(1203, 640) << true;
        // Only the width is capped, 1410 down to 1400. The height 828 is the plain percentage, and
        // this desktop is large enough not to start maximised.
        QTest::newRow("1500x900") << QRect(0, 0, 1500, 900) << QSize(1400, 828) << false;
    }
    void sizing_rule() {
        QFETCH(QRect, available);
        QFETCH(QSize, size);
        QFETCH(bool, maximized);
        const WindowGeometry g = compute_window_geometry(available);
        QCOMPARE(g.size, size);
        QCOMPARE(g.maximized, maximized);
        // With no screen geometry to go by, the rule falls back to a fixed size. The check does
        // not depend on the row, so it repeats for each one.
        QCOMPARE(compute_window_geometry(std::nullopt).size, QSize(1280, 760));
    }

    // A row gives the channel text before the switch and what must be in the field after it. An
    // empty info_part means that the adapter info label has to be empty, not that the check is
    // skipped.
    void interface_change_data() {
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("channel_before");
        QTest::addColumn<QString>("channel_after");
        QTest::addColumn<QString>("placeholder");
        QTest::addColumn<bool>("rate_enabled");
        QTest::addColumn<QString>("info_part");
        // A COM port means nothing to this adapter, so the field is cleared and the placeholder
        // shows the expected form instead.
        QTest::newRow("usb adapter") << "canable2 / gs_usb FD"
                                     << "COM3"
                                     << ""
                                     << "设备序列号:0" << true << "扫描";
        // The lower-case name must survive unchanged, so a port is recognised whatever its case
        // and is not rewritten.
        QTest::newRow("serial keeps com3") << "ORVA SLCAN-FD"
                                           << "com3"
                                           << "com3"
                                           << "例如COM9" << false << "1M/1M";
        // A channel left over from another kind of adapter is no serial port, so the default COM9
        // takes its place. The neighbouring rows show that text which does look like a port or a
        // device path is kept.
        QTest::newRow("serial replaces 1234:0") << "ORVA SLCAN-FD"
                                                << "1234:0"
                                                << "COM9"
                                                << "例如COM9" << false << "1,000,000";
        QTest::newRow("serial keeps a device path") << "ORVA SLCAN-FD"
                                                    << "/dev/pts/3"
                                                    << "/dev/pts/3"
                                                    << "例如COM9" << false << "SLCAN-FD";
        // This interface takes a device index, so a text that is no number is replaced by 0. The
        // rate is locked because only classic CAN is offered.
        QTest::newRow("classic gs_usb") << "gs_usb"
                                        << "abc"
                                        << "0"
                                        << "设备索引" << false << "经典CAN";
        // The interface equals the one the test selects first, so the second selection changes
        // nothing. The row checks the state that the first switch left behind.
        QTest::newRow("library") << "socketcan"
                                 << "can0"
                                 << "can0"
                                 << "通道" << true << "";
        QTest::newRow("simulator") << SIMULATOR_ENTRY << "can0"
                                   << ""
                                   << "无需通道" << true << "模拟";
    }
    void interface_change() {
        QFETCH(QString, interface);
        QFETCH(QString, channel_before);
        QFETCH(QString, channel_after);
        QFETCH(QString, placeholder);
        QFETCH(bool, rate_enabled);
        QFETCH(QString, info_part);
        Fixture f(false);
        MainWindow& w = *f.window;
        // Starting from socketcan makes the later selection a real change for the other rows,
        // whatever interface the window opened with. The channel is filled in after this switch so
        // that the switch cannot alter it.
        w.connection_bar->combo_interface->setCurrentText("socketcan");
        // A rate other than the first is chosen on purpose. Rows with a locked rate must show 1M /
        // 1M afterwards, which would prove nothing if that were already selected.
        w.connection_bar->combo_bitrate->setCurrentIndex(1);
        w.connection_bar->edit_channel->setText(channel_before);
        w.connection_bar->combo_interface->setCurrentText(interface);
        QCOMPARE(w.connection_bar->edit_channel->text(), channel_after);
        QCOMPARE(w.connection_bar->edit_channel->placeholderText(), placeholder);
        QCOMPARE(w.connection_bar->combo_bitrate->isEnabled(), rate_enabled);
        if (!rate_enabled)
            QCOMPARE(w.connection_bar->combo_bitrate->currentText(), QString("1M / 1M"));
        if (info_part.isEmpty())
            QVERIFY(w.connection_bar->lbl_adapter_info->text().isEmpty());
        else
            QVERIFY2(w.connection_bar->lbl_adapter_info->text().contains(info_part),
                     qPrintable(w.connection_bar->lbl_adapter_info->text()));
    }

    void opens_on_the_usb_adapter() {
        Fixture f(false);
        QCOMPARE(f.window->connection_bar->combo_interface->currentText(),
                 QString("canable2 / gs_usb FD"));
        QVERIFY(f.window->connection_bar->edit_channel->text().isEmpty());
        // The simulator has to be the last entry, after the real adapters.
        QCOMPARE(f.window->connection_bar->combo_interface->itemText(
                     f.window->connection_bar->combo_interface->count() - 1),
                 SIMULATOR_ENTRY);
        QCOMPARE(f.journal_count("程序启动；版本=三模式+Build84 R47；日志目录=" + f.dir.path()), 1);
    }

    void interface_list_follows_the_adapter_table() {
        Fixture f(false);
        const QComboBox* combo = f.window->connection_bar->combo_interface;
        QStringList items;
        for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
        // The list is spelled out and then compared with the adapter table as well. A change to
        // the table therefore fails here until the expected names and their order are updated too.
        QCOMPARE(items, (QStringList{"canable2 / gs_usb FD", "ORVA SLCAN-FD", "slcan", "gs_usb",
                                     "pcan", "vector", "socketcan", "serial", "virtualcan",
                                     "记录回放", "内置模拟驱动器"}));
        QStringList table;
        for (const AdapterSpec& row : adapters_with_simulator(f.network)) table << row.display();
        QCOMPARE(items, table);
    }

    void replies_pass_the_routing_tables_in_order() {
        Fixture f;
        MainWindow& w = *f.window;
        // The reads that follow a connect answered first, so that only this test's reply passes.
        f.connect_and_settle();
        QStringList seen;
        // These three handlers replace the window's own routes. The first declines the reply by
        // returning false, the second takes it by returning true, and the third must then never be
        // asked.
        w.param_routes = {
            [&](int number, double, int) {
                seen << QString("a%1").arg(number);
                return false;
            },
            [&](int number, double value, int attribute) {
                seen << QString("b%1=%2/%3").arg(number).arg(value).arg(attribute);
                return true;
            },
            [&](int number, double, int) {
                seen << QString("c%1").arg(number);
                return true;
            },
        };
        w.send_commander(CAN_FUNC_READ_PARAM, param_read_payload(262));
        // The sequence shows both the order and the stop: parameter 262 reaches a, then b with
        // value 36 and attribute 4, and no c262 follows.
        QTRY_COMPARE(seen, (QStringList{"a262", "b262=36/4"}));
    }

    void simulator_scan_lists_the_drives() {
        Fixture f;
        // The fixture's network already holds one drive, so adding another makes the two that the
        // scan text must report, with node 1 listed first.
        f.network->add_drive(SimDriveConfig{});
        f.window->connection_bar->scan_adapter();
        const QString info = f.window->connection_bar->lbl_adapter_info->text();
        QVERIFY2(info.startsWith("内置模拟总线上有2台模拟驱动器：节点1 UID "), qPrintable(info));
    }

    void connect_and_disconnect() {
        Fixture f;
        MainWindow& w = *f.window;
        // The spy is attached before the click so that no status frame can arrive unseen.
        QSignalSpy pdo(w.can_worker, &CanWorker::pdo_received);
        QTest::mouseClick(w.connection_bar->btn_connect, Qt::LeftButton);
        QVERIFY(w.connection_bar->is_connected);
        QCOMPARE(w.connection_bar->btn_connect->text(), QString("🔌 断开"));
        QVERIFY(pdo.wait(2000));  // the status request 80 ms after connecting is answered
        QCOMPARE(f.journal_count("CAN连接成功；接口=simulator；通道=；数据速率=1000000；节点=1"),
                 1);
        QTest::mouseClick(w.connection_bar->btn_connect, Qt::LeftButton);
        QVERIFY(!w.connection_bar->is_connected);
        // The button text alone would not show that the link is down, so the worker is checked to
        // have stopped as well.
        QVERIFY(!w.can_worker->is_running());
        QCOMPARE(w.connection_bar->btn_connect->text(), QString("🔌 连接 CAN-FD"));
        QCOMPARE(f.journal_count("CAN已断开"), 1);
        QVERIFY(f.boxes->boxes.isEmpty());
    }

    void connect_failure_shows_a_box() {
        Fixture f(false);
        MainWindow& w = *f.window;
        // This interface is refused with a message that it supports classic CAN only, which gives
        // a connect failure without any hardware.
        w.connection_bar->combo_interface->setCurrentText("gs_usb");
        w.connection_bar->toggle_connection();
        QVERIFY(!w.connection_bar->is_connected);
        QCOMPARE(f.boxes->boxes.size(), 1);
        QCOMPARE(f.boxes->boxes[0].title, QString("错误"));
        QVERIFY(f.boxes->boxes[0].text.startsWith("连接失败: 标准gs_usb仅支持经典CAN"));
        QCOMPARE(f.journal_count("[ERROR] 连接失败: "), 1);
    }

    // The text alone decides the route. File and recording failures raise a box but leave the link
    // up, a send failure is only shown in the panel, and a receive failure raises a box and
    // disconnects.
    void error_routing_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("box_title");  // empty: no box
        QTest::addColumn<bool>("stays_connected");
        QTest::newRow("file failure") << "导出校准报告失败: disk full"
                                      << "文件操作错误" << true;
        QTest::newRow("recording failure") << "CAN报文日志写入失败: No space"
                                           << "文件操作错误" << true;
        QTest::newRow("send failure") << "发送异常: busy（连续1次，保持连接重试）"
                                      << "" << true;
        QTest::newRow("receive failure") << "CAN 接收异常: unplugged"
                                         << "错误" << false;
    }
    void error_routing() {
        QFETCH(QString, text);
        QFETCH(QString, box_title);
        QFETCH(bool, stays_connected);
        Fixture f;
        MainWindow& w = *f.window;
        // The simulated link itself stays healthy, so a disconnect seen below can only come from
        // the way show_error handled the text.
        w.connection_bar->toggle_connection();
        QVERIFY(w.connection_bar->is_connected);
        w.show_error(text);
        QCOMPARE(w.connection_bar->is_connected, stays_connected);
        QCOMPARE(f.boxes->boxes.size(), box_title.isEmpty() ? 0 : 1);
        if (!box_title.isEmpty()) {
            QCOMPARE(f.boxes->boxes[0].title, box_title);
            QCOMPARE(f.boxes->boxes[0].text, text);
        } else {
            // An error without a box must still be visible: it goes to the motion panel's result
            // label with a warning sign and its own colour.
            QCOMPARE(w.motion_panel->lbl_sdo_result->text(), "⚠️ " + text);
            QVERIFY(w.motion_panel->lbl_sdo_result->styleSheet().contains("#b36b00"));
        }
        // The journal gets the error exactly once on either route.
        QCOMPARE(f.journal_count("[ERROR] " + text), 1);
    }

    void rate_change_reconnects_at_the_new_rate() {
        Fixture f;
        MainWindow& w = *f.window;
        f.connect_and_settle();
        // The window is connected at the first rate, so this selection differs from the running
        // one until it is applied.
        w.connection_bar->combo_bitrate->setCurrentIndex(1);  // 1M / 5M
        QTest::mouseClick(w.connection_bar->btn_apply_bitrate, Qt::LeftButton);
        QTRY_VERIFY(!w.connection_bar->is_connected);  // 100 ms after the drive's result 0
        QCOMPARE(w.motion_panel->lbl_sdo_result->text(),
                 QString("✅ CAN-FD速率已保存，正在按新速率重新连接……"));
        QTRY_VERIFY_WITH_TIMEOUT(w.connection_bar->is_connected, 3000);  // 1200 ms later
        QCOMPARE(w.can_worker->use_brs(), true);
        // A new spy after the reconnect counts only frames received at the new rate, not those
        // from the first connection.
        QSignalSpy pdo(w.can_worker, &CanWorker::pdo_received);
        w.send_commander(CAN_FUNC_STATUS);
        QVERIFY(pdo.wait(2000));  // the drive answers at 5M
        QCOMPARE(f.journal_count("数据速率=5000000"), 2);
    }

    void rate_change_refused_keeps_the_connection() {
        Fixture f;
        MainWindow& w = *f.window;
        f.connect_and_settle();
        // The drive runs, but the window has not polled since: the drive itself refuses.
        w.can_worker->send_msg(commander_id(CAN_FUNC_VELOCITY, 1),
                               pack_motion_command(CAN_FUNC_VELOCITY, true, 1.0));
        // The window's own check looks at this field and would stop the request with a box, as
        // rate_change_checks shows for mode 2. Setting it to 0 lets the request through to the
        // running drive, whose refusal is what this test is about.
        w.status_display->current_run_mode = 0;
        w.connection_bar->combo_bitrate->setCurrentIndex(1);
        w.connection_bar->apply_bitrate();
        QTRY_COMPARE(w.motion_panel->lbl_sdo_result->text(),
                     QString("❌ 速率切换失败：请先停止电机，并确认速率档位有效。"));
        // An accepted change disconnects about 100 ms after the result. Waiting 300 ms makes sure
        // that no such step was scheduled after the refusal.
        QTest::qWait(300);
        QVERIFY(w.connection_bar->is_connected);
        QCOMPARE(f.journal_count("[ERROR] CAN数据速率修改失败；结果码=1"), 1);
    }

    void manual_connect_during_the_wait_is_kept() {
        Fixture f;
        MainWindow& w = *f.window;
        w.connection_bar->toggle_connection();
        w.connection_bar->apply_bitrate();  // 1M to 1M is accepted too
        QTRY_VERIFY(!w.connection_bar->is_connected);
        w.connection_bar->toggle_connection();  // by hand, before the delayed step
        QVERIFY(w.connection_bar->is_connected);
        // The wait outlasts the 1200 ms reconnect delay, so the delayed step has come due. If it
        // toggled the connection without looking, it would cut the link made by hand.
        QTest::qWait(1500);
        QVERIFY(w.connection_bar->is_connected);
        // Two attempts are the first connect and the one by hand. A third would mean that the
        // delayed step had connected again.
        QCOMPARE(f.journal_count("尝试连接CAN"), 2);
    }

    void rate_change_checks() {
        Fixture f;
        MainWindow& w = *f.window;
        // Not connected yet, so the request ends in a box asking to connect at the drive's current
        // rate first.
        w.connection_bar->apply_bitrate();
        QCOMPARE(f.boxes->boxes.last().text, QString("请先按驱动器当前速率连接。"));
        w.connection_bar->toggle_connection();
        // Any connected state with a motor mode other than stopped is simulated by writing the
        // field directly; no drive has to move for the window's check to refuse.
        w.status_display->current_run_mode = 2;
        w.connection_bar->apply_bitrate();
        QCOMPARE(f.boxes->boxes.last().title, QString("电机未停止"));
    }

    void layout_constraints() {
        Fixture f;
        MainWindow& w = *f.window;
        QCOMPARE(w.right_tabs->count(), 4);
        const QStringList titles = {"CAN-FD 报文监控", "📈 速度/电流波形", "OTA 升级", "Flash 参数"};
        for (int i = 0; i < 4; ++i) QCOMPARE(w.right_tabs->tabText(i), titles[i]);
        // With collapsible children a handle dragged to the edge would hide a whole column.
        QVERIFY(!w.middle_splitter->childrenCollapsible());
        QCOMPARE(w.pdo_scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

        // Start-up states of the motion panel.
        QCOMPARE(w.motion_panel->combo_mode->currentText(), QString("2 - 速度模式 (CSV)"));
        // Velocity mode uses speed and acceleration, so those two fields are open while position
        // and current are locked.
        QVERIFY(w.motion_panel->edit_vel->isEnabled() && w.motion_panel->edit_accel->isEnabled());
        QVERIFY(!w.motion_panel->edit_pos->isEnabled() &&
                !w.motion_panel->edit_current->isEnabled());
        QVERIFY(w.motion_panel->chk_dyno_release_guard->isChecked());
        QVERIFY(!w.motion_panel->chk_auto_pdo->isChecked());
    }

    // The window fits the size the sizing rule gives on small desktops, and at that size
    // every column stays usable whatever the operator does with the splitter handles.
    void small_desktops_data() {
        QTest::addColumn<QRect>("available");
        QTest::newRow("1280x680") << QRect(0, 0, 1280, 680);  // window 1203 x 640
        QTest::newRow("1024x700") << QRect(0, 0, 1024, 700);  // window 962 x 644
        QTest::newRow("floor") << QRect(0, 0, 960, 640);      // window 960 x 640
    }
    void small_desktops() {
        QFETCH(QRect, available);
        const QSize size = compute_window_geometry(available).size;
        Fixture f;
        MainWindow& w = *f.window;
        const QSize minimum = w.minimumSizeHint();
        // Qt does not let a window with a layout shrink below its minimum, so a hint larger than
        // the computed size would make the window overflow the desktop.
        QVERIFY2(minimum.width() <= size.width() && minimum.height() <= size.height(),
                 qPrintable(QString("minimum %1 x %2").arg(minimum.width()).arg(minimum.height())));
        w.resize(size);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.size(), size);

        // The empty list tests the layout as it opens. The others stand for handles pushed to the
        // extremes, where a column asked for 0 must fall back to its minimum width.
        for (const QList<int>& sizes : {QList<int>{}, QList<int>{0, 2000, 2000},
                                        QList<int>{2000, 0, 0}, QList<int>{0, 0, 3000}}) {
            if (!sizes.isEmpty()) w.middle_splitter->setSizes(sizes);
            QCoreApplication::processEvents();
            const int left = w.bus_panel->width();
            // The bus list is bounded on both sides: it stays readable when squeezed and does not
            // take space from the other columns when pulled wide.
            QVERIFY2(left >= 230 && left <= 280, qPrintable(QString::number(left)));
            QVERIFY(w.right_tabs->width() >= w.right_tabs->minimumSizeHint().width());
            // The middle column scrolls vertically only, with its content never clipped.
            const QWidget* content = w.pdo_scroll->widget();
            QVERIFY2(content->width() <= w.pdo_scroll->viewport()->width(),
                     qPrintable(QString("content %1, viewport %2")
                                    .arg(content->width())
                                    .arg(w.pdo_scroll->viewport()->width())));
            // The scroll bar takes width from the viewport, so its presence matters to the
            // clipping check above. At these heights the content has to be taller than the
            // viewport for it to show.
            QTRY_VERIFY(w.pdo_scroll->verticalScrollBar()->isVisible());
            QVERIFY(!w.pdo_scroll->horizontalScrollBar()->isVisible());
            QVERIFY(content->height() > w.pdo_scroll->viewport()->height());
        }

        // The three plots shrink so that the plot page's buttons and status line stay in view.
        w.right_tabs->setCurrentWidget(w.graph_tab);
        // Switching the tab only posts the layout work; the plots have their final heights once
        // these events have run.
        QCoreApplication::processEvents();
        for (const PlotWidget* plot :
             {w.graph_tab->plot_pos_graph, w.graph_tab->plot_vel_graph, w.graph_tab->plot_torq})
            QVERIFY(plot->isVisible() && plot->height() > 0);
        QVERIFY(w.graph_tab->lbl_wave_log_status->geometry().bottom() < w.graph_tab->height());
    }

    // A text that cannot wrap (a longer language, a long report) widens the middle column
    // instead of being cut off at its right edge.
    void middle_column_follows_its_content() {
        Fixture f;
        MainWindow& w = *f.window;
        w.resize(1400, 900);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QPushButton* button = w.motion_panel->btn_read_fault_snapshot;
        button->setText(QString("Read runtime diagnostics / fault snapshot ").repeated(2));
        // Confirms that the text really is too wide for the column as it stands. Without this the
        // rest would pass even if the column never grew.
        QVERIFY(button->sizeHint().width() > w.pdo_scroll->viewport()->width());
        QTRY_COMPARE(button->width(), button->sizeHint().width());
        // The extra width has to come from the other columns, not from a larger window.
        QCOMPARE(w.size(), QSize(1400, 900));
        QVERIFY(w.pdo_scroll->widget()->width() <= w.pdo_scroll->viewport()->width());
        // The button's right edge is mapped into viewport coordinates, which also catches a button
        // that is wide enough but shifted out of view.
        QVERIFY(button->mapTo(w.pdo_scroll->viewport(), QPoint(button->width(), 0)).x() <=
                w.pdo_scroll->viewport()->width());
    }

    // The columns start at 240 / 500 / 740 when the window has room for that; in a smaller
    // window the bus list keeps 240 and the other two keep that proportion. The frame monitor
    // shows all six columns.
    void initial_columns_data() {
        QTest::addColumn<int>("width");  // 0: just wide enough for 240 + 500 + 740
        QTest::addColumn<int>("height");
        QTest::newRow("full widths") << 0 << 900;
        QTest::newRow("1400x900") << 1400 << 900;
        QTest::newRow("maximised on 1366x728") << 1366 << 728;
    }
    void initial_columns() {
        QFETCH(int, width);
        QFETCH(int, height);
        Fixture f;
        MainWindow& w = *f.window;
        QSplitter* splitter = w.middle_splitter;
        const QMargins margins = w.centralWidget()->layout()->contentsMargins();
        // Three columns have two handles between them. Together with the layout margins they are
        // the width that no column can use.
        const int chrome = margins.left() + margins.right() + 2 * splitter->handleWidth();
        w.resize(width ? width : 240 + 500 + 740 + chrome, height);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCoreApplication::processEvents();
        const QList<int> sizes = splitter->sizes();
        const QString text = QString("%1 / %2 / %3").arg(sizes[0]).arg(sizes[1]).arg(sizes[2]);
        QVERIFY2(qAbs(sizes[0] - 240) <= 2, qPrintable(text));
        if (width == 0) {
            QVERIFY2(qAbs(sizes[1] - 500) <= 2 && qAbs(sizes[2] - 740) <= 2, qPrintable(text));
        } else {
            // The three columns must fill the window exactly, with neither a gap nor an overlap.
            QCOMPARE(sizes[0] + sizes[1] + sizes[2], w.width() - chrome);
            // The middle column gets 500 / 1240, about 40.3 %, of what the bus list leaves. If the
            // columns had 1380 in all, 1140 would remain after 240 and the middle would get about
            // 460. Two pixels of tolerance absorb the rounding.
            const double middle_share = 500.0 / (500 + 740) * (sizes[1] + sizes[2]);
            QVERIFY2(qAbs(sizes[1] - middle_share) <= 2, qPrintable(text));
        }
        // The splitter's figures are compared with the widgets themselves, so a column held at
        // another width by its own limits would show up here.
        QCOMPARE(w.bus_panel->width(), sizes[0]);
        QCOMPARE(w.pdo_scroll->width(), sizes[1]);
        QCOMPARE(w.right_tabs->width(), sizes[2]);

        // The meaning column begins inside the table with room for a few characters.
        QTableView* table = w.log_tab->table_can_log;
        QCOMPARE(table->model()->columnCount(), 6);
        // Section 5 is the last of the six. Its position is relative to the viewport, so adding 40
        // pixels tells whether the start of the text is visible without scrolling.
        const int meaning = table->horizontalHeader()->sectionViewportPosition(5);
        QVERIFY2(meaning + 40 <= table->viewport()->width(),
                 qPrintable(QString("meaning column at %1 of %2")
                                .arg(meaning)
                                .arg(table->viewport()->width())));
    }

    void close_journals_the_exit() {
        Fixture f;
        // Closing while connected is the harder case, because the worker has to be stopped on the
        // way out.
        f.window->connection_bar->toggle_connection();
        f.window->close();
        QVERIFY(!f.window->can_worker->is_running());
        // The exit line must be the last one, so nothing that happens during the shutdown may be
        // journalled after it.
        QVERIFY(f.journal().last().endsWith("[INFO] 程序退出"));
    }
};

// The test class is declared in a .cpp file, so its moc output has to be included below it.
// Without that include the meta-object code for Q_OBJECT is missing and the program does not link.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
