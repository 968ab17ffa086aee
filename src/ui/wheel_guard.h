// Combo and spin boxes that leave the mouse wheel alone until the operator has clicked them: a
// wheel turned to scroll a column must not change a run mode, a node or a rate on its way past.
#pragma once

#include <QObject>

class QWidget;

class WheelGuard : public QObject {
    Q_OBJECT
  public:
    explicit WheelGuard(QObject* parent = nullptr);

    // Guards every combo box and spin box in the tree of `root`, `root` included. An unguarded
    // box takes the wheel as Qt lets it: also without focus, and gaining focus by it.
    void guard(QWidget* root);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
