// Chinese and English at run time through the real window: the way there and back restores
// every text exactly, English leaves Chinese only where the interface keeps it, texts the
// program sets later follow within a pass, and the lookups and fragment order.
#include <qcustomplot.h>
#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <set>

#include "app/language.h"
#include "app/window_geometry.h"
#include "control/bct_page.h"
#include "control/plot_page.h"
#include "control/status_panel.h"
#include "flash/flash_page.h"
#include "monitor/frame_table_model.h"
#include "monitor/monitor_page.h"
#include "params/flash_catalogue.h"
#include "window_fixture.h"

namespace {

// One text a widget shows: which widget, which of its texts, and the text.
struct Shown {
    // Not owned. It points into the window's widget tree and is compared by address, so a list of
    // these is useful only while its window lives.
    const QWidget* widget;
    // Tells a widget's texts apart, since one widget can give several entries: a combo box with
    // two entries yields "tooltip", "item 0" and "item 1".
    QString key;
    QString text;
    // Equal means the same widget, the same key and the same text, which lets two lists be
    // compared place by place.
    bool operator==(const Shown&) const = default;
};

// Appends the texts of the widget and then of everything below it, parents before children, hidden
// pages included. The order follows children(), so two walks over an unchanged tree line up index
// by index; english_and_back_restores_every_text relies on that.
void walk(QWidget* w, std::vector<Shown>& out) {
    auto add = [&](const QString& key, const QString& text) { out.push_back({w, key, text}); };
    // These tests are not exclusive. A widget adds an entry for each kind it matches, and its tool
    // tip in any case, so an empty text that later becomes filled shows up as a change too.
    if (auto* label = qobject_cast<QLabel*>(w)) add("text", label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w)) add("text", button->text());
    if (auto* group = qobject_cast<QGroupBox*>(w)) add("title", group->title());
    if (auto* edit = qobject_cast<QLineEdit*>(w)) add("placeholder", edit->placeholderText());
    add("tooltip", w->toolTip());
    if (auto* combo = qobject_cast<QComboBox*>(w))
        for (int i = 0; i < combo->count(); ++i)
            add("item " + QString::number(i), combo->itemText(i));
    if (auto* tabs = qobject_cast<QTabWidget*>(w))
        for (int i = 0; i < tabs->count(); ++i) add("tab " + QString::number(i), tabs->tabText(i));
    // A table may have no model yet; the check in the loop condition then ends the loop before
    // columnCount() is called.
    if (auto* table = qobject_cast<QTableView*>(w))
        for (int c = 0; table->model() && c < table->model()->columnCount(); ++c)
            add("header " + QString::number(c),
                table->model()->headerData(c, Qt::Horizontal).toString());
    // children() also holds layouts, actions and timers. isWidgetType() filters these out and is
    // what makes the static_cast valid.
    for (QObject* child : w->children())
        if (child->isWidgetType()) walk(static_cast<QWidget*>(child), out);
}

// The window title comes first, then the whole tree, then the three plot titles. The plots keep
// their titles as properties of their own, which none of the casts in walk() reaches, so they are
// added by hand.
std::vector<Shown> shown(MainWindow& w) {
    std::vector<Shown> out{{&w, "window title", w.windowTitle()}};
    walk(&w, out);
    out.push_back(
        {w.graph_tab->plot_pos_graph, "plot title", w.graph_tab->plot_pos_graph->title()});
    out.push_back(
        {w.graph_tab->plot_vel_graph, "plot title", w.graph_tab->plot_vel_graph->title()});
    out.push_back({w.graph_tab->plot_torq, "plot title", w.graph_tab->plot_torq->title()});
    return out;
}

