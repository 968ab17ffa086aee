/*
 * Builds the parameter editors from the catalogue and keeps them, their colours and three text
 * lines in step with the batch. Button clicks go straight to the batch, whose signals come back
 * here: a read value fills its editor, a change recolours every editor and rewrites the change
 * summary, and the end of a read-all refreshes both summaries. Typing takes the other direction,
 * through flash_parameter_edited to the batch's mark_edited. The page keeps no values of its own,
 * only the map from parameter number to editor, and takes device values and the edited set from
 * the batch each time it draws.
 */
#include "flash/flash_page.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cmath>

#include "common/hex_text.h"
#include "common/real_text.h"
#include "flash/flash_batch.h"
#include "ui/flow_layout.h"
#include "ui/steady_tab_widget.h"
#include "ui/widget_helpers.h"

namespace {

QString tag_style(std::string_view tag) {
    std::string_view style = FLASH_TAG_OTHER_STYLE;
    // The loop runs through the whole table, so with two rows for one tag the later would win; a
    // tag without a row keeps the fallback style.
    for (const FlashTagStyle& row : FLASH_TAG_STYLES)
        if (row.tag == tag) style = row.style;
    return QStringLiteral("QLabel { ") + qtext(style) +
           QStringLiteral(" border-radius:3px; padding:2px 4px; }");
}

// Stiffness and position-loop Kp are one quantity at scales 1 and 100; damping and
// velocity-loop Kp at scales 1 and 2.
struct LinkedGain {
    // Typing in the editor of `number` rewrites the editor of `partner`.
    int number, partner;
    // Multiplies the typed value to give the partner's: 0.25 typed for 0x0101 shows 25 at 0x0205.
    double factor;
};
// Each pair stands here twice, once per direction, with reciprocal factors. A change to one row
// needs the same change in its mirror, or the two editors would disagree depending on which one
// was typed in.
constexpr LinkedGain LINKED_GAINS[] = {
    {0x0101, 0x0205, 100.0}, {0x0205, 0x0101, 0.01}, {0x0102, 0x0203, 2.0}, {0x0203, 0x0102, 0.5}};

}  // namespace

