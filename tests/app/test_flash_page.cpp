// The flash parameter page and its batch operations through the real window on simulated
// drives: read all, the retries and the unanswered list, batch writes with their checks and
// abort, save with read-back, factory reset, the calibration report and parameter files.
#include <QComboBox>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

#include "can/frame_format.h"
#include "common/file_size_limit.h"
#include "control/bus_panel.h"
#include "control/device_summary.h"
#include "control/motion_panel.h"
#include "flash/flash_batch.h"
#include "flash/flash_page.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "upgrade/upgrade_page.h"
#include "window_fixture.h"

namespace {

// This is the text of a read-all in which every number answered. A run with unanswered numbers
// ends in a different, amber text, so comparing the status with this constant also proves that
// nothing was left out.
const QString READ_DONE = QStringLiteral("✅ 全部Flash参数读取完成；修改后可批量写入。");

// Asks the first simulated drive directly, past the window and the bus, so a test can tell what
// reached the drive from what the page believes. The result is filled in by reference, so
// with_drive has to run the callback before it returns; the optional stays empty if nothing is
// assigned.
std::optional<double> drive_param(SimNetwork& network, int number) {
    std::optional<double> value;
    network.with_drive(0, [&](SimDrive& d) { value = d.param(number); });
    return value;
}

// Hands a write frame for node 1 straight to the first drive. The window hears nothing of it, so
// its editors and device values keep the old number until the next read. Nothing is saved either.
void set_drive_param(SimNetwork& network, int number, double value) {
    network.with_drive(0, [&](SimDrive& d) {
        d.handle(CAN_FUNC_WRITE_PARAM, 1, param_write_payload(number, value), 0);
    });
}

SimDriveConfig drive_at(int node) {
    SimDriveConfig drive;
    drive.node = node;
    return drive;
}

// The data tables hold QLists while the batch keeps its edited numbers in a std::set. The
// conversion drops order and duplicates, so the comparison is about membership alone.
std::set<int> number_set(const QList<int>& numbers) {
    return std::set<int>(numbers.begin(), numbers.end());
}

// How a batch ends when the drive does not play along or the bus goes away.
enum BatchFailure {
    // The data rows carry these values as int, and batch_failure_paths compares them with the
    // enumerators to set up the drive, choose the operation and decide what must hold afterwards.
    WRITE_TIMEOUT,
    SAVE_UNANSWERED,
    WRONG_NUMBER,
    SAVE_REFUSED,
    RESET_REFUSED,
    DISCONNECT,
    NODE_CHANGE
};

// What takes the bus from a running read-all.
enum Handover { RATE_IN_PAUSE, RATE_IN_LAST_RETRY, UPGRADE_IN_PAUSE };

// The times (ms of the day, as logged) at which the window asked the drive for `number`.
struct ReadRequests {
    // Declared before rows, so the list exists before the row callback can append to it and is
    // destroyed after it.
    QList<qint64> logged;
    DisplayRows rows;
    // A request is recognised by its text: direction TX, the identifier for reading a parameter
    // from node 1, and the exact payload for this number. Both strings come from the formatting
    // functions of the frame code, so they must match the log's own format. The callback captures
    // this, so the object must stay where it was built.
    ReadRequests(MainWindow& w, int number)
        : rows(*w.can_worker,
               [this,
                id = QString::fromStdString(format_can_id(commander_id(CAN_FUNC_READ_PARAM, 1))),
                hex = QString::fromStdString(
                    format_hex(pack_commander(param_read_payload(number))))](const FrameRow& row) {
                   if (row.direction == "TX" && row.identifier == id && row.hex == hex)
                       logged << logged_ms(row);
               }) {}
    // Those the window has not taken yet included.
    const QList<qint64>& times() {
        // Rows reach the callback in batches. Without this call the newest requests could be
        // absent from the list and a count of retries would come out short.
        rows.deliver();
        return logged;
    }
};

// Adds shortcuts to the flash page and its batch on top of the common window fixture. The
// references can be bound in the member initialisers because the base class, which owns the
// window, is constructed first.
struct FlashFixture : WindowFixture {
    MainWindow& w = *window;
    FlashPage& page = *window->flash_tab;
    FlashBatch& batch = *window->flash_batch;

    explicit FlashFixture(SimDriveConfig drive = {}) : WindowFixture(true, drive) {}

    // at() does not add an entry for an unknown number, so a mistyped number fails here instead of
    // yielding a null editor.
    QLineEdit* edit(int number) { return page.flash_edits.at(number); }
    // Types `text` into an editor as the operator does.
    void type(int number, const QString& text) {
        // With the old text selected, the first key replaces it. The keys arrive one by one, so
        // the page sees each intermediate text: typing 0.5 passes through "0" and "0." before the
        // final value.
        edit(number)->selectAll();
        QTest::keyClicks(edit(number), text);
        // An empty string sends no keys at all, which would leave the old text selected but
        // intact. Backspace removes the selection and counts as an edit.
        if (text.isEmpty()) QTest::keyClick(edit(number), Qt::Key_Backspace);
    }
    // The same edit for a page that is not shown (showing it would start a read-all).
    void edit_hidden(int number, const QString& text) {
        // QLineEdit does not emit textEdited for setText, only for input by the user, so the batch
        // has to be told about the edit by hand.
        edit(number)->setText(text);
        batch.mark_edited(number);
    }
    QString status() const { return page.lbl_flash_status->text(); }
    // Connects, settles, and opens the page, which reads everything.
    void open_page() {
        // The order matters: entering the page while disconnected shows an explanation and starts
        // no read-all, and wait_read_done would then time out.
        connect_and_settle();
        w.right_tabs->setCurrentWidget(&page);
        wait_read_done();
    }
    // Until a read-all shows its completion text (the last answer is followed by a pause in
    // which nothing is pending any more, before that text).
    void wait_read_done() {
        // Accepts both endings, complete and with unanswered numbers; callers check which one they
        // got. A completion text left from an earlier run would end the wait at once, so a new
        // read-all must have replaced it before this is called. A time-out here leaves only this
        // helper, and the test continues after the call with the failure recorded.
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith("✅ 全部Flash参数读取完成") ||
                                     status().startsWith("⚠️ 参数读取完成"),
                                 10000);
    }
};

}  // namespace