// The flash page's groups, names and tags that have no English text keep their Chinese one, and
// so do the parameter notes in its tool tips.
std::set<QString> kept_in_chinese() {
    // Holds whole texts, to be matched exactly. A text that is translated only in part is not
    // added by the first test below, so it counts as a leftover if a widget shows it.
    std::set<QString> kept;
    for (const FlashParamCfg& c : FLASH_PARAM_CATALOGUE) {
        // english_text() hands back its input when nothing applies, so equality means there is no
        // English for this text.
        for (std::string_view text : {c.group, c.name, c.tag})
            if (english_text(QString::fromUtf8(text)) == QString::fromUtf8(text))
                kept.insert(QString::fromUtf8(text));
        // Rebuilds the tool tip in the form the page shows and translates it as a whole. toUpper()
        // is meant for the hex digits but also raises the prefix, hence the replacement: 26 gives
        // "0x001a", then "0X001A", then "0x001A".
        if (!c.note.empty())
            kept.insert(english_text(QStringLiteral("参数号 0x%1\n")
                                         .arg(c.number, 4, 16, QLatin1Char('0'))
                                         .toUpper()
                                         .replace("0X", "0x") +
                                     QString::fromUtf8(c.note)));
    }
    return kept;
}

// What a widget's own text needs and what it has; empty when it fits. Word-wrapped and rich
// labels reflow, and widgets out of sight are not looked at.
QString clipped(QWidget* w) {
    // Only the page in front is measured, so a caller has to bring each page up in turn to have
    // all of them looked at.
    if (!w->isVisible() || w->width() <= 0) return {};
    const QFontMetrics metrics(w->font());
    QStyle* style = w->style();
    // Needing exactly the available room still fits and gives the empty string; one pixel more
    // gives the message.
    auto report = [&](const QString& text, int needed, int room) {
        return needed > room ? QStringLiteral("%1 %2: \"%3\" needs %4 px, has %5")
                                   .arg(QString::fromLatin1(w->metaObject()->className()),
                                        w->objectName(), text)
                                   .arg(needed)
                                   .arg(room)
                             : QString();
    };
    // A column without a horizontal scroll bar cuts off whatever reaches past its right edge.
    for (QWidget* viewport = w->parentWidget(); viewport; viewport = viewport->parentWidget()) {
        // Climbs until an ancestor turns out to be the viewport of a scroll area. Other ancestors
        // are passed over, and at the top the cast of a null parent gives null, which ends the
        // search without a finding.
        auto* area = qobject_cast<QAbstractScrollArea*>(viewport->parentWidget());
        if (!area || area->viewport() != viewport) continue;
        // The right edge in viewport coordinates. A widget 100 px wide that starts at x = 250 ends
        // at 350; in a viewport 340 px wide it is reported as needing 350 and having 340.
        const int right = w->mapTo(viewport, QPoint(w->width(), 0)).x();
        if (area->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff &&
            right > viewport->width())
            return report(QStringLiteral("(its right edge in its scroll area)"), right,
                          viewport->width());
        // Only the innermost scroll area counts. When the widget fits there, the check goes on to
        // the widget's own text.
        break;
    }
    if (auto* label = qobject_cast<QLabel*>(w)) {
        const QString text = label->text();
        if (text.isEmpty() || label->wordWrap() || text.contains('\n') || Qt::mightBeRichText(text))
            return {};
        // The margin lies on both sides, the indent on one. An unset indent is negative and must
        // not add room: 100 px of contents with a margin of 2 and an indent of -1 leave 96.
        const int room =
            label->contentsRect().width() - 2 * label->margin() - std::max(0, label->indent());
        return report(text, metrics.horizontalAdvance(text), room);
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        // A doubled ampersand is drawn as one, so the text is measured with one, while the style
        // option below gets the raw text as the button itself would pass it.
        const QString text = QString(button->text()).replace("&&", "&");
        if (text.isEmpty()) return {};
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        option.icon = button->icon();
        option.iconSize = button->iconSize();
        const QRect room = style->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        // An icon shares the contents rectangle with the text, so its width and a gap of 4 px are
        // added to what the text needs.
        const int icon = button->icon().isNull() ? 0 : button->iconSize().width() + 4;
        return report(text, metrics.horizontalAdvance(text) + icon, room.width());
    }
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = combo->isEditable();
        option.currentText = combo->currentText();
        option.frame = combo->hasFrame();
        // The edit field is the part left for the text once the style has taken off the frame and
        // the arrow. Only the current entry is measured, not the ones in the closed list.
        const QRect room = style->subControlRect(QStyle::CC_ComboBox, &option,
                                                 QStyle::SC_ComboBoxEditField, combo);
        return report(combo->currentText(), metrics.horizontalAdvance(combo->currentText()),
                      room.width());
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        // A placeholder is visible only while the field is empty. Typed text may be longer than
        // the field, since it scrolls, so it is not checked.
        if (!edit->text().isEmpty() || edit->placeholderText().isEmpty()) return {};
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.rect = edit->rect();
        option.lineWidth =
            edit->hasFrame() ? style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
        const QRect contents = style->subElementRect(QStyle::SE_LineEditContents, &option, edit);
        const QMargins margins = edit->textMargins();
        // Besides the text margins, 2 px are kept free on each side of the line.
        const int room = contents.width() - margins.left() - margins.right() - 2 * 2;
        // A placeholder is shortened as soon as its exact width exceeds the room, a fraction of
        // a pixel included.
        const qreal exact = QFontMetricsF(w->font()).horizontalAdvance(edit->placeholderText());
        // Rounded up so that a fraction counts: an exact width of 100.2 px becomes 101 and is
        // reported for a room of 100.
        return report(edit->placeholderText(), int(std::ceil(exact)), room);
    }
    if (auto* bar = qobject_cast<QTabBar*>(w)) {
        // Narrower than its tabs need: scroll arrows or shortened titles.
        QStringList titles;
        for (int i = 0; i < bar->count(); ++i) titles << bar->tabText(i);
        // The size hint is the width at which every tab shows its full title, so one comparison
        // covers the whole bar; the joined titles only serve the message.
        return report(titles.join(" | "), bar->sizeHint().width(), bar->width());
    }
    return {};
}

