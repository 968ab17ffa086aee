#include "monitor/monitor_page.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/widget_helpers.h"

MonitorPage::MonitorPage(const QString& journal_path, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    table_can_log = new QTableWidget(0, 6);
    table_can_log->setHorizontalHeaderLabels(
        {QStringLiteral("时间"), QStringLiteral("方向"), QStringLiteral("CAN ID"),
         QStringLiteral("DLC"), QStringLiteral("HEX 数据"), QStringLiteral("协议解析与含义")});
    table_can_log->verticalHeader()->setVisible(false);
    table_can_log->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_can_log->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_can_log->setColumnWidth(4, 310);
    table_can_log->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Interactive);
    table_can_log->horizontalHeader()->setSectionResizeMode(5, QHeaderView::Stretch);
    layout->addWidget(table_can_log, 1);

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
    layout->addWidget(lbl_can_log_status);
    connect(btn_can_clear, &QPushButton::clicked, table_can_log,
            [this] { table_can_log->setRowCount(0); });
}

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
    const int padding = 2 * (table_can_log->style()->pixelMetric(QStyle::PM_FocusFrameHMargin,
                                                                 nullptr, table_can_log) +
                             1) +
                        6;
    QHeaderView* header = table_can_log->horizontalHeader();
    for (int column = 0; column < 4; ++column)
        table_can_log->setColumnWidth(
            column, std::max(header->sectionSizeHint(column),
                             metrics.horizontalAdvance(samples[column]) + padding));
}