// Each test builds its own window and simulated network, so edits, drive values and journal lines
// do not carry over from one test to the next. A slot whose name ends in _data supplies the rows
// for the test of the same name, which Qt Test runs once per row.
class TestFlashPage : public QObject {
    Q_OBJECT
  private slots:
    void page_layout() {
        FlashFixture f;
        QCOMPARE(f.page.flash_pages->count(), 4);
        QCOMPARE(f.page.flash_pages->tabText(0), QString("常用设置"));
        QCOMPARE(f.page.flash_pages->tabText(3), QString("预留诊断"));
        // The same 58 is expected later as the number of device values after a complete read-all,
        // so a new parameter on the page changes those tests too.
        QCOMPARE(f.page.flash_edits.size(), size_t(58));
        // A group that occurs twice on a page gets two headers.
        int limits_headers = 0;
        // The comparison adds 1 for a matching label and 0 for the others.
        for (QLabel* label : f.page.flash_pages->widget(0)->findChildren<QLabel*>())
            limits_headers += label->text() == "常用运行限制";
        QCOMPARE(limits_headers, 2);
        QVERIFY(f.edit(0x0473)->isReadOnly());
        QVERIFY(!f.edit(0x0103)->isReadOnly());
        QCOMPARE(f.edit(0x0103)->toolTip(),
                 QString("参数号 0x0103\n当前板上保存为2.0A；直接限制Iq和最大驱动能力，"
                         "调大会增加发热和堵转风险。"));
        QCOMPARE(f.edit(0x0103)->property("parameter_number").toInt(), 0x0103);
        // Only the colour is looked for, so the rest of the style sheet can change freely. Each of
        // the six checks takes one representative parameter of a category.
        QVERIFY(f.edit(0x0103)->styleSheet().contains("#e2bd81"));  // writable, risky
        QVERIFY(f.edit(0x0301)->styleSheet().contains("#9dcaaa"));  // calibrated, editable
        QVERIFY(f.edit(0x0104)->styleSheet().contains("#b9c6d3"));  // writable
        QVERIFY(f.edit(0x0320)->styleSheet().contains("#b7d9bf"));  // calibrated
        QVERIFY(f.edit(0x0304)->styleSheet().contains("#888"));     // model placeholder
        QVERIFY(f.edit(0x0473)->styleSheet().contains("#d1d5da"));  // live
        // Disconnected, entering the page only explains.
        f.w.right_tabs->setCurrentWidget(&f.page);
        QCOMPARE(f.status(), QString("请先连接CAN总线；连接后重新进入本页读取参数。"));
        QVERIFY(!f.batch.read_all_running());
    }

    void read_all_fills_every_editor() {
        FlashFixture f;
        f.open_page();
        QCOMPARE(f.status(), READ_DONE);
        // One value per editor: 58 entries mean that the drive answered each number and nothing
        // was dropped on the way.
        QCOMPARE(f.batch.flash_device_values.size(), size_t(58));
        for (const auto& [number, edit] : f.page.flash_edits)
            QVERIFY2(!edit->text().isEmpty(), qPrintable(QString::number(number, 16)));
        QCOMPARE(f.edit(0x0106)->text(), QString("36"));
        QCOMPARE(f.edit(0x0302)->text(), QString("0.00032"));
        // The resistance, the inductance and the pole pairs come from the values just read, and
        // quality mark 127 selects the wording for a calibration completed since power-up. The
        // rules behind this line are tested in calibration_summary_rules.
        QCOMPARE(f.page.lbl_flash_calibration_summary->text(),
                 QString("标定摘要：R=1.6 Ω，L=0.00032 H，配置极对数=5；"
                         "本次上电标定已完成（质量标志127）。"));
        QCOMPARE(f.journal_count("开始读取全部Flash参数；节点=1"), 1);
        QCOMPARE(f.journal_count("全部Flash参数读取完成"), 1);
    }

    void silent_and_unsupported_numbers_are_listed() {
        SimDriveConfig drive;
        // A silent number gets no reply at all and is asked again. The missing ones are
        // unsupported by the drive and are given up after a single request. Both kinds end up in
        // the same list.
        drive.silent_params = {0x0475};
        drive.missing_params = {0x0473, 0x0474};
        FlashFixture f(drive);
        f.connect_and_settle();
        // The recorders have to exist before the page is shown, because showing it starts the
        // read-all whose requests they count.
        ReadRequests silent(f.w, 0x0475), missing(f.w, 0x0473);
        f.w.right_tabs->setCurrentWidget(&f.page);
        f.w.can_worker->set_logging_enabled(true);  // frames reach the log while the page shows
        QTRY_VERIFY(f.status().startsWith("⏳ 参数0x0475未及时回复，正在重试（1/2）"));
        f.wait_read_done();
        QCOMPARE(
            f.status(),
            QString(
                "⚠️ 参数读取完成；以下项目当前固件未回复：0x0473、0x0474、"
                "0x0475。已读取的参数可正常使用。"));
        QCOMPARE(f.page.lbl_flash_status->styleSheet(), FlashBatch::STYLE_AMBER_BOLD);
        QCOMPARE(missing.times().size(), 1);  // no retries for an unsupported number
        const QList<qint64> times = silent.times();
        // One first request and two retries, matching the 1/2 in the status text above.
        QCOMPARE(times.size(), 3);
        for (int i = 1; i < 3; ++i)
            QVERIFY2(times[i] - times[i - 1] >= 699,  // whole milliseconds
                     qPrintable(QString::number(times[i] - times[i - 1])));
        QCOMPARE(f.journal_count("[WARNING] Flash参数读取完成；未回复=0x0473、0x0474、0x0475"), 1);
        // 58 parameters less the three without an answer. No placeholder is stored for them.
        QCOMPARE(f.batch.flash_device_values.size(), size_t(55));
    }