// Adds to the list without clearing it, so findings from several pages gather in one list. A
// widget visible on more than one page is then listed repeatedly, and the caller removes the
// duplicates.
void collect_clipped(QWidget* w, QStringList& out) {
    if (const QString problem = clipped(w); !problem.isEmpty()) out << problem;
    for (QObject* child : w->children())
        if (child->isWidgetType()) collect_clipped(static_cast<QWidget*>(child), out);
}

QString describe(const Shown& s) {
    // All four values go in with a single arg() call, so a percent sign followed by a digit inside
    // a shown text is not taken for a place marker.
    return QStringLiteral("%1 %2 [%3]: %4")
        .arg(QString::fromLatin1(s.widget->metaObject()->className()), s.widget->objectName(),
             s.key, s.text);
}

}  // namespace

// Each test that needs a window builds its own, which starts in Chinese, so the tests do not
// depend on their order. Most of them switch with a real click on the language button; the lookup
// tests call the translation functions without any window.
class TestLanguage : public QObject {
    Q_OBJECT
  private slots:
    // Each row is a Chinese text and the exact English expected for it. Several rows exist for the
    // order in which fragments are replaced: moving a short fragment ahead of a longer one that
    // contains it breaks them.
    void lookups_and_fragment_order_data() {
        QTest::addColumn<QString>("chinese");
        QTest::addColumn<QString>("english");
        QTest::newRow("whole text") << "清空日志"
                                    << "Clear log";
        QTest::newRow("fragments 1 and 2") << "固件版本：正在读取……"
                                           << "Firmware version: Reading...";
        QTest::newRow("scan result keeps its full-width comma")
            << "扫描到3台电机，无ID冲突。"
            << "Found 3 motor(s)，No ID conflicts.";
        // With the bare fragment first, the 3 would follow "node" in lower case, as the 4 rightly
        // does here.
        QTest::newRow("node with its space before the bare node") << "节点 3；节点4"
                                                                  << "Node 3；node4";
        // The longer fragment has to win; the bare node first would leave "选择当前node". The verb has
        // no fragment of its own and stays Chinese.
        QTest::newRow("current node before the bare node") << "选择当前节点"
                                                           << "选择Current node";
        // An unknown text comes back unchanged, which kept_in_chinese() uses to recognise texts
        // without English.
        QTest::newRow("nothing applies") << "某个未知文本"
                                         << "某个未知文本";
        QTest::newRow("replay finished") << "记录回放结束：共回放3488帧。"
                                         << "Replay finished: 3488 frames replayed.";
        QTest::newRow("replay finished with skipped lines")
            << "记录回放结束：共回放12帧，跳过2行无法解析的内容。"
            << "Replay finished: 12 frames replayed, skipped 2 unreadable lines.";
        // The path behind the message must come through untouched, while both full-width colons
        // become a colon and a space.
        QTest::newRow("replay refused")
            << "连接失败: 记录文件为空：/tmp/a.csv"
            << "Connection failed: The recording file is empty: /tmp/a.csv";
        QTest::newRow("upgrade done as the upgrade writes it")
            << "OTA升级完成，应用已确认启动：v1.4.11 build 75"
            << "OTA complete; application confirmed running: v1.4.11 build 75";
        QTest::newRow("simulator with three drives")
            << "内置模拟驱动器：无需硬件，模拟总线上有3台驱动器；点击“扫描设备”查看。"
            << "Built-in simulated drive: no hardware needed; 3 drives on the simulated bus. "
               "Click “Scan adapters” to see them.";
        QTest::newRow("complete recording start") << "一键开始记录"
                                                  << "Start test recording";
        QTest::newRow("complete recording stop") << "一键停止记录"
                                                 << "Stop test recording";
        // This text is also the tail of the complete recording's label above. That label must
        // therefore be matched as a whole, or it would come out as "一键Start recording".
        QTest::newRow("frame recording keeps its own") << "开始记录"
                                                       << "Start recording";
        QTest::newRow("monitor pause") << "暂停显示"
                                       << "Pause display";
        QTest::newRow("monitor resume") << "继续显示"
                                        << "Resume display";
        // Each ideographic space between the entries turns into two ordinary spaces.
        QTest::newRow("legend with ideographic spaces")
            << "绿色=传感器实测/解算　蓝色=减速比换算　橙色=模型估算　灰色=设定或状态"
            << "Green=sensor  Blue=ratio calculation  Orange=model estimate  Gray=target/status";
    }
    void lookups_and_fragment_order() {
        QFETCH(QString, chinese);
        QFETCH(QString, english);
        QCOMPARE(english_text(chinese), english);
    }

