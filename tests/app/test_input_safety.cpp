// What the operator's mouse and keyboard do in passing or in a hurry: the wheel over a combo or
// spin box that was not clicked scrolls the column instead of changing the box, and the stop
// keys disable the drive from anywhere in the window, as the stop button does.
#include <QtTest/qtestspontaneevent.h>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QKeySequence>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QWheelEvent>
#include <QtTest>
#include <map>

#include "app/connection_bar.h"
#include "app/language.h"
#include "control/bct_page.h"
#include "control/bus_panel.h"
#include "control/bus_scan.h"
#include "control/plot_page.h"
#include "flash/flash_page.h"
#include "monitor/monitor_page.h"
#include "protocol/param_numbers.h"
#include "upgrade/upgrade_page.h"
#include "window_fixture.h"

namespace {

// Wheel notches as the window system delivers them: to the window under the pointer, as a
// spontaneous event, which Qt offers to the widget under the pointer and then to each parent in
// turn until one takes it. Positive notches turn the wheel away from the operator.
void turn_wheel(QWidget* over, int notches) {
    QWidget* window = over->window();
    const QPoint centre = over->rect().center();
    QWheelEvent event(QPointF(over->mapTo(window, centre)), QPointF(over->mapToGlobal(centre)),
                      QPoint(), QPoint(0, notches * QWheelEvent::DefaultDeltasPerStep),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    qApp->notify(window->windowHandle(), &event);
}

QWidget* box_named(MainWindow& w, const QString& name) {
    const std::map<QString, QWidget*> boxes = {
        {"combo_mode", w.motion_panel->combo_mode},
        {"combo_control_node", w.motion_panel->combo_control_node},
        {"combo_interface", w.connection_bar->combo_interface},
        {"combo_bitrate", w.connection_bar->combo_bitrate},
        {"combo_motor_model", w.connection_bar->combo_motor_model},
        {"spin_new_node_id", w.bus_panel->spin_new_node_id},
        {"spin_ota_node", w.ota_tab->spin_ota_node},
        {"spin_bct_speed", w.bct_tab->spin_bct_speed},
    };
    return boxes.at(name);
}

QString state_of(QWidget* box) {
    if (auto* combo = qobject_cast<QComboBox*>(box)) return QString::number(combo->currentIndex());
    return qobject_cast<QAbstractSpinBox*>(box)->text();
}

// Puts the box where one notch in the direction of `notches` would change it.
void make_changeable(QWidget* box, int notches) {
    if (auto* combo = qobject_cast<QComboBox*>(box)) {
        combo->setCurrentIndex(notches > 0 ? combo->count() - 1 : 0);  // away: the entry above
    } else if (auto* spin = qobject_cast<QSpinBox*>(box)) {
        spin->setValue(notches > 0 ? spin->minimum() : spin->maximum());
    } else {
        auto* real = qobject_cast<QDoubleSpinBox*>(box);
        real->setValue(notches > 0 ? real->minimum() : real->maximum());
    }
}

// A window smaller than its middle column, shown and active, with a second entry in the
// control-node selector, as after a scan that found one drive.
void show_window(WindowFixture& f) {
    MainWindow& w = *f.window;
    w.resize(1366, 700);
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    DeviceInfo drive;
    drive.uid = "0123456789ABCDEF01234567";
    drive.node = 1;
    w.bus_scan->update_device_list(drive);
    QCOMPARE(w.motion_panel->combo_control_node->count(), 2);
}

// Shows the page or window of the box, scrolls the column to it and chooses the direction of
// the notch: one the column can still scroll in, when the box is in the column.
int bring_into_view(MainWindow& w, QWidget* box) {
    if (w.ota_tab->isAncestorOf(box)) w.right_tabs->setCurrentWidget(w.ota_tab);
    if (w.bct_tab->isAncestorOf(box)) {
        w.bct_tab->show();
        w.bct_tab->activateWindow();
        if (!QTest::qWaitForWindowActive(w.bct_tab)) return 0;
    }
    int notches = 1;
    if (w.pdo_scroll->isAncestorOf(box)) {
        w.pdo_scroll->ensureWidgetVisible(box);
        if (w.pdo_scroll->verticalScrollBar()->value() == 0) notches = -1;
    }
    make_changeable(box, notches);
    QCoreApplication::processEvents();
    if (w.pdo_scroll->isAncestorOf(box)) w.pdo_scroll->ensureWidgetVisible(box);
    return notches;
}

}  // namespace

class TestInputSafety : public QObject {
    Q_OBJECT
  private slots:
    void the_wheel_passes_unclicked_boxes_by_data() {
        QTest::addColumn<QString>("box");
        QTest::newRow("run mode, in the column") << "combo_mode";
        QTest::newRow("control node, in the column") << "combo_control_node";
        QTest::newRow("interface") << "combo_interface";
        QTest::newRow("rate") << "combo_bitrate";
        QTest::newRow("motor model") << "combo_motor_model";
        QTest::newRow("new CAN ID") << "spin_new_node_id";
        QTest::newRow("upgrade node") << "spin_ota_node";
        QTest::newRow("capture speed, a real-valued spin box") << "spin_bct_speed";
    }
    void the_wheel_passes_unclicked_boxes_by() {
        QFETCH(QString, box);
        WindowFixture f;
        MainWindow& w = *f.window;
        show_window(f);
        QWidget* widget = box_named(w, box);
        const int notches = bring_into_view(w, widget);
        QVERIFY(notches != 0);
        QScrollBar* column = w.pdo_scroll->verticalScrollBar();
        QVERIFY(column->maximum() > 0);
        const bool in_column = w.pdo_scroll->isAncestorOf(widget);
        const bool had_focus = widget->hasFocus();  // the window's first field holds it
        const QString before = state_of(widget);
        const int scrolled = column->value();

        turn_wheel(widget, notches);
        QCOMPARE(state_of(widget), before);
        QCOMPARE(widget->hasFocus(), had_focus);
        if (in_column)
            QVERIFY2(notches > 0 ? column->value() < scrolled : column->value() > scrolled,
                     qPrintable(QString("%1 -> %2").arg(scrolled).arg(column->value())));
        // Once the focus came from the keyboard the box still lets the wheel pass.
        widget->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(widget->hasFocus());
        turn_wheel(widget, notches);
        QCOMPARE(state_of(widget), before);
    }