    void linked_gains_and_change_summary() {
        FlashFixture f;
        f.open_page();
        const QString damping_style = f.edit(0x0102)->styleSheet();
        // 0x0205 shows the same gain on another scale, a hundred times larger: 0.5 becomes 50. The
        // other pair runs in the opposite direction with a factor of one half: 0.04 typed into
        // 0x0203 gives 0.02 in 0x0102.
        f.type(0x0101, "0.5");
        QCOMPARE(f.edit(0x0205)->text(), QString("50"));
        f.type(0x0203, "0.04");
        QCOMPARE(f.edit(0x0102)->text(), QString("0.02"));
        QCOMPARE(f.edit(0x0102)->styleSheet(), damping_style);  // mirrored, not edited
        QVERIFY(f.edit(0x0203)->styleSheet().contains("#e6a700"));
        // Text that is not a number cannot be converted, so the linked editor keeps its last good
        // value of 50. The typed editor still counts as edited, and the faulty entry is reported
        // when a write is attempted.
        f.type(0x0101, "abc");
        QCOMPARE(f.edit(0x0205)->text(), QString("50"));
        QVERIFY(f.batch.flash_dirty_params.count(0x0101));
        // Only the number the operator typed into is queued. If the mirrored one were queued too,
        // a single change would be written twice.
        QVERIFY(!f.batch.flash_dirty_params.count(0x0205));
        f.type(0x0104, "");
        f.type(0x0105, "30");
        f.type(0x0106, "40");
        f.type(0x010A, "1");
        // Six numbers are edited: 0x0101, 0x0104, 0x0105, 0x0106, 0x010A and 0x0203. The line
        // spells out the first four in number order, not in the order of typing, and counts the
        // other two. An emptied editor is shown as 空 and invalid text as it was typed.
        QCOMPARE(f.page.lbl_flash_change_summary->text(),
                 QString("待写入 6 项：位置刚度（=位置环Kp÷100）：0.2 → abc；输出轴速度限幅：6 → "
                         "空；输出轴加速度限幅：20 → 30；减速比：36 → 40；其余2项"));
        QVERIFY(f.page.lbl_flash_change_summary->styleSheet().contains("#7a4b00"));
    }

    void calibration_summary_rules_data() {
        QTest::addColumn<QList<double>>("values");  // 0x0301, 0x0320, 0x0302, 0x0324; NaN: none
        QTest::addColumn<QString>("text");
        const double none = std::numeric_limits<double>::quiet_NaN();
        // Both 0x0301 and 0x0320 can supply the resistance. 0x0320 wins when it is present, which
        // is why the next row shows 1.5 and not 2.5; 0x0301 is used only in its absence. The pole
        // pairs appear as -- because none of the rows supplies them.
        QTest::newRow("fallback to 0x0301")
            << QList<double>{2.5, none, 0.001, 127}
            << "标定摘要：R=2.5 Ω，L=0.001 H，配置极对数=--；本次上电标定已完成（质量标志127）。";
        // The quality mark counts as complete from 126.5 upwards and is displayed as 127. The next
        // row, at 126.4, falls just below and shows the raw mark with an explanation instead.
        QTest::newRow("126.5 completed")
            << QList<double>{2.5, 1.5, 0.001, 126.5}
            << "标定摘要：R=1.5 Ω，L=0.001 H，配置极对数=--；本次上电标定已完成（质量标志127）。";
        QTest::newRow("126.4 not")
            << QList<double>{2.5, 1.5, 0.001, 126.4}
            << "标定摘要：R=1.5 Ω，L=0.001 H，配置极对数=--；本次上电质量标志=126.4；"
               "断电重启后变0属正常，不能单独判定历史标定失效。";
        // Without an inductance the whole line gives way to a note, even though the resistance and
        // the quality mark are there.
        QTest::newRow("no inductance")
            << QList<double>{2.5, 1.5, none, 127} << "标定摘要：尚未完整读取相电阻/相电感。";
    }
    void calibration_summary_rules() {
        QFETCH(QList<double>, values);
        QFETCH(QString, text);
        FlashFixture f;
        // The order must match the value columns described above the rows, since the two are
        // paired by index.
        const int numbers[] = {0x0301, 0x0320, 0x0302, 0x0324};
        // An unread parameter is an absent key, not a stored NaN, so the entry is left out
        // altogether.
        for (int i = 0; i < 4; ++i)
            if (!std::isnan(values[i])) f.batch.flash_device_values[numbers[i]] = values[i];
        // The summary is built from the stored device values alone, so this test needs neither a
        // connection nor a read-all.
        f.page.refresh_flash_calibration_summary();
        QCOMPARE(f.page.lbl_flash_calibration_summary->text(), text);
    }

    void refusals_before_anything_is_sent() {
        FlashFixture f;
        f.open_page();
        // Out of range in the last candidate stops the valid ones before it.
        f.type(0x0104, "3.5");
        f.type(0x010B, "2000000");
        f.batch.write_all_flash_params(false);
        QCOMPARE(f.boxes->boxes.size(), 1);
        QCOMPARE(f.boxes->boxes[0].title, QString("参数越界"));
        // The message gives the value and the allowed range, here 2000000 against a limit of
        // 1000000 either way.
        QCOMPARE(f.boxes->boxes[0].text,
                 QString("电机端编码器零点偏移（0x010B）=2000000.0，允许范围为[-1000000.0, "
                         "1000000.0]。"));
        // The candidate is still edited but no longer a number, so the complaint changes from out
        // of range to not filled in.
        f.type(0x010B, "x");
        f.batch.write_all_flash_params(false);
        QCOMPARE(f.boxes->boxes.last().title, QString("参数未填写"));
        QCOMPARE(f.boxes->boxes.last().text,
                 QString("电机端编码器零点偏移（0x010B）不是有效数字。\n"
                         "请先点击“读取全部”，再修改参数。"));
        // 0x0104 had a valid 3.5 waiting both times. The drive still holding 6 shows that the
        // whole batch is checked before the first frame goes out.
        QCOMPARE(drive_param(*f.network, 0x0104), std::optional<double>(6.0));
        QVERIFY(!f.batch.flash_write_active);
        // Risky values ask first; No leaves everything as it was.
        f.type(0x010B, "0");
        f.type(0x0106, "50");
        f.type(0x0103, "2.5");
        f.boxes->answer_yes = false;
        f.batch.write_all_flash_params(true);
        QCOMPARE(f.boxes->questions.size(), 1);
        QCOMPARE(f.boxes->questions[0].title, QString("确认高风险参数修改"));
        // Of the four pending edits only 0x0103 and 0x0106 appear, because only they are risky.
        // They are listed in number order although they were typed the other way round.
        QCOMPARE(f.boxes->questions[0].text,
                 QString("以下参数可能影响电流环、机械比例或发热：\n\n电流限幅：2 → 2.5\n"
                         "减速比：36 → 50\n\n确认写入并保存到Flash吗？"));
        QCOMPARE(f.status(), QString("已取消，未写入任何参数。"));
        QCOMPARE(drive_param(*f.network, 0x0106), std::optional<double>(36.0));
        // The Φ25 model is protected.
        f.w.connection_bar->combo_motor_model->setCurrentIndex(2);
        f.batch.write_all_flash_params(false);
        QCOMPARE(f.boxes->boxes.last().title, QString("已保护 Φ25 参数"));
    }

