#include "ui/steady_tab_widget.h"

#include <QEvent>
#include <QTabBar>

bool SteadyTabWidget::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) {
        // The tab bar's place and the pages' place follow from these and from the widget's own
        // size, which a resize lays out by itself.
        const std::array<QSize, 3> hints{tabBar()->sizeHint(), minimumSizeHint(), sizeHint()};
        const bool shown = tabBar()->isVisibleTo(this);
        if (laid_out_ && hints == hints_ && shown == tab_bar_shown_) return true;
        hints_ = hints;
        tab_bar_shown_ = shown;
        laid_out_ = true;
    }
    return QTabWidget::event(event);
}