    void a_clicked_box_takes_the_wheel_data() { the_wheel_passes_unclicked_boxes_by_data(); }
    void a_clicked_box_takes_the_wheel() {
        QFETCH(QString, box);
        WindowFixture f;
        MainWindow& w = *f.window;
        show_window(f);
        QWidget* widget = box_named(w, box);
        const int notches = bring_into_view(w, widget);
        QVERIFY(notches != 0);
        QScrollBar* column = w.pdo_scroll->verticalScrollBar();
        // A click on a combo box opens its list, which the operator closes again.
        QTest::mouseClick(widget, Qt::LeftButton);
        if (auto* combo = qobject_cast<QComboBox*>(widget)) combo->hidePopup();
        QTRY_VERIFY(widget->hasFocus());
        const QString before = state_of(widget);
        const int scrolled = column->value();

        turn_wheel(widget, notches);
        QVERIFY(state_of(widget) != before);
        QCOMPARE(column->value(), scrolled);
        // A click elsewhere takes the focus, and with it the wheel, away again.
        QWidget* elsewhere = w.bct_tab->isAncestorOf(widget)
                                 ? static_cast<QWidget*>(w.bct_tab->spin_bct_duration)
                                 : w.bus_panel->list_motors;
        QTest::mouseClick(elsewhere, Qt::LeftButton);
        QTRY_VERIFY(!widget->hasFocus());
        const QString changed = state_of(widget);
        turn_wheel(widget, -notches);
        QCOMPARE(state_of(widget), changed);
    }

