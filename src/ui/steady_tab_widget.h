// A tab widget that lays itself out again only when a layout request can change its layout.
// QTabWidget answers every layout request from a page with a repaint of its whole area, and a
// page posts one whenever a label on it changes its text: a live count on one page would
// repaint the tab bar, every button and the table of the visible page on each refresh.
#pragma once

#include <QSize>
#include <QTabWidget>
#include <array>

class SteadyTabWidget : public QTabWidget {
    Q_OBJECT
  public:
    using QTabWidget::QTabWidget;

  protected:
    bool event(QEvent* event) override;

  private:
    // What the tab widget's own layout is made from, as of the last request let through.
    std::array<QSize, 3> hints_{};
    bool tab_bar_shown_ = false;
    bool laid_out_ = false;
};
