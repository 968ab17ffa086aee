/*
 * Builds the frame-monitor page and shares the table's width among its columns. Frames enter
 * model_can_log, pass through filter_can_log and reach the view, so the filter field changes what
 * is shown and not what is held. The first show measures the four fixed-format columns, and from
 * then on every resize recomputes the data column from those stored measurements. Once the
 * operator drags the data column, its width is left alone.
 */
#include "monitor/monitor_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "monitor/frame_cell_delegate.h"
#include "ui/label_holder.h"
#include "ui/widget_helpers.h"

MonitorPage::MonitorPage(const QString& journal_path, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    model_can_log = new FrameTableModel(this);
    filter_can_log = new FrameFilterModel(this);
    filter_can_log->setSourceModel(model_can_log);
    edit_can_filter = new QLineEdit;
    edit_can_filter->setPlaceholderText(QStringLiteral("筛选：节点号、功能名称或CAN ID"));
    edit_can_filter->setClearButtonEnabled(true);
    btn_can_pause = make_button(QStringLiteral("暂停显示"));
    auto* filter_row = new QHBoxLayout;
    filter_row->addWidget(edit_can_filter, 1);
    filter_row->addWidget(btn_can_pause);
    layout->addLayout(filter_row);
    table_can_log = new QTableView;
    table_can_log->setModel(filter_can_log);
    table_can_log->setItemDelegate(new FrameCellDelegate(table_can_log));
    table_can_log->setWordWrap(false);
    table_can_log->verticalHeader()->setVisible(false);
    // The row height is taken from the font at construction; fit_fixed_columns sets widths only,
    // so a later font change does not reach it.
    table_can_log->verticalHeader()->setDefaultSectionSize(table_can_log->fontMetrics().height() +
                                                           6);
    table_can_log->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_can_log->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Set before sectionResized is connected below, so this starting width is not taken for the
    // operator's choice.
    table_can_log->setColumnWidth(4, HEX_WIDTH);
    table_can_log->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Interactive);
    table_can_log->horizontalHeader()->setSectionResizeMode(5, QHeaderView::Stretch);
    connect(table_can_log->horizontalHeader(), &QHeaderView::sectionResized, this,
            [this](int column) {
                // The signal also fires for widths set by code and for the stretched meaning
                // column. Only a change of column 4 outside fit_data_column counts as the
                // operator's.
                if (column == 4 && !fitting_) data_column_set_by_user_ = true;
            });
    layout->addWidget(table_can_log, 1);
    lbl_can_stats = make_label(QString(), QStringLiteral("#555"));
    layout->addWidget(hold(lbl_can_stats));

    auto* grid = new QGridLayout;
    btn_can_record_start = make_button(QStringLiteral("开始记录"));
    btn_can_record_stop = make_button(QStringLiteral("停止记录"));
    btn_can_record_stop->setEnabled(false);
    btn_can_export = make_button(QStringLiteral("导出当前表格"));
    btn_can_clear = make_button(QStringLiteral("清空日志"));
    btn_open_log_dir = make_button(QStringLiteral("打开日志目录"));
    grid->addWidget(btn_can_record_start, 0, 0);
    grid->addWidget(btn_can_record_stop, 0, 1);
    grid->addWidget(btn_can_export, 0, 2);
    grid->addWidget(btn_can_clear, 1, 0);
    grid->addWidget(btn_open_log_dir, 1, 1, 1, 2);
    layout->addLayout(grid);
    lbl_can_log_status = make_label(QStringLiteral("未记录；程序事件日志：%1").arg(journal_path),
                                    QStringLiteral("#555"));
    lbl_can_log_status->setWordWrap(true);
    layout->addWidget(hold(lbl_can_log_status));
    // Clearing acts on the source model, so rows hidden by the filter go too.
    connect(btn_can_clear, &QPushButton::clicked, model_can_log, &FrameTableModel::clear);
    connect(edit_can_filter, &QLineEdit::textChanged, filter_can_log,
            &FrameFilterModel::set_filter_text);
}

// Fitting waits for the first show and runs once, so hiding and showing the page again does not
// measure anew.
void MonitorPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (columns_fitted_) return;
    columns_fitted_ = true;
    fit_fixed_columns();
}

void MonitorPage::fit_fixed_columns() {
    // Time, direction, ID and length have fixed formats: sized to them instead of Qt's 100 px
    // default, the meaning column stays in view beside the 310 px data column.
    const QString samples[] = {QStringLiteral("00:00:00.000"), QStringLiteral("RX"),
                               QStringLiteral("0x00000000"), QStringLiteral("64")};
    const QFontMetrics metrics(table_can_log->font());
    // Text margin on both sides plus 6 px of slack: a style margin of 2 gives 2 * (2 + 1) + 6 =
    // 12.
    const int padding = 2 * (table_can_log->style()->pixelMetric(QStyle::PM_FocusFrameHMargin,
                                                                 nullptr, table_can_log) +
                             1) +
                        6;
    QHeaderView* header = table_can_log->horizontalHeader();
    int fixed = 0;
    for (int column = 0; column < 4; ++column) {
        // The wider of heading and sample wins, so a long translated heading is not cut off.
        const int width = std::max(header->sectionSizeHint(column),
                                   metrics.horizontalAdvance(samples[column]) + padding);
        table_can_log->setColumnWidth(column, width);
        fixed += width;
    }
    // In a narrow pane the data column gives up width until a typical meaning text fits; the
    // operator can widen it again.
    const int meaning =
        metrics.horizontalAdvance(QStringLiteral("速度命令请求 (Node:1, Payload:13B, BRS:0)")) +
        2 * padding;
    // Kept for later resizes, which reuse them without measuring text again. A zero fixed width
    // means nothing has been measured yet.
    fixed_columns_width_ = fixed;
    meaning_room_ = meaning;
    fit_data_column();
}

// Does nothing before the first measurement, which covers resize events that arrive ahead of the
// first show.
void MonitorPage::fit_data_column() {
    if (data_column_set_by_user_ || fixed_columns_width_ == 0) return;
    // The table's width less its frame and a vertical scroll bar, which a full table shows.
    const int inner = table_can_log->width() - 2 * table_can_log->frameWidth() -
                      table_can_log->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const int room = inner - fixed_columns_width_ - meaning_room_;
    // setColumnWidth emits sectionResized before it returns; without this flag the first automatic
    // fit would pass for the operator's and stop all later ones.
    fitting_ = true;
    // With 900 px inside, 300 fixed and 350 for the meaning, room is 250 and is used as it is. A
    // room of 500 is cut to 310. A room of 50 is raised to 110, and the meaning column then gets
    // less than its typical text needs.
    table_can_log->setColumnWidth(4, std::clamp(room, HEX_MIN_WIDTH, HEX_WIDTH));
    fitting_ = false;
}

void MonitorPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fit_data_column();
}
