// A group box that repaints its frame from a picture kept since it last changed. A label inside
// that changes its text is painted over what lies behind it, and the group box then paints its
// whole frame again for that small area: the style measures and draws the title each time, as
// much work as the label itself. Areas away from the title come from the picture; the frame is
// drawn from pixmaps, so the copy is the same pixels. Anything under the title is drawn anew.
#pragma once

#include <QGroupBox>
#include <QPixmap>
#include <QRect>
#include <QString>

class QStyleOptionGroupBox;

class SteadyGroupBox : public QGroupBox {
    Q_OBJECT
  public:
    using QGroupBox::QGroupBox;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // What the picture shows: when any of it changes, the picture is drawn again.
    struct Look {
        QSize size;
        qreal pixel_ratio = 0;
        int state = 0, sub_controls = 0, features = 0, alignment = 0;
        QString title;
        qint64 palette = 0;
        QString font;
        const QStyle* style = nullptr;
        bool operator==(const Look&) const = default;
    };
    Look look_of(const QStyleOptionGroupBox& option) const;

    Look look_;
    QPixmap picture_;
    QRect title_;  // the title and its check box
};