    void batch_writes_gear_ratio_first() {
        FlashFixture f;
        f.open_page();
        // The parameter number follows the length byte, low byte first.
        QStringList written;
        const QString write_id =
            QString::fromStdString(format_can_id(commander_id(CAN_FUNC_WRITE_PARAM, 1)));
        DisplayRows rows(*f.w.can_worker, [&](const FrameRow& row) {
            // The hex text has two digits and a space per byte, so five characters from position 3
            // are the second and third byte. For 0x0106 that is "06 01".
            if (row.direction == "TX" && row.identifier == write_id) written << row.hex.mid(3, 5);
        });
        f.w.can_worker->set_logging_enabled(true);  // frames reach the log while the page shows
        // The typing order is deliberately not the expected sending order, otherwise the test
        // could not tell sorting from plain queuing.
        f.type(0x0104, "5");
        f.type(0x0103, "2.5");
        f.type(0x0106, "50");
        f.batch.write_all_flash_params(false);
        QTRY_COMPARE(f.status(), QString("✅ 改动已写入设备内存；重新上电前请点击“保存到设备”。"));
        rows.deliver();  // the frames the window has not taken yet
        QCOMPARE(written.size(), 3);
        // The gear ratio 0x0106 goes out first although it was typed last and has the highest
        // number of the three.
        QCOMPARE(written, (QStringList{"06 01", "03 01", "04 01"}));
        QVERIFY(f.batch.flash_dirty_params.empty());
        QCOMPARE(f.batch.flash_device_values.at(0x0106), 50.0);
        // The journal counts three writes and records that no save follows, which is what the
        // false argument asked for.
        QCOMPARE(f.journal_count("开始批量写入Flash参数；数量=3；写后保存=False"), 1);
        QCOMPARE(f.journal_count("Flash参数已写入设备内存；数量=3"), 1);
        // Applied only: a power cycle brings the old value back.
        f.network->power_cycle();
        QCOMPARE(drive_param(*f.network, 0x0106), std::optional<double>(36.0));
    }

    void a_refused_write_aborts_the_batch() {
        SimDriveConfig drive;
        drive.refused_writes = {0x0104};
        FlashFixture f(drive);
        f.open_page();
        // The two numbers that get through are 0x010C and 0x010E. 0x0101 stays pending although it
        // is the lowest number, so the batch does not simply follow the numbers.
        for (const auto& [number, text] : std::initializer_list<std::pair<int, QString>>{
                 {0x010C, "1.5"}, {0x010E, "2.5"}, {0x0104, "5"}, {0x0105, "30"}, {0x0101, "0.3"}})
            f.type(number, text);
        f.batch.write_all_flash_params(false);
        QTRY_VERIFY(!f.batch.flash_write_active);
        QCOMPARE(f.status(), QString("❌ 批量操作中止：参数0x0104写入失败，结果码1"));
        QCOMPARE(f.page.lbl_flash_status->styleSheet(), FlashBatch::STYLE_RED_BOLD);
        QCOMPARE(f.journal_count("[ERROR] Flash批量操作中止：参数0x0104写入失败，结果码1"), 1);
        // An abort does not roll back. Writes acknowledged before the refusal stay in the drive,
        // and the page takes them over as device values.
        QCOMPARE(f.batch.flash_device_values.at(0x010C), 1.5);
        QCOMPARE(f.batch.flash_device_values.at(0x010E), 2.5);
        // The refused number and those not yet sent remain edited, so the operator can correct
        // 0x0104 and try again without typing the rest anew.
        QCOMPARE(f.batch.flash_dirty_params, (std::set<int>{0x0101, 0x0104, 0x0105}));
        QCOMPARE(drive_param(*f.network, 0x0105), std::optional<double>(20.0));
    }

    void save_writes_then_reads_back() {
        FlashFixture f;
        f.open_page();
        f.type(0x0105, "30");
        QTest::mouseClick(f.page.btn_save, Qt::LeftButton);
        // This text lasts only until the read-back starts. Catching it first also makes the next
        // line meaningful: the status was already READ_DONE before the click, so without this step
        // the old text would satisfy the wait.
        QTRY_COMPARE(f.status(), QString("✅ 参数已保存到设备，正在回读校验……"));
        QTRY_COMPARE_WITH_TIMEOUT(f.status(), READ_DONE, 10000);
        QCOMPARE(f.edit(0x0105)->text(), QString("30"));
        QCOMPARE(f.journal_count("开始批量写入Flash参数；数量=1；写后保存=True"), 1);
        QCOMPARE(f.journal_count("Flash参数保存成功；开始回读校验"), 1);
        f.network->power_cycle();
        // Unlike the batch without a save, the value survives the power cycle, so it was stored
        // and not merely applied.
        QCOMPARE(drive_param(*f.network, 0x0105), std::optional<double>(30.0));
        // Nothing edited: the button saves alone.
        QTest::mouseClick(f.page.btn_save, Qt::LeftButton);
        QCOMPARE(f.journal_count("请求保存Flash参数；节点=1"), 1);
        QTRY_COMPARE(f.status(), QString("✅ 参数已保存到设备，正在回读校验……"));
    }

    void factory_reset_restores_and_rereads() {
        FlashFixture f;
        // Done before the page opens, so that the first read shows 9. The default is 6, and the
        // return to it later proves that the drive was reset.
        set_drive_param(*f.network, 0x0104, 9.0);
        f.open_page();
        QCOMPARE(f.edit(0x0104)->text(), QString("9"));
        f.boxes->answer_yes = false;
        QTest::mouseClick(f.page.btn_factory_reset, Qt::LeftButton);
        QCOMPARE(f.boxes->questions.last().title, QString("恢复出厂设置"));
        QCOMPARE(drive_param(*f.network, 0x0104), std::optional<double>(9.0));
        f.boxes->answer_yes = true;
        // An edit left open across the reset. It must be discarded when the reset succeeds, or the
        // next batch would write it over the restored defaults.
        f.type(0x0105, "30");
        QTest::mouseClick(f.page.btn_factory_reset, Qt::LeftButton);
        QTRY_COMPARE(f.status(), QString("✅ 用户参数已恢复出厂设置，正在重新读取……"));
        QVERIFY(f.batch.flash_dirty_params.empty());
        QTRY_COMPARE_WITH_TIMEOUT(f.status(), READ_DONE, 10000);
        QCOMPARE(f.edit(0x0104)->text(), QString("6"));
        QCOMPARE(f.journal_count("[WARNING] 请求恢复出厂参数；节点=1"), 1);
        QCOMPARE(f.journal_count("恢复出厂参数成功；开始重新读取"), 1);
    }