    void the_tables_hold_what_they_should() {
        // The sizes are pinned, so an entry added or lost by accident is noticed; whoever changes
        // a table on purpose changes the number here too. The extra table is checked only for its
        // contents.
        QCOMPARE(ui_en_table().size(), size_t(171));
        QCOMPARE(ui_en_replacements().size(), size_t(24));
        std::set<QString> seen;
        for (auto table : {ui_en_table(), ui_en_extra_table()})
            for (const UiText& e : table) {
                // One set serves both tables, so a Chinese text may occur only once across the
                // two; a second entry would leave it unclear which English applies.
                QVERIFY2(seen.insert(QString::fromUtf8(e.chinese)).second, e.chinese);
                QVERIFY2(!has_chinese(QString::fromUtf8(e.english)), e.english);
            }
        // U+3400 and U+9FFF are both counted as Chinese, while full-width punctuation below is
        // not. That is why an English text that keeps a full-width comma does not count as a
        // leftover.
        QVERIFY(has_chinese(QStringLiteral("a㐀")));  // U+3400
        QVERIFY(has_chinese(QStringLiteral("鿿")));  // U+9FFF
        QVERIFY(!has_chinese(QStringLiteral("，。：（）")));
        QVERIFY(!has_chinese(QString()));
    }

    // Qt's own texts (standard buttons, file dialogs) are Chinese while the interface is, and
    // English while it is English.
    void qt_texts_follow_the_language() {
        WindowFixture f;
        MainWindow& w = *f.window;
        // Builds a new box on every call, so the button's text comes from the translation
        // installed at that moment and not from an earlier one.
        auto cancel = [] {
            QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
            return box.button(QDialogButtonBox::Cancel)->text();
        };
        const QString chinese_cancel = QStringLiteral("取消");
        QCOMPARE(cancel(), chinese_cancel);
        // Asks the installed translation directly, which checks the file dialog's texts without
        // opening one. With no translation installed the same call returns its source text, as the
        // English half expects.
        QCOMPARE(QCoreApplication::translate("QFileDialog", "File &name:"),
                 QStringLiteral("文件名称(&N)："));
        QTest::mouseClick(w.connection_bar->btn_language, Qt::LeftButton);
        QCOMPARE(cancel(), QStringLiteral("Cancel"));
        QCOMPARE(QCoreApplication::translate("QFileDialog", "File &name:"),
                 QStringLiteral("File &name:"));
        QTest::mouseClick(w.connection_bar->btn_language, Qt::LeftButton);
        QCOMPARE(cancel(), chinese_cancel);
        // The warning that missing_qt_translation looks for must be absent here, otherwise the
        // Chinese texts above would come from somewhere else.
        QCOMPARE(f.journal_count("未找到Qt自带的中文翻译"), 0);
    }