// The batch must exist before the page and outlive its use: building the editors already reads the
// batch's edited set to colour them.
FlashPage::FlashPage(FlashBatch& batch, QWidget* parent) : QWidget(parent), batch_(batch) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);

    // The row wraps in a narrow window instead of widening it.
    auto* commands = new FlowLayout;
    btn_read_all = new QPushButton(QStringLiteral("读取全部"));
    btn_export_report = new QPushButton(QStringLiteral("导出本次校准报告"));
    btn_apply = new QPushButton(QStringLiteral("应用改动（临时）"));
    btn_save = new QPushButton(QStringLiteral("保存到设备（断电保留）"));
    btn_factory_reset = new QPushButton(QStringLiteral("恢复出厂设置"));
    btn_factory_reset->setStyleSheet(
        QStringLiteral("QPushButton { color: #8a2c00; background: #fff0e8; }"));
    btn_export_params = new QPushButton(QStringLiteral("导出参数文件…"));
    btn_import_params = new QPushButton(QStringLiteral("导入参数文件…"));
    for (QPushButton* button : {btn_read_all, btn_export_report, btn_apply, btn_save,
                                btn_factory_reset, btn_export_params, btn_import_params})
        commands->addWidget(button);
    layout->addLayout(commands);

    lbl_legend = new QLabel(
        QStringLiteral("🟦 用户可调\u3000🟩 标定实测\u3000⬜ 固定/只读\u3000🟧 "
                       "专家或未启用\u3000\u3000"
                       "标定和保存前必须停机到待机。"));
    lbl_legend->setWordWrap(true);
    lbl_legend->setStyleSheet(
        QStringLiteral("QLabel { background: #eef5ff; color: #334; border: 1px solid #c7d8ee; "
                       "border-radius: 3px; padding: 6px; }"));
    layout->addWidget(lbl_legend);

    flash_pages = new SteadyTabWidget;
    flash_pages->tabBar()->setElideMode(Qt::ElideNone);
    // Tabs follow the order of the titles, and the rows in a tab follow the catalogue. A parameter
    // whose page key matches no title gets no editor, which is one reason the lookups in
    // flash_edits check for a miss.
    for (const FlashPageTitle& page : FLASH_PAGE_TITLES) {
        std::vector<const FlashParamCfg*> cfgs;
        for (const FlashParamCfg& cfg : FLASH_PARAM_CATALOGUE)
            if (cfg.page == page.key) cfgs.push_back(&cfg);
        flash_pages->addTab(build_flash_parameter_page(cfgs), qtext(page.title));
    }
    // Only the tabs have a stretch factor, so spare height goes to the editors and not to the
    // summaries below.
    layout->addWidget(flash_pages, 1);

    lbl_flash_calibration_summary = new QLabel(QStringLiteral("标定摘要：尚未读取设备参数。"));
    lbl_flash_calibration_summary->setWordWrap(true);
    lbl_flash_calibration_summary->setStyleSheet(
        QStringLiteral("QLabel { color: #1f5c33; background: #eef8f0; border: 1px solid #c8e2ce; "
                       "padding: 5px; }"));
    // The same text that update_flash_change_summary gives for an empty edited set, so the label
    // reads the same before and after the first update.
    lbl_flash_change_summary = new QLabel(QStringLiteral("修改项：0（当前与设备读回值一致）"));
    lbl_flash_change_summary->setWordWrap(true);
    lbl_flash_change_summary->setStyleSheet(
        QStringLiteral("QLabel { color: #555; background: #f7f7f7; border: 1px solid #dddddd; "
                       "padding: 5px; }"));
    lbl_flash_status = new QLabel(QStringLiteral(
        "先读取全部；“应用改动”仅在当前上电期间有效，“保存到设备”会自动写入并持久化。"));
    lbl_flash_status->setWordWrap(true);
    lbl_flash_status->setStyleSheet(FlashBatch::STYLE_GREY);
    layout->addWidget(lbl_flash_calibration_summary);
    layout->addWidget(lbl_flash_change_summary);
    layout->addWidget(lbl_flash_status);

    connect(btn_read_all, &QPushButton::clicked, &batch_, &FlashBatch::read_all_flash_params);
    connect(btn_export_report, &QPushButton::clicked, &batch_,
            &FlashBatch::export_calibration_report);
    // The lambda fixes save_after to false. Connected directly, the button's checked flag would be
    // passed as that argument.
    connect(btn_apply, &QPushButton::clicked, &batch_,
            [this] { batch_.write_all_flash_params(false); });
    connect(btn_save, &QPushButton::clicked, &batch_, &FlashBatch::write_and_save_flash_parameters);
    connect(btn_factory_reset, &QPushButton::clicked, &batch_,
            &FlashBatch::restore_factory_parameters);
    connect(btn_export_params, &QPushButton::clicked, &batch_, &FlashBatch::export_param_file);
    connect(btn_import_params, &QPushButton::clicked, &batch_, &FlashBatch::import_param_file);

    connect(&batch_, &FlashBatch::status_changed, this, &FlashPage::set_status);
    // The signal carries no number, so every editor is restyled; one that has just left the edited
    // set gets its normal colour back this way.
    connect(&batch_, &FlashBatch::values_changed, this, [this] {
        for (const auto& [number, edit] : flash_edits) set_flash_editor_style(number);
        update_flash_change_summary();
    });
    // setText does not emit textEdited, so a value arriving from the device is not taken for the
    // operator's typing.
    connect(&batch_, &FlashBatch::value_read, this, [this](int number, double value) {
        if (auto it = flash_edits.find(number); it != flash_edits.end())
            it->second->setText(g7(value));
    });
    connect(&batch_, &FlashBatch::read_all_finished, this, [this] {
        refresh_flash_calibration_summary();
        update_flash_change_summary();
    });
}