    void a_scan_cancels_the_read_all() {
        FlashFixture f;
        f.connect_and_settle();
        // A first scan puts the drive into the control-node selector, so that the next one
        // leaves the control node as it is (a new control node would start a fresh read-all).
        QTest::mouseClick(f.w.bus_panel->btn_scan_motors, Qt::LeftButton);
        QTRY_VERIFY(f.w.bus_panel->lbl_motor_scan->text().contains("进入Flash参数页"));
        f.w.right_tabs->setCurrentWidget(&f.page);
        // At least three values show that the read-all is well under way when the scan interrupts
        // it.
        QTRY_VERIFY(f.batch.flash_device_values.size() >= 3);
        QTest::mouseClick(f.w.bus_panel->btn_scan_motors, Qt::LeftButton);
        QVERIFY(!f.batch.read_all_running());
        // Long enough for a leftover read timer to ask for the next number, which would bring the
        // cancelled run back to life.
        QTest::qWait(1500);
        QVERIFY(!f.batch.read_all_running());
        // The bound only has to be clearly below the full 58; how far the run got before the scan
        // depends on timing.
        QVERIFY(f.batch.flash_device_values.size() < 40);
        // Cancelling adds no status text of its own, so the progress line stays.
        QCOMPARE(f.status(), QString("⏳ 正在读取全部参数……"));
        QCOMPARE(f.journal_count("全部Flash参数读取完成"), 0);
    }

