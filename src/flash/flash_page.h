// The "Flash 参数" tab: the command row, the legend, four sub-pages of editors built from the
// parameter catalogue, the calibration and change summaries and the status line. The values
// and the operations are the batch's; this page shows them and reports the operator's typing.
#pragma once

#include <QWidget>
#include <map>
#include <vector>

#include "params/flash_catalogue.h"

class FlashBatch;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

class FlashPage : public QWidget {
    Q_OBJECT
  public:
    explicit FlashPage(FlashBatch& batch, QWidget* parent = nullptr);

    void set_flash_editor_style(int number);
    void update_flash_change_summary();
    void refresh_flash_calibration_summary();
    // The operator changed the text of `number`'s editor.
    void flash_parameter_edited(int number);
    void set_status(const QString& text, const QString& style);

    QPushButton *btn_read_all, *btn_export_report, *btn_apply, *btn_save, *btn_factory_reset,
        *btn_export_params, *btn_import_params;
    QLabel* lbl_legend;
    QTabWidget* flash_pages;
    QLabel* lbl_flash_calibration_summary;
    QLabel* lbl_flash_change_summary;
    QLabel* lbl_flash_status;
    std::map<int, QLineEdit*> flash_edits;

  private:
    QWidget* build_flash_parameter_page(const std::vector<const FlashParamCfg*>& page_cfgs);

    FlashBatch& batch_;
};