// Lays out one tab as a four-column grid (name, editor, unit, tag) and enters each editor in
// flash_edits. The returned scroll area has no parent yet; adding it to the tab widget gives it
// one.
QWidget* FlashPage::build_flash_parameter_page(const std::vector<const FlashParamCfg*>& page_cfgs) {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(10, 6, 10, 8);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(5);
    // The editor column takes the spare width; the others stay near their minimum.
    grid->setColumnStretch(1, 1);
    // Columns keep these widths at least; a label itself never gets narrower than its text, in
    // either language.
    grid->setColumnMinimumWidth(0, 180);
    grid->setColumnMinimumWidth(2, 45);
    grid->setColumnMinimumWidth(3, 95);

    int row = 0;
    std::string_view previous_group;
    for (const FlashParamCfg* cfg : page_cfgs) {
        // A header is set whenever the group differs from the row before, so a group's parameters
        // must be adjacent in the catalogue or its header repeats. The row == 0 test gives the
        // first parameter a header even if its group is empty. A group of two and then a group of
        // one fill rows 0 to 4, with headers in rows 0 and 3.
        if (row == 0 || cfg->group != previous_group) {
            auto* header = new QLabel(qtext(cfg->group));
            header->setStyleSheet(QStringLiteral(
                "color: #2f5f9f; font-weight: bold; padding-top: 7px; padding-bottom: 2px;"));
            grid->addWidget(header, row++, 0, 1, 4);
            previous_group = cfg->group;
        }
        const int number = cfg->number;
        QString tooltip =
            QStringLiteral("参数号 0x") + QString::fromStdString(hex_word(uint32_t(number), 4));
        if (!cfg->note.empty()) tooltip += QLatin1Char('\n') + qtext(cfg->note);

        auto* name = new QLabel(qtext(cfg->name));
        auto* edit = new QLineEdit;
        edit->setMinimumWidth(145);
        edit->setProperty("parameter_number", number);
        auto* unit = new QLabel(qtext(cfg->unit));
        auto* tag = new QLabel(qtext(cfg->tag));
        tag->setAlignment(Qt::AlignCenter);
        tag->setStyleSheet(tag_style(cfg->tag));
        for (QWidget* widget : std::initializer_list<QWidget*>{name, edit, unit, tag})
            widget->setToolTip(tooltip);
        // textEdited fires for the user's changes and not for setText, which keeps device values
        // and linked updates from coming back as edits. A read-only parameter gets no connection
        // at all.
        if (cfg->writable)
            connect(edit, &QLineEdit::textEdited, this,
                    [this, number] { flash_parameter_edited(number); });
        else
            edit->setReadOnly(true);
        // Must come before set_flash_editor_style below, which finds the editor through this map
        // and returns without effect if it is absent.
        flash_edits[number] = edit;
        grid->addWidget(name, row, 0);
        grid->addWidget(edit, row, 1);
        grid->addWidget(unit, row, 2);
        grid->addWidget(tag, row, 3);
        ++row;
        set_flash_editor_style(number);
    }
    // The empty row after the last one absorbs spare height, so a short page keeps its rows
    // together at the top.
    grid->setRowStretch(row, 1);
    scroll->setWidget(content);
    return scroll;
}

// Picks the colours by the first condition that holds, so the order matters: an unwritten edit
// hides every other state, then come the writable kinds, then the read-only ones by tag. A
// writable calibration result that also carries the risk flag is shown as a calibration result.
void FlashPage::set_flash_editor_style(int number) {
    const auto it = flash_edits.find(number);
    const FlashParamCfg* cfg = find_flash_param(uint16_t(number));
    if (it == flash_edits.end() || !cfg) return;
    QString style;
    if (batch_.flash_dirty_params.count(number))
        style = "background:#fff3cd; color:#222; border:2px solid #e6a700;";
    else if (cfg->writable && cfg->tag == "标定结果/可手改")
        style = "background:#f0fbf2; color:#174d28; border:1px solid #9dcaaa;";
    else if (cfg->writable && cfg->risk)
        style = "background:#fffaf2; color:#222; border:1px solid #e2bd81;";
    else if (cfg->writable)
        style = "background:white; color:#222; border:1px solid #b9c6d3;";
    else if (cfg->tag == "标定结果")
        style = "background:#eaf7ed; color:#176b33; border:1px solid #b7d9bf;";
    else if (cfg->tag == "未启用" || cfg->tag == "模型占位" || cfg->tag == "预留诊断")
        style = "background:#f2f2f2; color:#888; border:1px solid #dddddd;";
    else
        style = "background:#eceff3; color:#555; border:1px solid #d1d5da;";
    // Setting a style sheet re-polishes and repaints even when it is the same; a read-all
    // restyles after every answer.
    const QString sheet =
        QStringLiteral("QLineEdit { ") + style + QStringLiteral(" padding:2px 4px; }");
    set_style_sheet(it->second, sheet);
}

void FlashPage::flash_parameter_edited(int number) {
    const auto edit = flash_edits.find(number);
    if (edit == flash_edits.end()) return;
    // Empty, half-typed ("1e") or non-finite text leaves the partner's editor as it was, but the
    // number is still reported as edited below.
    bool ok = false;
    const double value = edit->second->text().trimmed().toDouble(&ok);
    if (ok && std::isfinite(value))
        for (const LinkedGain& link : LINKED_GAINS)
            if (link.number == number)
                if (auto partner = flash_edits.find(link.partner); partner != flash_edits.end())
                    partner->second->setText(g7(value * link.factor));
    // Comes last, after the partner's editor has its new text, so whatever the batch reads from
    // the editors in response sees both values.
    batch_.mark_edited(number);
}