    // Without Qt's translation the window runs, says so in the journal, and switches languages.
    void missing_qt_translation() {
        // The window is built by hand instead of through the fixture because the translations
        // folder has to be set before construction; the folder named below does not exist inside
        // the fresh temporary one.
        QTemporaryDir dir;
        MainWindowOptions options;
        options.log_root = dir.path();
        options.presenter = std::make_shared<RecordingPresenter>();
        options.qt_translations_folder = dir.filePath("nothing_here");
        MainWindow w(options);
        // Read while the window is still open, so the warning has to be on disk by the time the
        // constructor returns.
        QFile journal(w.event_log_path);
        QVERIFY(journal.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(journal.readAll());
        QVERIFY2(text.contains("[WARNING] 未找到Qt自带的中文翻译，标准按钮和文件对话框将显示英文；"
                               "文件=" +
                               dir.filePath("nothing_here/qtbase_zh_CN.qm")),
                 qPrintable(text));
        // The interface is Chinese at this point and the button is still English, being Qt's
        // built-in text. The same box is kept through both switches to show that neither of them
        // alters it.
        QDialogButtonBox box(QDialogButtonBox::Cancel);
        QCOMPARE(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancel"));
        QTest::mouseClick(w.connection_bar->btn_language, Qt::LeftButton);
        QVERIFY(w.language->english());
        QTest::mouseClick(w.connection_bar->btn_language, Qt::LeftButton);
        QVERIFY(!w.language->english());
        QCOMPARE(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancel"));
    }

    void english_and_back_restores_every_text() {
        WindowFixture f;
        MainWindow& w = *f.window;
        f.connect_and_settle();
        // Taken after the connection has settled, so that texts changed by connecting are already
        // in place and only the language can account for a difference.
        const std::vector<Shown> chinese = shown(w);
        QTest::mouseClick(w.connection_bar->btn_language, Qt::LeftButton);
        QVERIFY(w.language->english());
        // The button names the language it leads to, in that language, and so does its tool tip;
        // both are Chinese while the interface is English.
        QCOMPARE(w.connection_bar->btn_language->text(), QStringLiteral("中文"));
        QCOMPARE(w.connection_bar->btn_language->toolTip(), QStringLiteral("切换到中文"));
        // The periodic pass runs only while English is shown. Back in Chinese the timer is
        // stopped, as checked below.
        QVERIFY(w.language->language_timer->isActive());
        QCOMPARE(w.language->language_timer->interval(), 1000);
        QCOMPARE(w.windowTitle(),
                 QStringLiteral("ORVA Motor Veltrane (Three Modes + Build84 R47 20260928)"));
        QCOMPARE(w.graph_tab->plot_vel_graph->title(), QStringLiteral("Gearbox Velocity (rad/s)"));
        QCOMPARE(w.graph_tab->curve_torq_target.graph->name(), QStringLiteral("Target Iq"));
        QCOMPARE(w.bct_tab->bct_plot->title(),
                 QStringLiteral("BCT dual-encoder phase error (deg)"));
        // "&" is no shortcut marker in a translated tab.
        QCOMPARE(w.flash_tab->flash_pages->tabText(1), QStringLiteral("Calibration && Motor"));
        QCOMPARE(
            w.log_tab->model_can_log->headers(),
            (QStringList{"Time", "Direction", "CAN ID", "DLC", "HEX Data", "Protocol decoding"}));
        QCOMPARE(w.motion_panel->lbl_sdo_result->text(),
                 QStringLiteral("Φ16 dual-row selected: the Φ16 dual-row firmware controls the CAN "
                                "calibration sequence."));

        QTest::mouseClick(w.connection_bar->btn_language, Qt::LeftButton);
        QVERIFY(!w.language->english());
        QVERIFY(!w.language->language_timer->isActive());
        QCOMPARE(w.motion_panel->lbl_sdo_result->text(),
                 QStringLiteral("已选择 Φ16 双排：使用 Φ16 双排固件的 CAN 标定流程。"));
        QCOMPARE(w.connection_bar->btn_language->text(), QStringLiteral("English"));
        QCOMPARE(w.connection_bar->btn_language->toolTip(), QStringLiteral("Switch to English"));
        const std::vector<Shown> back = shown(w);
        // Equal sizes come first because the loop below reads both lists with one index.
        QCOMPARE(back.size(), chinese.size());
        // Differences are gathered and reported together, so one run names every text that did not
        // come back.
        QStringList changed;
        for (size_t i = 0; i < back.size(); ++i)
            // Each switch shows the motor-model hint in the result line, in the new language.
            if (!(back[i] == chinese[i]) &&
                !(back[i].widget == w.motion_panel->lbl_sdo_result && back[i].key == "text"))
                changed << describe(chinese[i]) + QStringLiteral(" -> ") + back[i].text;
        QVERIFY2(changed.isEmpty(), qPrintable(changed.join('\n')));
    }

    // At the size the window takes on the two usual desktops (maximised on the smaller one), no
    // text is cut off in English, on any page.
    void english_leaves_chinese_only_where_the_interface_keeps_it_data() {
        QTest::addColumn<QRect>("screen");
        QTest::newRow("1366x768") << QRect(0, 0, 1366, 768 - 40);  // less a task bar
        QTest::newRow("1920x1080") << QRect(0, 0, 1920, 1080 - 40);
    }
    void english_leaves_chinese_only_where_the_interface_keeps_it() {
        QFETCH(QRect, screen);
        WindowFixture f;
        MainWindow& w = *f.window;
        // The geometry is computed from the given rectangle and not from the real screen, so both
        // desktop sizes are checked on whatever machine runs the test.
        const WindowGeometry geometry = compute_window_geometry(screen);
        // A maximised window is imitated by resizing to the given area, since really maximising it
        // would take the size of the screen at hand.
        w.resize(geometry.maximized ? screen.size() : geometry.size);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::mouseClick(w.connection_bar->btn_language, Qt::LeftButton);
        QStringList cut;
        // Pending events are handled first so that a page just brought to the front is laid out
        // before it is measured; otherwise its widgets could still have their old sizes.
        auto look = [&] {
            QCoreApplication::processEvents();
            collect_clipped(&w, cut);
        };
        for (int page = 0; page < w.right_tabs->count(); ++page) {
            w.right_tabs->setCurrentIndex(page);
            look();
        }
        // The inner pages are visible only while the flash page itself is in front, and clipped()
        // passes over everything invisible.
        w.right_tabs->setCurrentWidget(w.flash_tab);
        for (int page = 0; page < w.flash_tab->flash_pages->count(); ++page) {
            w.flash_tab->flash_pages->setCurrentIndex(page);
            look();
        }
        w.language->refresh_language_texts();  // the pass that follows within a second
        cut.removeDuplicates();
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join('\n')));

        const std::set<QString> kept = kept_in_chinese();
        QStringList leftovers;
        for (const Shown& s : shown(w)) {
            // Folder names in a path are the disk's, not the interface's.
            const QString text = QString(s.text).remove(w.event_log_path);
            // The text must match a kept one completely. A kept name inside a longer text does not
            // excuse the longer text.
            if (has_chinese(text) && !kept.count(text) &&
                s.widget != w.connection_bar->btn_language)  // "中文" offers the way back
                leftovers << describe(s);
        }
        // Line breaks are written out so that each leftover takes one line in the test's output.
        for (const QString& text : leftovers)
            qInfo().noquote() << "left in Chinese:" << QString(text).replace('\n', "\\n");
        QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join('\n')));
    }

    void texts_set_while_english_follow_within_a_pass() {
        WindowFixture f;
        MainWindow& w = *f.window;
        QLabel* version = w.motion_panel->lbl_firmware_version;
        QPushButton* clear = w.log_tab->btn_can_clear;
        // An item whose English still holds Chinese keeps its source through the passes.
        auto* partial = new QComboBox(w.centralWidget());
        // Only the node fragment applies, giving "Node 某某". Because that still holds Chinese, a
        // later pass could mistake it for a new source text; the check after switching back shows
        // that the original was kept.
        partial->addItem(QStringLiteral("节点 某某"));
        QTest::mouseClick(w.connection_bar->btn_language, Qt::LeftButton);
        QCOMPARE(partial->itemText(0), QStringLiteral("Node 某某"));
        QCOMPARE(clear->text(), QStringLiteral("Clear log"));

        QElapsedTimer since;
        since.start();
        version->setText(QStringLiteral("固件版本：正在读取……"));
        clear->setText(QStringLiteral("busy"));  // no Chinese: the remembered text comes back
        // One interval of 1000 ms plus half a second to spare.
        QTRY_COMPARE_WITH_TIMEOUT(version->text(), QStringLiteral("Firmware version: Reading..."),
                                  1500);
        // Compared without waiting, so the pass that translated the version label must have
        // handled this button too.
        QCOMPARE(clear->text(), QStringLiteral("Clear log"));
        // The timer started with the click just before, so the first tick is most of a second
        // away; a shorter time would mean that something other than the pass had translated the
        // label.
        QVERIFY(since.elapsed() >= 200);  // the next tick, not at once
        QTest::mouseClick(w.connection_bar->btn_language, Qt::LeftButton);
        QCOMPARE(partial->itemText(0), QStringLiteral("节点 某某"));
        QTest::mouseClick(w.connection_bar->btn_language, Qt::LeftButton);

        // A message box opened in Chinese is translated while it stays open.
        QMessageBox box(QMessageBox::Information, QStringLiteral("提示"),
                        QStringLiteral("清空日志"), QMessageBox::Ok, &w);
        // Shown without blocking, so the test's own waiting keeps the event loop and with it the
        // language timer running.
        box.show();
        QTRY_VERIFY_WITH_TIMEOUT(box.text() == QStringLiteral("Clear log"), 1500);
        QCOMPARE(box.windowTitle(), QStringLiteral("提示"));  // dialog titles stay
        box.close();

        // The motion-model hint and the calibration question follow the language.
        w.connection_bar->combo_motor_model->setCurrentIndex(
            w.connection_bar->combo_motor_model->findData(QStringLiteral("phi12_1204")));
        // Checked without waiting: the hint is written in the current language as soon as the
        // model is chosen.
        QVERIFY(w.motion_panel->lbl_sdo_result->text().startsWith("Φ12 (1204) selected:"));
        f.connect_and_settle();
        // Labels refreshed many times a second show English at once, not at the next pass.
        w.language->language_timer->stop();
        // With the timer stopped no pass can help, so English here has to come from the code that
        // refreshes the label.
        QTRY_VERIFY(w.log_tab->lbl_can_stats->text().startsWith(QStringLiteral("RX ")));
        QVERIFY2(!has_chinese(w.log_tab->lbl_can_stats->text()),
                 qPrintable(w.log_tab->lbl_can_stats->text()));
        QVERIFY(w.status_panel->lbl_motor_turns->text().endsWith(QStringLiteral(" turns")));
        w.language->language_timer->start();
        f.boxes->answer_yes = false;
        // The question is read from the fixture's record. Its title is expected in the language in
        // force at the click, so the same button asks in English now and in Chinese after the
        // switch back.
        QTest::mouseClick(w.motion_panel->btn_start_calibration, Qt::LeftButton);
        QCOMPARE(f.boxes->questions.last().title, QStringLiteral("Confirm calibration"));
        QTest::mouseClick(w.connection_bar->btn_language, Qt::LeftButton);
        QTest::mouseClick(w.motion_panel->btn_start_calibration, Qt::LeftButton);
        QCOMPARE(f.boxes->questions.last().title, QStringLiteral("确认开始校准"));
    }
};

QTEST_MAIN(TestLanguage)
#include "test_language.moc"
