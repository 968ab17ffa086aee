// The frame monitor through the real window on the simulated drive: recording, the bounded
// table and its queue, hidden-tab frames, export, write failures, the filter and statistics.
#include <QBrush>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <QtTest>

#include "app/window_fixture.h"
#include "can/can_worker.h"
#include "common/file_size_limit.h"
#include "control/plot_page.h"
#include "monitor/frame_cell_delegate.h"
#include "monitor/frame_monitor.h"
#include "monitor/monitor_page.h"
#include "protocol/commander.h"
#include "ui/label_holder.h"
#include "ui/steady_group_box.h"
#include "ui/steady_tab_widget.h"

namespace {

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Rows of a CRLF file, without the final empty one.
QList<QByteArray> rows_of(const QByteArray& content) {
    QList<QByteArray> rows = content.split('\n');
    if (!rows.isEmpty() && rows.last().isEmpty()) rows.removeLast();
    for (QByteArray& row : rows) row.chop(row.endsWith('\r') ? 1 : 0);
    return rows;
}

// Row i of a fed sequence carries identifier 0x00022001 + i.
QString id_text(int i) {
    return "0x" + QString("%1").arg(0x22001 + i, 8, 16, QChar('0')).toUpper();
}

// One batch from the worker; `left_out` rows did not fit its queue before these.
void feed(FrameMonitor& monitor, int first, int count, const QString& direction = "RX",
          const QString& meaning = "读取状态响应 (Node:1, Payload:31B, BRS:0)",
          quint64 left_out = 0) {
    FrameRowBatch batch;
    batch.dropped = left_out;
    for (int i = first; i < first + count; ++i)
        batch.rows.push_back({QString("12:00:00.%1").arg(i % 1000, 3, 10, QChar('0')), direction,
                              id_text(i), 1, "1F", meaning});
    monitor.append_log(batch);
}

// Counts the events of one type that reach one object.
struct EventCounter : QObject {
    EventCounter(QObject* watched, QEvent::Type type) : type(type) {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        count += event->type() == type;
        return false;
    }
    QEvent::Type type;
    int count = 0;
};

QString cell(const MonitorPage& page, int row, int column) {
    return page.table_can_log->model()->index(row, column).data().toString();
}

}  // namespace