    // Each row ends a batch its own way; the status line, its style, the journal line and the
    // state afterwards tell the operator what reached the drive.
    void batch_failure_paths_data() {
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("journal");
        QTest::addColumn<QList<int>>("edited");  // still waiting to be written afterwards
        // The first write is never acknowledged, so both numbers stay edited: the one that timed
        // out and the one that was not sent.
        QTest::newRow("write time-out")
            << int(WRITE_TIMEOUT) << "❌ 批量操作中止：写入0x0104响应超时"
            << FlashBatch::STYLE_RED_BOLD << "[ERROR] Flash批量操作中止：写入0x0104响应超时"
            << QList<int>{0x0104, 0x0105};
        // Both writes were acknowledged before the save went out, so nothing is left to write. The
        // outcome of the save itself is unknown, which is why the row expects an amber warning and
        // not a red failure.
        QTest::newRow("save without an answer")
            << int(SAVE_UNANSWERED)
            << "⚠️ "
               "保存Flash未收到回复；写入可能已完成。请勿继续读取参数，保持停机后断电重连，"
               "以0x0080是否消失为准。"
            << FlashBatch::STYLE_AMBER_BOLD
            << "[WARNING] 保存Flash未收到回复；设备可能已经写入，需断电重连确认" << QList<int>{};
        QTest::newRow("answer for another number")
            << int(WRONG_NUMBER) << "❌ 批量操作中止：响应参数号异常：期望0x0104，收到0x0105"
            << FlashBatch::STYLE_RED_BOLD
            << "[ERROR] Flash批量操作中止：响应参数号异常：期望0x0104，收到0x0105"
            << QList<int>{0x0104, 0x0105};
        QTest::newRow("save refused")
            << int(SAVE_REFUSED) << "❌ Flash保存失败：请确认电机已停止。"
            << FlashBatch::STYLE_RED_BOLD << "[ERROR] Flash参数保存失败；结果码=1" << QList<int>{};
        // This row edits 0x0105 alone. A refused reset changes nothing in the drive, so the edit
        // is kept, whereas a successful reset drops it.
        QTest::newRow("factory reset refused")
            << int(RESET_REFUSED) << "❌ 恢复出厂设置失败，请确认电机已停机到待机状态。"
            << FlashBatch::STYLE_RED_BOLD << "[ERROR] 恢复出厂参数失败；结果码=1"
            << QList<int>{0x0105};
        // The progress line stays: a disconnect adds no status text of its own.
        QTest::newRow("disconnect during a batch")
            << int(DISCONNECT) << "⏳ [1/2] 写入输出轴速度限幅（0x0104）=5"
            << FlashBatch::STYLE_BLUE_BOLD << "[INFO] CAN已断开" << QList<int>{0x0104, 0x0105};
        QTest::newRow("control node changed on the page")
            << int(NODE_CHANGE) << READ_DONE << FlashBatch::STYLE_GREEN
            << "[INFO] 开始读取全部Flash参数；节点=2" << QList<int>{};
    }
    void batch_failure_paths() {
        QFETCH(int, failure);
        QFETCH(QString, status);
        QFETCH(QString, style);
        QFETCH(QString, journal);
        QFETCH(QList<int>, edited);
        SimDriveConfig drive;
        // The faults of the drive belong to its configuration and have to be set before the
        // fixture builds the network.
        if (failure == WRONG_NUMBER) drive.misnumbered_writes = {0x0104};
        if (failure == SAVE_REFUSED || failure == RESET_REFUSED) drive.refuse_save_and_reset = true;
        FlashFixture f(drive);
        QElapsedTimer clock;
        qint64 last_status_at = -1;
        // Records when the status last changed. The clock is not valid until start() is called, so
        // texts from connecting and from earlier reads are ignored.
        QObject::connect(&f.batch, &FlashBatch::status_changed, &f.batch, [&] {
            if (clock.isValid()) last_status_at = clock.elapsed();
        });

        if (failure == NODE_CHANGE) {
            f.network->add_drive(drive_at(2));
            // Gives the second drive, at index 1 and node 2, a value the first one does not have.
            // Reading 9 at the end then shows that the answers came from node 2, not from values
            // left over from node 1.
            f.network->with_drive(1, [](SimDrive& d) {
                d.handle(CAN_FUNC_WRITE_PARAM, 2, param_write_payload(0x0104, 9.0), 0);
            });
            f.connect_and_settle();
            // The scan puts the drives into the control-node selector; without it there would be
            // no entry for node 2 to find below.
            QTest::mouseClick(f.w.bus_panel->btn_scan_motors, Qt::LeftButton);
            QTRY_VERIFY(f.w.bus_panel->lbl_motor_scan->text().contains("进入Flash参数页"));
            f.w.right_tabs->setCurrentWidget(&f.page);
            QTRY_VERIFY(f.batch.flash_device_values.size() >= 3);
            QComboBox* selector = f.w.motion_panel->combo_control_node;
            clock.start();
            selector->setCurrentIndex(selector->findData(2));
            // Cancelled at once; the new read-all starts 50 ms later.
            QVERIFY(!f.batch.read_all_running());
            QTRY_VERIFY(f.batch.read_all_running());
            // A coarse Qt timer may fire up to 5 % early, so a delay of 50 ms can end after 47.5
            // ms.
            QVERIFY2(last_status_at >= 47, qPrintable(QString::number(last_status_at)));
            QCOMPARE(f.status(), QString("⏳ 正在读取全部参数……"));
            QTRY_COMPARE_WITH_TIMEOUT(f.status(), status, 10000);
            QCOMPARE(f.edit(0x0104)->text(), QString("9"));  // the second drive's value
            // Only the second run completes. The one for node 1 was cancelled, and a second line
            // here would mean that it had carried on.
            QCOMPARE(f.journal_count("全部Flash参数读取完成"), 1);
        } else {
            f.connect_and_settle();  // the motion defaults include the speed limit 0x0104
            // Drops each frame of the one function and leaves the rest of the traffic alone. It is
            // set after connecting, so the start-up exchange is not disturbed.
            if (failure == WRITE_TIMEOUT || failure == DISCONNECT)
                f.network->set_faults({.drop = 1.0, .function = CAN_FUNC_WRITE_PARAM});
            if (failure == SAVE_UNANSWERED)
                f.network->set_faults({.drop = 1.0, .function = CAN_FUNC_SAVE_PARAM});
            // The page stays hidden because showing it would start a read-all, whose status texts
            // and journal lines would mix with those of the batch.
            f.edit_hidden(0x0105, "30");
            if (failure != RESET_REFUSED) f.edit_hidden(0x0104, "5");
            clock.start();
            if (failure == SAVE_UNANSWERED || failure == SAVE_REFUSED)
                f.batch.write_and_save_flash_parameters();
            else if (failure == RESET_REFUSED)
                f.batch.restore_factory_parameters();
            else
                f.batch.write_all_flash_params(false);
            if (failure == WRITE_TIMEOUT) {
                QCOMPARE(f.batch.flash_command_timer->interval(), 1000);
                QTRY_COMPARE(f.status(), status);
                // The time-out text must not appear before the full second has passed since the
                // batch began.
                QVERIFY2(last_status_at >= 1000, qPrintable(QString::number(last_status_at)));
            } else if (failure == SAVE_UNANSWERED) {
                // The save is pending only after both writes have been acknowledged, so this also
                // waits for them. Almost all of the 8 seconds must remain, which shows that the
                // timer was started anew for the save.
                QTRY_VERIFY(f.batch.flash_save_pending);
                QCOMPARE(f.batch.flash_command_timer->interval(), 8000);
                QVERIFY(f.batch.flash_command_timer->remainingTime() > 7000);
                f.batch.flash_command_timer->start(1);  // the rest of the 8 s would only wait
            } else if (failure == DISCONNECT) {
                // Waits until the first write is on its way and unanswered, so the disconnect hits
                // a running batch and not an idle one.
                QTRY_COMPARE(f.status(), status);
                f.w.connection_bar->toggle_connection();
                QVERIFY(!f.w.connection_bar->is_connected);
            }
            QTRY_COMPARE(f.status(), status);
            // Nothing follows: no read-back, no late time-out text.
            QTest::qWait(2 * FlashBatch::REREAD_DELAY_MS);
            QCOMPARE(f.status(), status);
            QVERIFY(!f.batch.read_all_running());
            QCOMPARE(f.journal_count("开始读取全部Flash参数"), 0);
        }
        QCOMPARE(f.page.lbl_flash_status->styleSheet(), style);
        QCOMPARE(f.journal_count(journal), 1);
        // Whatever ended the batch, nothing may stay pending: a leftover flag, queue entry or
        // running timer could block the next operation or report an old one.
        QVERIFY(!f.batch.flash_write_active);
        QVERIFY(!f.batch.flash_save_pending);
        QVERIFY(!f.batch.flash_write_current);
        QVERIFY(f.batch.flash_write_queue.empty());
        QVERIFY(!f.batch.flash_command_timer->isActive());
        QVERIFY(!f.batch.flash_read_timer->isActive());
        QCOMPARE(f.batch.flash_dirty_params, number_set(edited));
        // Values the drive acknowledged are the device's; the others keep what was read.
        if (failure == SAVE_UNANSWERED || failure == SAVE_REFUSED)
            QCOMPARE(f.batch.flash_device_values.at(0x0104), 5.0);
        else if (failure != NODE_CHANGE)
            QCOMPARE(f.batch.flash_device_values.at(0x0104), 6.0);
    }