void FlashPage::update_flash_change_summary() {
    QStringList items;
    // The set is ordered, so items appear by ascending parameter number and not in the order of
    // typing.
    for (int number : batch_.flash_dirty_params) {
        const FlashParamCfg* cfg = find_flash_param(uint16_t(number));
        const auto edit = flash_edits.find(number);
        if (!cfg || edit == flash_edits.end()) continue;
        const auto old = batch_.flash_device_values.find(number);
        const QString typed = edit->second->text().trimmed();
        // The three-argument arg() fills all places in one pass, so a "%1" typed by the operator
        // stays plain text and is not replaced.
        items << QStringLiteral("%1：%2 → %3")
                     .arg(qtext(cfg->name),
                          old != batch_.flash_device_values.end() ? g7(old->second)
                                                                  : QStringLiteral("未读取"),
                          typed.isEmpty() ? QStringLiteral("空") : typed);
    }
    QString color = QStringLiteral("#555"), fill = QStringLiteral("#f7f7f7");
    QString text = QStringLiteral("修改项：0（当前与设备读回值一致）");
    if (!items.isEmpty()) {
        // Lists at most four edits and counts the rest: with six, four are spelled out and the
        // tail says 2 more.
        text = QStringLiteral("待写入 %1 项：").arg(items.size()) +
               items.mid(0, 4).join(QStringLiteral("；"));
        if (items.size() > 4) text += QStringLiteral("；其余%1项").arg(items.size() - 4);
        color = QStringLiteral("#7a4b00");
        fill = QStringLiteral("#fff8e6");
    }
    const QString sheet =
        QStringLiteral("QLabel { color:%1; background:%2; border:1px solid #dddddd; padding:5px; }")
            .arg(color, fill);
    if (lbl_flash_change_summary->text() != text) lbl_flash_change_summary->setText(text);
    if (lbl_flash_change_summary->styleSheet() != sheet)
        lbl_flash_change_summary->setStyleSheet(sheet);
}

void FlashPage::refresh_flash_calibration_summary() {
    const std::map<int, double>& values = batch_.flash_device_values;
    // Tells a value that was not read (nullopt) from one that was read as 0.
    auto value_of = [&](int number) -> std::optional<double> {
        const auto it = values.find(number);
        return it != values.end() ? std::optional<double>(it->second) : std::nullopt;
    };
    // 0x0320 is preferred and 0x0301 stands in only while the first has not been read; 0x0321 and
    // 0x0302 work alike. Presence decides, not size, so a 0 read from 0x0320 is shown.
    const std::optional<double> r = value_of(0x0320) ? value_of(0x0320) : value_of(0x0301);
    const std::optional<double> l = value_of(0x0321) ? value_of(0x0321) : value_of(0x0302);
    const std::optional<double> q = value_of(0x0324);
    const std::optional<double> p = value_of(0x0303);
    QString text, color;
    // Both values are required for the summary, while a missing 0x0324 or 0x0303 only shows as
    // "--".
    if (!r || !l) {
        text = QStringLiteral("标定摘要：尚未完整读取相电阻/相电感。");
        color = QStringLiteral("#6b6b6b");
    } else {
        QString state;
        // The threshold lies half a step below 127, so the comparison does not need an exact
        // floating-point match: 127 passes and 126 does not.
        if (q && *q >= FlashBatch::CALIBRATION_DONE) {
            state = QStringLiteral("本次上电标定已完成（质量标志127）");
            color = QStringLiteral("#176b33");
        } else {
            state =
                QStringLiteral("本次上电质量标志=%1；断电重启后变0属正常，不能单独判定历史标定失效")
                    .arg(q ? g7(*q) : QStringLiteral("--"));
            color = QStringLiteral("#315f8a");
        }
        text = QStringLiteral("标定摘要：R=%1 Ω，L=%2 H，配置极对数=%3；%4。")
                   .arg(g7(*r), g7(*l), p ? g7(*p) : QStringLiteral("--"), state);
    }
    lbl_flash_calibration_summary->setText(text);
    lbl_flash_calibration_summary->setStyleSheet(
        QStringLiteral(
            "QLabel { color:%1; background:#eef8f0; border:1px solid #c8e2ce; padding:5px; }")
            .arg(color));
}

// An empty argument leaves that half of the label alone, so text and colour can be changed
// separately.
void FlashPage::set_status(const QString& text, const QString& style) {
    if (!text.isEmpty()) lbl_flash_status->setText(text);
    if (!style.isEmpty()) lbl_flash_status->setStyleSheet(style);
}