class TestFrameMonitor : public QObject {
    Q_OBJECT
  private slots:
    // A live count changes its text on every refresh. Held, it lays out only itself unless it
    // needs another size; on a page of the tab area, it does not repaint the tab widget.
    void live_texts_keep_the_layout_around_them_still() {
        QWidget window;
        auto* tabs = new SteadyTabWidget;
        auto* page = new QWidget;
        auto* page_layout = new QVBoxLayout(page);
        auto* held = new QLabel("12 rows");
        held->setWordWrap(true);
        held->setMinimumHeight(58);  // a size set on the label bounds its holder
        auto* plain = new QLabel("12 rows");
        auto* grower = new QWidget;  // takes the spare height
        grower->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        page_layout->addWidget(hold(held));
        page_layout->addWidget(plain);
        page_layout->addWidget(grower);
        tabs->addTab(page, "page");
        (new QVBoxLayout(&window))->addWidget(tabs);
        window.resize(300, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(50);

        EventCounter page_layouts(page, QEvent::LayoutRequest);
        for (int i = 13; i < 20; ++i) {
            held->setText(QString("%1 rows").arg(i));
            QCoreApplication::processEvents();
        }
        // A wider text that still fits on its line leaves the columns where they are.
        held->setText("1234567890 rows");
        QCoreApplication::processEvents();
        QCOMPARE(page_layouts.count, 0);
        QVERIFY(held->parentWidget()->height() >= 58);  // the next widget starts below it
        EventCounter bar_paints(tabs->tabBar(), QEvent::Paint);
        for (int i = 13; i < 20; ++i) {
            plain->setText(QString("%1 rows").arg(i));
            QCoreApplication::processEvents();
        }
        QVERIFY(page_layouts.count > 0);  // the plain label lays out its page
        QCOMPARE(bar_paints.count, 0);

        // A text that needs more lines gets them; a page that needs more room gets it.
        held->setText(QString("a line of words that wraps ").repeated(8));
        QTRY_COMPARE(held->height(), held->heightForWidth(held->width()));
        QVERIFY(held->height() > 3 * held->fontMetrics().height());
        grower->setMinimumHeight(400);
        QTRY_VERIFY(grower->height() >= 400);
    }

    // A count whose digits change keeps its width, and a wrapped one its lines: it is not
    // measured again. Any other change of text, or of font, is.
    void counts_are_not_measured_again_data() {
        QTest::addColumn<bool>("wrapped");
        QTest::newRow("wrapped") << true;
        QTest::newRow("one line") << false;
    }
    void counts_are_not_measured_again() {
        QFETCH(bool, wrapped);
        struct CountingLabel : QLabel {
            using QLabel::QLabel;
            mutable int measured = 0;
            int heightForWidth(int width) const override {
                ++measured;
                return QLabel::heightForWidth(width);
            }
            QSize sizeHint() const override {
                ++measured;
                return QLabel::sizeHint();
            }
            QSize minimumSizeHint() const override {
                ++measured;
                return QLabel::minimumSizeHint();
            }
        };
        QWidget window;
        auto* label = new CountingLabel("正在记录：0条；/tmp/a.csv");
        label->setWordWrap(wrapped);
        auto* grower = new QWidget;  // takes the spare height
        grower->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(hold(label));
        layout->addWidget(grower);
        window.resize(300, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(20);
        const auto measured_after = [&](const QString& text) {
            label->measured = 0;
            label->setText(text);
            QCoreApplication::processEvents();
            return label->measured;
        };
        QCOMPARE(measured_after("正在记录：7条；/tmp/a.csv"), 0);
        QCOMPARE(measured_after("正在记录：9条；/tmp/a.csv"), 0);
        QVERIFY(measured_after("正在记录：10条；/tmp/a.csv") > 0);  // one digit more
        QVERIFY(measured_after("正在记录：11条；/tmp/b.csv") > 0);  // not a digit
        QFont bold = label->font();
        bold.setBold(true);
        label->setFont(bold);
        QVERIFY(measured_after("正在记录：12条；/tmp/b.csv") > 0);
        if (!wrapped) QTRY_VERIFY(label->width() >= label->sizeHint().width());  // its new room
        QTest::qWait(20);  // the window has laid out again
        QCOMPARE(measured_after("正在记录：13条；/tmp/b.csv"), 0);
        if (!wrapped) return;
        // Long enough to wrap: its lines are the ones measured.
        label->setText(QString("正在记录：10000条；") + QString("/tmp/long/path").repeated(6));
        QTRY_COMPARE(label->height(), label->heightForWidth(label->width()));
        QCOMPARE(
            measured_after(QString("正在记录：99999条；") + QString("/tmp/long/path").repeated(6)),
            0);
        QCOMPARE(label->height(), label->heightForWidth(label->width()));
    }

    // The command result label is selectable while the pointer is over it, and keeps a
    // selection until it loses the focus; elsewhere it is a plain label.
    void result_label_is_selectable_under_the_pointer() {
        QWidget window;
        auto* label = new QLabel("操作结果将显示在这里");
        auto* other = new QLineEdit;
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(label);
        layout->addWidget(other);
        select_by_mouse(label);
        window.resize(300, 120);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const auto selectable = [&] {
            return label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse);
        };
        QVERIFY(!selectable());
        label->setText("✅ 参数 0x0104 = 8（可写，属性 0x04）");
        QVERIFY(!selectable());

        QTest::mouseMove(label);
        QTRY_VERIFY(selectable());
        label->setFocus();
        label->setSelection(0, 5);
        QCOMPARE(label->selectedText(), QString("✅ 参数 "));
        QTest::mouseMove(other);
        QTest::qWait(20);
        QVERIFY(selectable());  // the selection is kept for copying
        QCOMPARE(label->selectedText(), QString("✅ 参数 "));
        other->setFocus();
        QTRY_VERIFY(!selectable());
        QVERIFY(!label->hasSelectedText());

        QTest::mouseMove(label);
        QTRY_VERIFY(selectable());
        QTest::mouseMove(other);
        QTRY_VERIFY(!selectable());  // nothing selected: plain at once

        // A context menu opened from the label takes the pointer; its actions need the
        // selectable label until it closes.
        QTest::mouseMove(label);
        QTRY_VERIFY(selectable());
        QMenu menu;
        menu.addAction("全选");
        menu.popup(label->mapToGlobal(QPoint(2, 2)));
        QTRY_VERIFY(menu.isVisible());
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(label, &leave);
        QTest::qWait(20);
        QVERIFY(selectable());
        menu.close();
    }

    // A steady group box repaints the area of a changed label from its picture, and the screen
    // shows what a plain group box shows; it paints its title anew when the title changes.
    void group_box_repaints_as_qt_draws_them() {
        struct Window {
            QWidget window;
            QGroupBox* box;
            QLabel* value = new QLabel("12 rows");
            explicit Window(QGroupBox* made) : box(made) {
                (new QVBoxLayout(box))->addWidget(hold(value));
                (new QVBoxLayout(&window))->addWidget(box);
                window.resize(260, 120);
                window.show();
            }
            QImage screen() {
                QCoreApplication::processEvents();
                return window.screen()->grabWindow(window.winId()).toImage();
            }
        };
        Window qt(new QGroupBox("状态 Status")), ours(new SteadyGroupBox("状态 Status"));
        QVERIFY(QTest::qWaitForWindowExposed(&qt.window));
        QVERIFY(QTest::qWaitForWindowExposed(&ours.window));
        QCOMPARE(ours.screen(), qt.screen());
        EventCounter paints(ours.box, QEvent::Paint);
        for (const char* text : {"13 rows", "1234 rows", "5 rows"}) {
            qt.value->setText(text);
            ours.value->setText(text);
            QCOMPARE(ours.screen(), qt.screen());
        }
        QVERIFY(paints.count >= 3);  // the label's area came from the box's picture
        qt.box->setTitle("新的标题 New title");
        ours.box->setTitle("新的标题 New title");
        QCOMPARE(ours.screen(), qt.screen());
        qt.box->setEnabled(false);
        ours.box->setEnabled(false);
        QCOMPARE(ours.screen(), qt.screen());
    }

    // The table's own delegate draws what Qt's standard one and its grid draw, pixel for
    // pixel: the row colours, the selection, the grid lines, the text, and text cut with "…"
    // where a column is too narrow. Also with alternating row colours and a hidden column,
    // whose panels and gaps the grid must follow.
    void cells_look_as_qt_draws_them_data() {
        QTest::addColumn<bool>("alternating");
        QTest::newRow("plain") << false;
        QTest::newRow("alternating, a column hidden") << true;
    }
    void cells_look_as_qt_draws_them() {
        QFETCH(bool, alternating);
        FrameTableModel model;
        const QString long_hex = QString("3F 00 A0 7E ").repeated(16).trimmed();
        model.append_rows({
            {"09:41:07.123", "TX", "0x00012001", 0, "", "读取状态请求 (Node:1, Payload:0B, BRS:1)"},
            {"09:41:07.124", "RX", "0x00022001", 64, long_hex,
             "读取状态响应 (Node:1, Payload:63B, BRS:1)"},
            {"09:41:07.125", "RX", "0x0001FA7F", 8, "01 02 03 04 05 06 07 08", "非 Commander 报文"},
            {"09:41:07.126", "RX", "0x00022103", 2, "0B 01", "清除故障响应 (Node:3, Error 0x0B)"},
            {"23:59:59.999", "TX", "0x000111FF", 13, "01 00 00 00 00 00 00 00 00 00 00 00 00",
             "速度命令请求 (Node:255, Payload:13B, BRS:1)"},
        });
        auto table = [&](bool ours) {
            auto* view = new QTableView;
            view->setModel(&model);
            if (ours) view->setItemDelegate(new FrameCellDelegate(view));
            view->verticalHeader()->setVisible(false);
            view->setWordWrap(false);
            view->setSelectionBehavior(QAbstractItemView::SelectRows);
            view->resize(900, 200);
            view->setColumnWidth(4, 150);  // the long data is cut
            view->setColumnWidth(5, 90);   // and so are the meanings
            view->setAlternatingRowColors(alternating);
            view->setColumnHidden(3, alternating);
            view->selectRow(3);
            return view;
        };
        const std::unique_ptr<QTableView> qt(table(false)), ours(table(true));
        const QImage expected = qt->grab().toImage();
        // Drawn the first time, then from the cells kept from then, after the selection moved.
        for (int pass = 0; pass < 3; ++pass) {
            if (pass == 2) {
                qt->selectRow(1);
                ours->selectRow(1);
            }
            const QImage want = pass == 2 ? qt->grab().toImage() : expected;
            const QImage drawn = ours->grab().toImage();
            QCOMPARE(drawn.size(), want.size());
            int differing = 0;
            for (int y = 0; y < drawn.height(); ++y)
                for (int x = 0; x < drawn.width(); ++x)
                    differing += drawn.pixel(x, y) != want.pixel(x, y);
            if (differing) {
                want.save(QDir::temp().filePath("cells_qt.png"));
                drawn.save(QDir::temp().filePath("cells_ours.png"));
            }
            QCOMPARE(differing, 0);
        }
    }

    // The delegate watches the view's area to fill what no cell covers; it must not take the
    // area for an open editor and swallow its keys or commit it.
    void table_area_is_no_editor() {
        QTableView view;
        auto* delegate = new FrameCellDelegate(&view);
        view.setItemDelegate(delegate);
        QSignalSpy committed(delegate, &QAbstractItemDelegate::commitData);
        QSignalSpy closed(delegate, &QAbstractItemDelegate::closeEditor);
        for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Return, Qt::Key_Escape}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QCoreApplication::sendEvent(view.viewport(), &press);
        }
        QCOMPARE(committed.count(), 0);
        QCOMPARE(closed.count(), 0);
    }

    void recording_holds_every_frame_once() {
        WindowFixture f;
        MainWindow& w = *f.window;
        MonitorPage& page = *w.log_tab;
        DisplayRows shown(*w.can_worker);
        QTest::mouseClick(page.btn_can_record_start, Qt::LeftButton);
        QVERIFY(w.frame_monitor->can_recording);
        const QString path = w.frame_monitor->can_record_path;
        QVERIFY2(QFileInfo(path).fileName().startsWith("CAN_"), qPrintable(path));
        QCOMPARE(QFileInfo(path).dir().dirName(), QString("CAN原始报文"));
        QVERIFY(!page.btn_can_record_start->isEnabled());
        QVERIFY(page.btn_can_record_stop->isEnabled());
        QCOMPARE(page.lbl_can_log_status->text(),
                 "正在记录全部RX/TX报文（切换页面仍继续）：" + path);

        w.connection_bar->toggle_connection();
        for (int i = 0; i < 5; ++i) w.send_commander(CAN_FUNC_STATUS);
        QTRY_VERIFY(shown.deliver() >= 12);  // six requests (one at connect) and their answers
        QTRY_COMPARE(page.lbl_can_log_status->text(),
                     QString("正在记录全部RX/TX报文：%1条；%2").arg(shown.deliver()).arg(path));
        w.connection_bar->toggle_connection();

        QTest::mouseClick(page.btn_can_record_stop, Qt::LeftButton);
        const int frames = int(shown.deliver());
        const QList<QByteArray> rows = rows_of(read_all(path));
        QCOMPARE(rows.size(), frames + 1);
        QCOMPARE(rows.first(),
                 QByteArray("\xEF\xBB\xBF时间,方向,CAN ID,DLC,HEX 数据,协议解析与含义"));
        auto rows_with = [&](const char* part) {
            return std::count_if(rows.begin(), rows.end(),
                                 [&](const QByteArray& row) { return row.contains(part); });
        };
        QCOMPARE(rows_with(",TX,0x00012001,"), 6);
        QCOMPARE(rows_with(",RX,0x00022001,"), 6);
        QCOMPARE(page.lbl_can_log_status->text(),
                 QString("记录已停止，共%1条：%2").arg(frames).arg(path));
        QCOMPARE(f.boxes->boxes.size(), 1);
        QCOMPARE(f.boxes->boxes[0].title, QString("CAN报文记录"));
        QCOMPARE(f.boxes->boxes[0].text, QString("已保存 %1 条报文：\n%2").arg(frames).arg(path));
        QCOMPARE(f.journal_count("开始记录CAN原始报文；文件=" + path), 1);
        QCOMPARE(
            f.journal_count(QString("停止记录CAN原始报文；条数=%1；文件=%2").arg(frames).arg(path)),
            1);

        // Starting while one runs changes nothing; stopping twice does nothing; no bus needed.
        const QString again = f.dir.filePath("again.csv");
        QVERIFY(w.frame_monitor->start_can_recording_at(again));
        QVERIFY(!w.frame_monitor->start_can_recording_at(f.dir.filePath("other.csv")));
        QCOMPARE(w.frame_monitor->can_record_path, again);
        QCOMPARE(w.frame_monitor->stop_can_recording(true).path.value_or(""), again);
        QVERIFY(!w.frame_monitor->stop_can_recording(true).path);
        QCOMPARE(f.boxes->boxes.size(), 1);  // silent stops show nothing
    }

    void a_file_that_cannot_be_made() {
        WindowFixture f(false);
        QFile blocker(f.dir.filePath("plain_file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(!f.window->frame_monitor->start_can_recording_at(blocker.fileName() + "/x.csv"));
        QVERIFY(!f.window->frame_monitor->can_recording);
        QCOMPARE(f.boxes->boxes.size(), 1);
        QCOMPARE(f.boxes->boxes[0].title, QString("文件操作错误"));
        QVERIFY2(f.boxes->boxes[0].text.startsWith("无法创建CAN报文日志: "),
                 qPrintable(f.boxes->boxes[0].text));
        QVERIFY(f.window->log_tab->btn_can_record_start->isEnabled());
    }

    void closing_stops_the_recording_silently() {
        WindowFixture f;
        MainWindow& w = *f.window;
        const QString path = f.dir.filePath("closing.csv");
        f.connect_and_settle();
        QVERIFY(w.frame_monitor->start_can_recording_at(path));
        w.send_commander(CAN_FUNC_STATUS);
        QTRY_VERIFY(w.can_worker->frame_log_count() >= 2);  // the request and its answer
        w.close();
        QVERIFY(!w.frame_monitor->can_recording);
        QVERIFY(f.boxes->boxes.isEmpty());
        const QStringList journal = f.journal();
        QVERIFY(journal.last().endsWith("[INFO] 程序退出"));
        QVERIFY2(journal[journal.size() - 2].contains("停止记录CAN原始报文；条数=2；文件=" + path),
                 qPrintable(journal[journal.size() - 2]));
        QCOMPARE(rows_of(read_all(path)).size(), 3);
    }

    void table_and_queue_are_bounded() {
        WindowFixture f(false);
        FrameMonitor& monitor = *f.window->frame_monitor;
        MonitorPage& page = *f.window->log_tab;
        feed(monitor, 0, 500);
        monitor.refresh();
        QCOMPARE(page.table_can_log->model()->rowCount(), 500);
        feed(monitor, 500, 2);
        monitor.refresh();
        QCOMPARE(page.table_can_log->model()->rowCount(), 501);  // the 502nd frame pushed one out
        QCOMPARE(cell(page, 0, 0), QString("12:00:00.001"));

        // A burst of more than 500 rows between two refreshes keeps the newest 500.
        feed(monitor, 1000, 620);
        QCOMPARE(monitor.log_queue.size(), size_t(500));
        QCOMPARE(monitor.dropped_rows, quint64(120));
        monitor.refresh();
        QCOMPARE(page.table_can_log->model()->rowCount(), 501);
        QCOMPARE(cell(page, 500, 2), id_text(1619));
        QCOMPARE(cell(page, 1, 2), id_text(1120));  // the first of the newest 500
        QCOMPARE(cell(page, 0, 2), id_text(501));   // the newest row of the earlier table
        // Rows the worker's own queue left out are not shown either.
        feed(monitor, 2000, 1, "RX", "非 Commander 报文", 7);
        QCOMPARE(monitor.dropped_rows, quint64(127));
        QTest::mouseClick(page.btn_can_clear, Qt::LeftButton);
        QCOMPARE(page.table_can_log->model()->rowCount(), 0);
    }

    // Paused, the table keeps its rows and counts the new ones as not shown; the recording, the
    // statistics line and the filter over the kept rows go on; resumed, new frames show again.
    void pause_holds_the_table() {
        double now = 100.0;
        WindowFixture f(true, {}, [&] { return now; });
        MainWindow& w = *f.window;
        FrameMonitor& monitor = *w.frame_monitor;
        MonitorPage& page = *w.log_tab;
        QCOMPARE(page.btn_can_pause->text(), QString("暂停显示"));
        feed(monitor, 0, 3);
        monitor.refresh();
        QCOMPARE(page.table_can_log->model()->rowCount(), 3);
        feed(monitor, 3, 2);  // queued before the click: not shown either

        QTest::mouseClick(page.btn_can_pause, Qt::LeftButton);
        QVERIFY(monitor.display_paused);
        QCOMPARE(page.btn_can_pause->text(), QString("继续显示"));
        const QString path = f.dir.filePath("paused.csv");
        QVERIFY(monitor.start_can_recording_at(path));
        f.connect_and_settle();
        monitor.refresh();
        now += 1.0;
        monitor.refresh();
        QVERIFY2(page.lbl_can_stats->text().startsWith("接收 "),
                 qPrintable(page.lbl_can_stats->text()));
        w.connection_bar->toggle_connection();
        const int recorded = w.can_worker->frame_log_count();
        QVERIFY(recorded > 0);
        QTRY_COMPARE(monitor.dropped_rows, quint64(2 + recorded));
        monitor.refresh();
        QCOMPARE(page.table_can_log->model()->rowCount(), 3);
        QCOMPARE(cell(page, 2, 2), id_text(2));
        QCOMPARE(page.lbl_can_log_status->text(),
                 QString("正在记录全部RX/TX报文：%1条；%2").arg(recorded).arg(path));
        page.edit_can_filter->setText(id_text(1));
        QCOMPARE(page.table_can_log->model()->rowCount(), 1);
        page.edit_can_filter->clear();

        // Resumed: frames from now on reach the table again; those of the pause never do.
        QTest::mouseClick(page.btn_can_pause, Qt::LeftButton);
        QVERIFY(!monitor.display_paused);
        QCOMPARE(page.btn_can_pause->text(), QString("暂停显示"));
        w.connection_bar->toggle_connection();
        w.send_commander(CAN_FUNC_STATUS);
        // The simulated drive answers at once: its answer can be logged before the request.
        auto new_directions = [&] {
            monitor.refresh();
            QStringList directions;
            for (int row = 3; row < page.table_can_log->model()->rowCount(); ++row)
                directions << cell(page, row, 1);
            return directions;
        };
        QTRY_VERIFY(new_directions().contains("TX") && new_directions().contains("RX"));
        QCOMPARE(cell(page, 2, 2), id_text(2));
        QCOMPARE(monitor.dropped_rows, quint64(2 + recorded));
        QVERIFY(monitor.stop_can_recording(true).count > recorded);
    }

    void row_colours() {
        WindowFixture f(false);
        FrameMonitor& monitor = *f.window->frame_monitor;
        feed(monitor, 0, 1, "TX", "读取状态请求 (Node:1, Payload:0B, BRS:0)");
        feed(monitor, 1, 1, "RX", "清除故障响应 (Node:1, Payload:1B, BRS:0)");
        feed(monitor, 2, 1, "RX", "Error frame");
        feed(monitor, 3, 1, "RX", "非 Commander 报文");
        feed(monitor, 4, 1, "TX", "清除故障请求 (Node:1, Payload:0B, BRS:0)");  // TX comes first
        monitor.refresh();
        const QAbstractItemModel* model = f.window->log_tab->table_can_log->model();
        const QStringList expected{"#e8f4f8", "#fdeaea", "#fdeaea", "#ffffff", "#e8f4f8"};
        for (int row = 0; row < 5; ++row)
            for (int column = 0; column < 6; ++column)
                QCOMPARE(model->index(row, column)
                             .data(Qt::BackgroundRole)
                             .value<QBrush>()
                             .color()
                             .name(),
                         expected[row]);
        QCOMPARE(cell(*f.window->log_tab, 0, 3), QString("1"));
    }

    void hidden_tab_frames_reach_only_the_file() {
        WindowFixture f;
        MainWindow& w = *f.window;
        MonitorPage& page = *w.log_tab;
        f.connect_and_settle();
        QTest::qWait(100);
        w.frame_monitor->refresh();
        const int before = page.table_can_log->model()->rowCount();

        w.right_tabs->setCurrentWidget(w.graph_tab);
        QVERIFY(!w.can_worker->logging_enabled());
        QVERIFY(w.frame_monitor->start_can_recording_at(f.dir.filePath("hidden.csv")));
        for (int i = 0; i < 3; ++i) w.send_commander(CAN_FUNC_STATUS);
        QTRY_COMPARE(w.can_worker->frame_log_count(), 6);
        w.right_tabs->setCurrentWidget(w.log_tab);
        QVERIFY(w.can_worker->logging_enabled());
        w.frame_monitor->refresh();
        QCOMPARE(page.table_can_log->model()->rowCount(), before);
        QCOMPARE(w.frame_monitor->stop_can_recording(true).count, 6);
        QCOMPARE(rows_of(read_all(f.dir.filePath("hidden.csv"))).size(), 7);
    }

    void export_of_the_visible_table() {
        WindowFixture f(false);
        MainWindow& w = *f.window;
        FrameMonitor& monitor = *w.frame_monitor;
        monitor.export_can_table();
        QCOMPARE(f.boxes->boxes.takeLast().text, QString("当前表格没有可导出的报文。"));

        feed(monitor, 0, 2, "TX", "位置命令请求 (Node:3, Payload:21B, BRS:1)");
        monitor.append_log(
            {{{"12:00:01.500", "RX", "0x00022001", 3, "01 2C 00", "含逗号, 和\"引号\""}}});
        monitor.refresh();
        const QString csv = f.dir.filePath("table.csv");
        f.boxes->save_path = csv;
        monitor.export_can_table();
        QVERIFY2(f.boxes->offered_path.contains("CAN原始报文/CAN_当前表格_"),
                 qPrintable(f.boxes->offered_path));
        QVERIFY(f.boxes->offered_filters.contains("CSV 文件 (*.csv)"));
        QVERIFY(f.boxes->offered_filters.contains("candump log (*.log)"));
        const QList<QByteArray> rows = rows_of(read_all(csv));
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows[0], QByteArray("\xEF\xBB\xBF时间,方向,CAN ID,DLC,HEX 数据,协议解析与含义"));
        QCOMPARE(
            rows[1],
            QByteArray(
                "12:00:00.000,TX,0x00022001,1,1F,\"位置命令请求 (Node:3, Payload:21B, BRS:1)\""));
        QCOMPARE(rows[3],
                 QByteArray("12:00:01.500,RX,0x00022001,3,01 2C 00,\"含逗号, 和\"\"引号\"\"\""));
        QCOMPARE(f.boxes->boxes.takeLast().text, "已导出 3 条：\n" + csv);
        QCOMPARE(f.journal_count("导出当前CAN表格；条数=3；文件=" + csv), 1);

        // The filter narrows the table and the export.
        w.log_tab->edit_can_filter->setText("3");
        QCOMPARE(w.log_tab->table_can_log->model()->rowCount(), 2);
        const QString log = f.dir.filePath("table.log");
        f.boxes->save_path = log;
        f.boxes->save_filter = "candump log (*.log)";
        monitor.export_can_table();
        const QList<QByteArray> lines = rows_of(read_all(log));
        QCOMPARE(lines.size(), 2);
        QVERIFY2(QRegularExpression(R"(^\(\d+\.000000\) can0 00022001##11F$)")
                     .match(QString::fromUtf8(lines[0]))
                     .hasMatch(),
                 lines[0].constData());

        // A file that cannot be written: one error box, nothing recorded as exported.
        f.boxes->boxes.clear();
        const QString unwritable = f.dir.filePath("missing/folder/x.csv");
        f.boxes->save_path = unwritable;
        f.boxes->save_filter.clear();
        monitor.export_can_table();
        QCOMPARE(f.boxes->boxes.size(), 1);
        QCOMPARE(f.boxes->boxes[0].title, QString("文件操作错误"));
        QVERIFY(f.boxes->boxes[0].text.startsWith("导出CAN表格失败: "));
        QCOMPARE(f.journal_count("导出当前CAN表格；条数=2；文件=" + unwritable), 0);

        // Cancelling the dialog does nothing.
        f.boxes->boxes.clear();
        f.boxes->save_path.clear();
        monitor.export_can_table();
        QVERIFY(f.boxes->boxes.isEmpty());
    }

    void filter_by_node_name_or_identifier() {
        WindowFixture f(false);
        FrameMonitor& monitor = *f.window->frame_monitor;
        feed(monitor, 0, 1, "RX", "读取状态响应 (Node:1, Payload:31B, BRS:0)");
        feed(monitor, 1, 1, "RX", "读取状态响应 (Node:12, Payload:31B, BRS:0)");
        feed(monitor, 2, 1, "TX", "清除故障请求 (Node:1, Payload:0B, BRS:0)");
        monitor.refresh();
        QLineEdit* filter = f.window->log_tab->edit_can_filter;
        const QAbstractItemModel* shown = f.window->log_tab->table_can_log->model();
        const struct {
            const char* text;
            int rows;
        } cases[] = {{"", 3},           {"1", 2},       {"12", 1},     {"清除故障", 1},
                     {"0x00022002", 1}, {"node:12", 1}, {"nothing", 0}};
        for (const auto& c : cases) {
            filter->setText(c.text);
            QVERIFY2(shown->rowCount() == c.rows, c.text);
        }
    }

    void write_failure_ends_the_recording() {
        WindowFixture f;
        MainWindow& w = *f.window;
        const QString path = f.dir.filePath("full.csv");
        w.connection_bar->toggle_connection();
        QVERIFY(w.frame_monitor->start_can_recording_at(path));
        for (int i = 0; i < 50; ++i) w.can_worker->send_msg(0x12001, pack_commander({}));
        QTRY_VERIFY(w.can_worker->frame_log_count() >= 100);  // the answers too
        {
            FileSizeLimit limit(QFileInfo(path).size() + 300);
            for (int i = 0; i < 100; ++i) w.can_worker->send_msg(0x12001, pack_commander({}));
            QTRY_VERIFY(!w.frame_monitor->can_recording);
        }
        QTest::qWait(100);
        QCOMPARE(f.boxes->boxes.size(), 1);
        QCOMPARE(f.boxes->boxes[0].title, QString("文件操作错误"));
        QVERIFY(f.boxes->boxes[0].text.startsWith("CAN报文日志写入失败: "));
        const int on_disk = int(rows_of(read_all(path)).size()) - 1;
        QCOMPARE(w.log_tab->lbl_can_log_status->text(),
                 QString("记录已停止，共%1条：%2").arg(on_disk).arg(path));
        QVERIFY(w.connection_bar->is_connected);
        QVERIFY(w.log_tab->btn_can_record_start->isEnabled());
    }

    void statistics_line() {
        double now = 100.0;
        WindowFixture f(true, {}, [&] { return now; });
        MainWindow& w = *f.window;
        QLabel* stats = w.log_tab->lbl_can_stats;
        w.frame_monitor->refresh();
        QCOMPARE(stats->text(), QString("总线统计：未连接"));
        DisplayRows shown(*w.can_worker);
        w.connection_bar->toggle_connection();
        QTRY_COMPARE(stats->text(), QString("总线统计：正在统计……"));  // the first reading
        f.settle();                                                    // the reads after connecting
        now += 1.0;
        w.frame_monitor->refresh();
        QCoreApplication::processEvents();
        const int before = shown.deliver();
        w.send_commander(CAN_FUNC_STATUS);
        QTRY_COMPARE(shown.deliver() - before, 2);  // a status request and its answer
        now += 1.0;
        w.frame_monitor->refresh();
        const QString first = stats->text();
        QVERIFY2(first.startsWith("接收 1.0 帧/秒 · 发送 1.0 帧/秒"), qPrintable(first));

        for (int i = 0; i < 10; ++i) w.send_commander(CAN_FUNC_STATUS);
        QTRY_COMPARE(shown.deliver() - before, 22);
        now += 0.9;
        w.frame_monitor->refresh();  // within the one-second interval: unchanged
        QCOMPARE(stats->text(), first);
        now += 1.1;
        w.frame_monitor->refresh();
        // Ten requests of 83 bits and ten 64-byte answers of 591 bits in two seconds at 1 Mbit/s.
        QCOMPARE(stats->text(),
                 QString("接收 5.0 帧/秒 · 发送 5.0 帧/秒 · 总线负载 0.3% · 错误帧 0 · 未显示 0"));
    }
};

QTEST_MAIN(TestFrameMonitor)
#include "test_frame_monitor.moc"