    // A reconnect at a new data rate leaves the read-all as it was; once the bus is back it
    // goes on, whether the pause after an answer or the wait after a silent number's last retry
    // fell into the gap. An upgrade ends it when it takes the bus, without a completion text:
    // what it read belongs to the firmware being replaced.
    void a_read_all_outlives_a_bus_handover_data() {
        QTest::addColumn<int>("handover");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("values");  // device values afterwards; -1: not all
        QTest::addColumn<int>("completions");
        // A complete run stores 58 values. The next row expects 57 because 0x0475 never answers.
        QTest::newRow("rate change in the pause") << int(RATE_IN_PAUSE) << READ_DONE << 58 << 1;
        QTest::newRow("rate change while the last retry waits")
            << int(RATE_IN_LAST_RETRY)
            << "⚠️ "
               "参数读取完成；以下项目当前固件未回复：0x0475。已读取的参数可正常使用。"
            << 57 << 1;
        QTest::newRow("upgrade in the pause")
            << int(UPGRADE_IN_PAUSE) << "⏳ 正在读取全部参数……" << -1 << 0;
    }
    void a_read_all_outlives_a_bus_handover() {
        QFETCH(int, handover);
        QFETCH(QString, status);
        QFETCH(int, values);
        QFETCH(int, completions);
        SimDriveConfig drive;
        if (handover == RATE_IN_LAST_RETRY) drive.silent_params = {0x0475};
        FlashFixture f(drive);
        // Too large for the application area: the upgrade fails at once and the window
        // reconnects and scans.
        const QString image = f.dir.filePath("big.bin");
        {
            // The inner scope closes the file, so all of its bytes are written before the upgrade
            // page opens it.
            QFile file(image);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(106500, '\xff'));
        }
        f.w.ota_tab->edit_ota_file->setText(image);
        f.connect_and_settle();
        // The signals can come again after the reconnect, but the bus must be taken only once.
        bool handed_over = false;
        auto hand_over = [&] {
            if (handed_over) return;
            handed_over = true;
            if (handover == UPGRADE_IN_PAUSE)
                f.w.ota_tab->start_ota();
            else
                f.w.connection_bar->reconnect_after_bitrate_change();
        };
        // Taken at an answer, the bus is gone for the pause that follows it; taken at the last
        // retry, it is gone when that retry runs out.
        QObject::connect(&f.batch, &FlashBatch::value_read, &f.batch, [&](int number) {
            if (handover != RATE_IN_LAST_RETRY && number == 0x0104) hand_over();
        });
        QObject::connect(&f.batch, &FlashBatch::status_changed, &f.batch, [&](const QString& text) {
            if (handover == RATE_IN_LAST_RETRY && text.contains("重试（2/2）")) hand_over();
        });
        // Started directly, with the page hidden, so that the reconnect does not coincide with
        // entering the page. The single start line in the journal, checked below, shows that the
        // run was continued and not begun again.
        f.batch.read_all_flash_params();
        QTRY_VERIFY_WITH_TIMEOUT(handed_over, 5000);
        QVERIFY(!f.w.connection_bar->is_connected);
        if (handover == UPGRADE_IN_PAUSE) {
            QVERIFY(!f.batch.read_all_running());
            // The scan line appears once the upgrade has failed and the window has taken the bus
            // back, so the checks that follow see the state after the whole handover.
            QTRY_COMPARE_WITH_TIMEOUT(f.journal_count("开始扫描CAN总线电机"), 1, 5000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(f.w.connection_bar->is_connected, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(f.status(), status, 10000);
        QVERIFY(!f.batch.read_all_running());
        // The text is part of both completion lines, the one for a full run and the warning with
        // unanswered numbers, so one count covers both.
        QCOMPARE(f.journal_count("Flash参数读取完成"), completions);
        QCOMPARE(f.journal_count("开始读取全部Flash参数"), 1);
        if (values >= 0)
            QCOMPARE(int(f.batch.flash_device_values.size()), values);
        else
            QVERIFY(!f.batch.flash_device_values.count(0x0333));  // the last one never asked
        // Nothing holds the batch back any more.
        f.edit_hidden(0x0105, "30");
        f.batch.write_all_flash_params(false);
        QTRY_COMPARE(f.status(), QString("✅ 改动已写入设备内存；重新上电前请点击“保存到设备”。"));
    }

    void a_failed_send_during_a_read_all_is_only_journalled() {
        FlashFixture f;
        f.connect_and_settle();
        f.w.right_tabs->setCurrentWidget(&f.page);
        QVERIFY(f.batch.read_all_running());
        // The line is compared with its own earlier text, so the test does not depend on what
        // connecting left there.
        const QString result = f.w.motion_panel->lbl_sdo_result->text();
        // Calls the window's error handler directly, so no real send has to fail. The same text is
        // used again after the read-all, and only the state of the batch differs between the two
        // calls.
        f.w.show_error("发送异常: 总线忙");
        QCOMPARE(f.w.motion_panel->lbl_sdo_result->text(), result);
        QVERIFY(f.boxes->boxes.isEmpty());
        QVERIFY(f.w.connection_bar->is_connected);
        QCOMPARE(f.journal_count("[ERROR] 发送异常: 总线忙"), 1);
        f.wait_read_done();
        // Without a read-all the same text goes to the result line.
        f.w.show_error("发送异常: 总线忙");
        QCOMPARE(f.w.motion_panel->lbl_sdo_result->text(),
                 QString("⚠️ 发送异常: 总线忙"));
    }

    void calibration_report() {
        FlashFixture f;
        // Connected but nothing read yet, so the report is refused and the missing diagnostic
        // numbers are listed.
        f.connect_and_settle();
        f.batch.export_calibration_report();
        QCOMPARE(f.boxes->boxes.last().text,
                 QString("缺少本次校准诊断值：0x0301, 0x0302, 0x0323, 0x0324, 0x0325, 0x032D, "
                         "0x032E, 0x032F, 0x0330, 0x0331, 0x0333。请确认设备运行 Build71，"
                         "并重新点击“读取全部”。"));
        f.w.right_tabs->setCurrentWidget(&f.page);
        f.wait_read_done();
        const QString path = f.dir.filePath("report.json");
        f.boxes->save_path = path;
        QTest::mouseClick(f.page.btn_export_report, Qt::LeftButton);
        // The dialog is offered a name made from the node number, but the file goes to the path
        // the test chose.
        QVERIFY2(f.boxes->offered_path.contains("单机校准报告/calibration_node1_"),
                 qPrintable(f.boxes->offered_path));
        QCOMPARE(f.boxes->boxes.last().title, QString("校准报告"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const QJsonObject report = QJsonDocument::fromJson(bytes).object();
        QCOMPARE(report.keys().size(), 10);
        // The keys in their order, two spaces deep.
        qsizetype at = 0;
        // The order has to be checked in the raw bytes because QJsonObject sorts its keys when
        // parsing. The line break and exactly two spaces in the search text keep a nested key from
        // matching. A key that is absent gives -1, which fails the comparison as well.
        for (const char* key :
             {"schema", "recorded_at", "device_uid", "can_node", "firmware_version",
              "motor_with_gearbox", "calibration_completed_this_boot", "temperature_at_export_c",
              "notes", "parameters"}) {
            const qsizetype next = bytes.indexOf(QByteArray("\n  \"") + key + "\": ");
            QVERIFY2(next > at, key);
            at = next;
        }
        QCOMPARE(report["schema"].toString(), QString("orva_phi16_single_motor_calibration_v1"));
        QCOMPARE(report["can_node"].toInt(), 1);
        QCOMPARE(report["device_uid"].toString(),
                 QString::fromStdString(*f.w.device_summary->summary_device_uid));
        QCOMPARE(report["firmware_version"].toString(), QString("v1.4.11 build 75"));
        QCOMPARE(report["calibration_completed_this_boot"].toBool(), true);
        QCOMPARE(report["notes"].toArray().size(), 6);
        // ISO date and time with an optional fraction of exactly six digits. The offset from UTC
        // is required, so a plain local time does not pass.
        QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?[+-]\d\d:\d\d$)")
                    .match(report["recorded_at"].toString())
                    .hasMatch());
        const QJsonObject parameters = report["parameters"].toObject();
        QCOMPARE(parameters.size(), 58);
        QCOMPARE(parameters["0x0324"].toDouble(), 127.0);
        // Whole numbers keep their .0, which a parsed document would no longer show, and the
        // entries of the inner object are indented by four spaces.
        QVERIFY(bytes.contains("\"0x0001\": 2.0,\n    \"0x0002\": 5.0,"));
        QCOMPARE(f.journal_count("导出只读单机校准报告；节点=1；文件=" + path), 1);
    }

    void parameter_file_round_trip() {
        FlashFixture f;
        f.open_page();
        const QString path = f.dir.filePath("params.json");
        f.boxes->save_path = path;
        QTest::mouseClick(f.page.btn_export_params, Qt::LeftButton);
        QVERIFY(QFileInfo::exists(path));
        // The drive changes; the file brings the old values back as edits only.
        set_drive_param(*f.network, 0x0104, 9.0);
        set_drive_param(*f.network, 0x0201, 0.5);
        f.batch.read_all_flash_params();
        f.wait_read_done();
        f.boxes->open_path = path;
        QTest::mouseClick(f.page.btn_import_params, Qt::LeftButton);
        // Of all the entries in the file only the two that differ from the device values become
        // edits.
        QCOMPARE(f.batch.flash_dirty_params, (std::set<int>{0x0104, 0x0201}));
        QCOMPARE(f.edit(0x0104)->text(), QString("6"));
        QCOMPARE(f.edit(0x0201)->text(), QString("0.448"));
        QCOMPARE(f.status(), QString("已导入2项改动；请检查后点击“应用改动”或“保存到设备”。"));
        QCOMPARE(drive_param(*f.network, 0x0104), std::optional<double>(9.0));
        // A file from other firmware asks first.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray text = file.readAll();
        file.close();
        // The exported file carries the version of the connected drive; replacing it makes the
        // same content look like an export from another one.
        text.replace("v1.4.11 build 75", "v1.3.0");
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        f.boxes->answer_yes = false;
        QTest::mouseClick(f.page.btn_import_params, Qt::LeftButton);
        QCOMPARE(f.boxes->questions.last().title, QString("固件版本不同"));
    }

    // A file with an entry the window cannot use is refused as a whole, the entry named; the
    // good change beside it does not reach the editors either.
    void parameter_file_with_a_bad_entry() {
        FlashFixture f;
        f.open_page();
        const QString path = f.dir.filePath("params.json");
        f.boxes->save_path = path;
        QTest::mouseClick(f.page.btn_export_params, Qt::LeftButton);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        QJsonArray entries = root["parameters"].toArray();
        for (qsizetype i = 0; i < entries.size(); ++i) {
            QJsonObject e = entries[i].toObject();
            // A good change, so that the test can tell a refusal of the whole file from skipping
            // the bad entry. The entry for 0x0103 then gets its number as the string "259", which
            // is the right number in decimal but of the wrong JSON type.
            if (e["number"].toInt() == 0x0104) e["value"] = 2.0;
            if (e["number"].toInt() == 0x0103) e["number"] = "259";
            // toObject returned a copy, so the changed entry has to be put back into the array,
            // and the array into the root below.
            entries[i] = e;
        }
        root["parameters"] = entries;
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(root).toJson());
        file.close();
        const QString before = f.edit(0x0104)->text();
        f.boxes->open_path = path;
        const qsizetype boxes = f.boxes->boxes.size();
        QTest::mouseClick(f.page.btn_import_params, Qt::LeftButton);
        QCOMPARE(f.boxes->boxes.size(), boxes + 1);
        QCOMPARE(f.boxes->boxes.last().title, QString("导入参数文件"));
        const QString text = f.boxes->boxes.last().text;
        // The index of the entry is left open, since it depends on the order of the export. Only
        // the beginning, the reason and the closing sentence are fixed.
        QVERIFY2(text.startsWith(path + " 中有无法使用的条目：\nparameters[") &&
                     text.contains(R"(]: "number" is not a whole number: "259")") &&
                     text.endsWith("\n文件未导入，编辑框未改变。"),
                 qPrintable(text));
        QVERIFY(f.batch.flash_dirty_params.empty());
        QCOMPARE(f.edit(0x0104)->text(), before);
    }

    // An export that cannot be written whole (here a file-size limit, as a full disk) keeps the
    // file it was to replace and says so.
    void failed_export_keeps_the_older_file() {
        FlashFixture f;
        f.open_page();
        const QString path = f.dir.filePath("params.json");
        // 2000 bytes lie below the limit used later, so the older file fits while the new export,
        // at about 9 KB, does not.
        const QByteArray older(2000, 'x');
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(older);
        }
        f.boxes->save_path = path;
        const qsizetype boxes = f.boxes->boxes.size();
        {
            // The limit is tied to this object and its scope, so it covers the export alone and
            // not the checks after it.
            const FileSizeLimit limit(4096);  // the export is about 9 KB
            QTest::mouseClick(f.page.btn_export_params, Qt::LeftButton);
        }
        QCOMPARE(f.boxes->boxes.size(), boxes + 1);
        QVERIFY2(f.boxes->boxes.last().text.startsWith("导出参数文件失败: "),
                 qPrintable(f.boxes->boxes.last().text));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Comparing the whole content rules out a file that was emptied or partly overwritten
        // before the write failed.
        QCOMPARE(file.readAll(), older);
        // The success line must be absent, so the journal does not claim an export that never
        // happened.
        QCOMPARE(f.journal_count("导出参数文件；"), 0);
    }
};

// Supplies main() with an application object, which widgets need before they can be created. The
// moc output is included below because the class with Q_OBJECT is defined in this source file and
// not in a header.
QTEST_MAIN(TestFlashPage)
#include "test_flash_page.moc"
