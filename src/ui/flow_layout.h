// A row layout that continues on a new line when the width runs out, so a row of buttons
// follows a narrow column instead of forcing the column to the row's full width.
#pragma once

#include <QLayout>
#include <QList>
#include <QWidget>
#include <algorithm>

// Places items left to right and starts a new line when the next one no longer fits. Measuring and
// placing share arrange(): heightForWidth() runs it without touching the items, setGeometry() runs
// it again to move them, so the height promised for a width matches the lines then drawn. The size
// hints do not wrap: they describe the two extremes, one single line and the widest item alone.
class FlowLayout : public QLayout {
  public:
    explicit FlowLayout(QWidget* parent = nullptr) : QLayout(parent) { setSpacing(6); }
    // Deletes the layout items, which the list owns. The call is qualified because virtual
    // dispatch no longer reaches subclasses here.
    ~FlowLayout() override {
        while (QLayoutItem* item = FlowLayout::takeAt(0)) delete item;
    }

    void addItem(QLayoutItem* item) override { items_.append(item); }
    int count() const override { return int(items_.size()); }
    // value() gives null past the end, which is how Qt's loops over a layout find its last item.
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override {
        return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }

    // Everything on one line.
    QSize sizeHint() const override {
        int width = 0, height = 0, n = 0;
        for (QLayoutItem* item : items_) {
            if (item->isEmpty()) continue;
            width += item->sizeHint().width();
            height = std::max(height, item->sizeHint().height());
            ++n;
        }
        // Without the max, a layout with no visible item would count minus one gap.
        return QSize(width + std::max(0, n - 1) * spacing(), height) + margin_size();
    }
    // The widest item alone on a line.
    QSize minimumSize() const override {
        QSize size;
        for (QLayoutItem* item : items_)
            if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
        return size + margin_size();
    }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }

  private:
    QSize margin_size() const {
        const QMargins m = contentsMargins();
        return QSize(m.left() + m.right(), m.top() + m.bottom());
    }

    // Lays the items out in `rect` (or only measures) and returns the height used. Items keep
    // their preferred width where it fits; horizontally expanding items share what a line
    // leaves over.
    int arrange(const QRect& rect, bool apply) const {
        const QRect area = rect.marginsRemoved(contentsMargins());
        const int gap = spacing();
        int y = area.y();
        QList<QLayoutItem*> line;
        QList<int> widths;
        auto finish_line = [&] {
            if (line.isEmpty()) return;
            int used = gap * int(line.size() - 1), expanding = 0;
            for (qsizetype i = 0; i < line.size(); ++i) {
                used += widths[i];
                expanding += bool(line[i]->expandingDirections() & Qt::Horizontal);
            }
            int spare = std::max(0, area.width() - used);
            // Dividing by the items still to be served hands out the rounding remainder too: 35
            // spare pixels over two items give 17, then 18.
            for (qsizetype i = 0; i < line.size() && expanding > 0; ++i)
                if (line[i]->expandingDirections() & Qt::Horizontal) {
                    const int share = spare / expanding--;
                    widths[i] += share;
                    spare -= share;
                }
            QList<int> heights;
            int line_height = 0;
            for (qsizetype i = 0; i < line.size(); ++i) {
                // Heights are asked for only after the spare width is shared out, since a wrapping
                // item's height depends on its final width.
                heights << (line[i]->hasHeightForWidth() ? line[i]->heightForWidth(widths[i])
                                                         : line[i]->sizeHint().height());
                line_height = std::max(line_height, heights.last());
            }
            int x = area.x();
            for (qsizetype i = 0; apply && i < line.size(); ++i) {
                line[i]->setGeometry(
                    QRect(x, y + (line_height - heights[i]) / 2, widths[i], heights[i]));
                x += widths[i] + gap;
            }
            y += line_height + gap;
            line.clear();
            widths.clear();
        };
        int x = area.x();
        for (QLayoutItem* item : items_) {
            if (item->isEmpty()) continue;
            // The preferred width is capped at the line, but never below the minimum: in 200
            // pixels, a hint of 300 becomes 200, while a minimum of 250 stays 250 and sticks out.
            const int width = std::max(item->minimumSize().width(),
                                       std::min(item->sizeHint().width(), area.width()));
            // With 200 pixels, gaps of 6 and items 80 wide, the third would start at 172 and end
            // at 252, so it wraps. An exact fit stays on the line.
            if (!line.isEmpty() && x + width > area.x() + area.width()) {
                finish_line();
                x = area.x();
            }
            line << item;
            widths << width;
            x += width + gap;
        }
        finish_line();
        const bool any = y > area.y();
        // Each finished line added a gap below itself, so the last one is taken off. The top
        // margin is already in y.
        return (any ? y - gap : y) - rect.y() + contentsMargins().bottom();
    }

    QList<QLayoutItem*> items_;
};