    // The keys disable from every page, with the focus in a field and the stop button scrolled
    // out of view, sending what the button sends.
    void stop_keys_disable_as_the_button_does_data() {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("focus");  // empty: whatever has it
        QTest::addColumn<bool>("column_at_end");
        QTest::addColumn<int>("key");  // 0: the button clicked
        QTest::addColumn<int>("modifiers");
        const int esc = MotionPanel::STOP_KEY.toCombined();
        const int alt_s = MotionPanel::STOP_MNEMONIC.key();
        const int alt = int(MotionPanel::STOP_MNEMONIC.keyboardModifiers());
        QTest::newRow("the button") << "monitor"
                                    << "" << false << 0 << 0;
        QTest::newRow("Esc, monitor, focus in its filter") << "monitor"
                                                           << "filter" << false << esc << 0;
        QTest::newRow("Esc, plots, column at its end") << "plots"
                                                       << "" << true << esc << 0;
        QTest::newRow("Esc, upgrade page, focus in the path, column at its end")
            << "upgrade"
            << "path" << true << esc << 0;
        QTest::newRow("Esc, flash page, focus in an editor") << "flash"
                                                             << "flash editor" << false << esc << 0;
        QTest::newRow("Esc, focus on the run-mode selector") << "plots"
                                                             << "run mode" << false << esc << 0;
        QTest::newRow("Alt+S, flash page, column at its end") << "flash"
                                                              << "" << true << alt_s << alt;
    }
    void stop_keys_disable_as_the_button_does() {
        QFETCH(QString, page);
        QFETCH(QString, focus);
        QFETCH(bool, column_at_end);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        WindowFixture f;
        MainWindow& w = *f.window;
        w.resize(1366, 700);
        w.show();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        f.connect_and_settle();
        BusMonitor monitor(*f.network);
        const uint32_t velocity = commander_id(CAN_FUNC_VELOCITY, 1);
        const Bytes off = {0x00};
        const Bytes disabled = pack_commander(off);
        auto frames_of = [&](size_t from, bool enabled) {
            int n = 0;
            const auto& frames = monitor.frames();
            for (size_t i = from; i < frames.size(); ++i)
                n +=
                    frames[i].arbitration_id == velocity && (frames[i].data != disabled) == enabled;
            return n;
        };
        w.motion_control->motor_enable();  // velocity mode: enabled at once
        // The enabled frame, the heartbeat's first and the one 40 ms later have gone out.
        QTRY_VERIFY(frames_of(0, true) >= 3);
        QTRY_VERIFY([&] {
            int mode = 0;
            f.network->with_drive(0, [&](SimDrive& d) { mode = d.mode(); });
            return mode == 2;
        }());

        const std::map<QString, QWidget*> pages = {{"monitor", w.log_tab},
                                                   {"plots", w.graph_tab},
                                                   {"upgrade", w.ota_tab},
                                                   {"flash", w.flash_tab}};
        w.right_tabs->setCurrentWidget(pages.at(page));
        const std::map<QString, QWidget*> fields = {
            {"filter", w.log_tab->edit_can_filter},
            {"path", w.ota_tab->edit_ota_file},
            {"flash editor", w.flash_tab->flash_edits.at(PARAM_SPEED_LIMIT)},
            {"run mode", w.motion_panel->combo_mode}};
        if (!focus.isEmpty()) {
            fields.at(focus)->setFocus(Qt::MouseFocusReason);
            QTRY_VERIFY(fields.at(focus)->hasFocus());
        }
        QScrollBar* column = w.pdo_scroll->verticalScrollBar();
        if (column_at_end) {
            column->setValue(column->maximum());
            QCoreApplication::processEvents();
            QVERIFY(!w.motion_panel->btn_disable->visibleRegion().boundingRect().contains(
                w.motion_panel->btn_disable->rect()));
        }

        const size_t from = monitor.frames().size();
        const int journalled = f.journal_count("电机停止/失能；节点=1");
        if (key == 0) {
            w.pdo_scroll->ensureWidgetVisible(w.motion_panel->btn_disable);
            QTest::mouseClick(w.motion_panel->btn_disable, Qt::LeftButton);
        } else {
            QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &w;
            QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        }
        QCOMPARE(w.motion_control->control_word, MotionControl::CONTROL_DISABLED);
        QVERIFY(!w.motion_panel->chk_auto_pdo->isChecked());
        QCOMPARE(f.journal_count("电机停止/失能；节点=1"), journalled + 1);
        // The disabled velocity frame, now and twice more, and no enabled frame after the first.
        QTRY_COMPARE(frames_of(from, false), 3);
        bool disabling = false;
        const auto& frames = monitor.frames();
        for (size_t i = from; i < frames.size(); ++i) {
            if (frames[i].arbitration_id != velocity) continue;
            disabling |= frames[i].data == disabled;
            QVERIFY(!disabling || frames[i].data == disabled);
        }
        QTRY_VERIFY([&] {
            int mode = -1;
            f.network->with_drive(0, [&](SimDrive& d) { mode = d.mode(); });
            return mode == 0;
        }());
    }

    // The button's tool tip names the keys, in both languages.
    void the_stop_button_names_its_keys() {
        WindowFixture f;
        MainWindow& w = *f.window;
        QPushButton* stop = w.motion_panel->btn_disable;
        const QString chinese = stop->toolTip();
        for (QKeyCombination key : {MotionPanel::STOP_KEY, MotionPanel::STOP_MNEMONIC})
            QVERIFY2(chinese.contains(QKeySequence(key).toString()), qPrintable(chinese));
        QVERIFY(has_chinese(chinese));
        w.language->toggle_language();
        const QString english = stop->toolTip();
        QVERIFY2(!has_chinese(english), qPrintable(english));
        for (QKeyCombination key : {MotionPanel::STOP_KEY, MotionPanel::STOP_MNEMONIC})
            QVERIFY2(english.contains(QKeySequence(key).toString()), qPrintable(english));
        w.language->toggle_language();
        QCOMPARE(stop->toolTip(), chinese);
    }
};

QTEST_MAIN(TestInputSafety)
#include "test_input_safety.moc"
