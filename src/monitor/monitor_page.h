// The frame-monitor page of the right-hand tab area: the frame table and its buttons.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QTableWidget;

class MonitorPage : public QWidget {
    Q_OBJECT
  public:
    explicit MonitorPage(const QString& journal_path, QWidget* parent = nullptr);

    QTableWidget* table_can_log;
    QPushButton* btn_can_record_start;
    QPushButton* btn_can_record_stop;
    QPushButton* btn_can_export;
    QPushButton* btn_can_clear;
    QPushButton* btn_open_log_dir;
    QLabel* lbl_can_log_status;

    // Sizes the four fixed-format columns to the current font and header texts; done on first
    // show, and again by whoever changes the font or the header texts.
    void fit_fixed_columns();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool columns_fitted_ = false;
};
