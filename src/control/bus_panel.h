// The "总线电机" column: bus scan, the motor list and node-ID assignment.
#pragma once

#include <QGroupBox>

class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;

class BusPanel : public QGroupBox {
    Q_OBJECT
  public:
    explicit BusPanel(QWidget* parent = nullptr);

    QPushButton* btn_scan_motors;
    QListWidget* list_motors;
    QSpinBox* spin_new_node_id;
    QPushButton* btn_assign_node;
    QLabel* lbl_motor_scan;
};
