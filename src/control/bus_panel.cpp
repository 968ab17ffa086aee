#include "control/bus_panel.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QSpinBox>
#include <QVBoxLayout>

#include "ui/widget_helpers.h"

BusPanel::BusPanel(QWidget* parent) : QGroupBox(QStringLiteral("总线电机"), parent) {
    auto* layout = new QVBoxLayout(this);
    btn_scan_motors = make_button(QStringLiteral("扫描总线"));
    list_motors = new QListWidget;
    // Entries have two lines (node and version, then the UID) and wrap in the narrow column.
    list_motors->setWordWrap(true);
    list_motors->setTextElideMode(Qt::ElideNone);
    list_motors->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    spin_new_node_id = new QSpinBox;
    spin_new_node_id->setRange(0, 254);
    spin_new_node_id->setValue(1);
    btn_assign_node = make_button(QStringLiteral("按UID修改CAN ID"));
    lbl_motor_scan = make_label(QStringLiteral("连接后点击扫描总线。"), QStringLiteral("#555555"));
    lbl_motor_scan->setWordWrap(true);

    auto* id_row = new QHBoxLayout;
    id_row->addWidget(new QLabel(QStringLiteral("新CAN ID:")));
    id_row->addWidget(spin_new_node_id, 1);
    layout->addWidget(btn_scan_motors);
    layout->addWidget(list_motors, 1);
    layout->addLayout(id_row);
    layout->addWidget(btn_assign_node);
    layout->addWidget(lbl_motor_scan);
}
