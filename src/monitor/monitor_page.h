// The frame-monitor page of the right-hand tab area: the filter field, the frame table, the
// statistics line, the recording buttons and the status line.
#pragma once

#include <QWidget>

#include "monitor/frame_table_model.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

class MonitorPage : public QWidget {
    Q_OBJECT
  public:
    static constexpr int HEX_WIDTH = 310;      // the data column's width where there is room
    static constexpr int HEX_MIN_WIDTH = 110;  // what it keeps in a narrow pane

    explicit MonitorPage(const QString& journal_path, QWidget* parent = nullptr);

    FrameTableModel* model_can_log;    // every row the table holds
    FrameFilterModel* filter_can_log;  // the rows the filter lets through, as shown
    QLineEdit* edit_can_filter;
    QPushButton* btn_can_pause;  // holds the table still while frames go on arriving
    QTableView* table_can_log;
    QLabel* lbl_can_stats;
    QPushButton* btn_can_record_start;
    QPushButton* btn_can_record_stop;
    QPushButton* btn_can_export;
    QPushButton* btn_can_clear;
    QPushButton* btn_open_log_dir;
    QLabel* lbl_can_log_status;

    // Sizes the four fixed-format columns to the current font and header texts and leaves the
    // meaning column room for a typical text; done on first show, and again by whoever changes
    // the font or the header texts.
    void fit_fixed_columns();

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // Narrows the data column in a narrow pane until the operator sizes it.
    void fit_data_column();

    bool columns_fitted_ = false;
    bool fitting_ = false;
    bool data_column_set_by_user_ = false;
    int fixed_columns_width_ = 0;
    int meaning_room_ = 0;
};
