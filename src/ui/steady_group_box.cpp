#include "ui/steady_group_box.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionGroupBox>

SteadyGroupBox::Look SteadyGroupBox::look_of(const QStyleOptionGroupBox& option) const {
    return {option.rect.size(),   devicePixelRatio(),
            int(option.state),    int(option.subControls),
            int(option.features), int(option.textAlignment),
            option.text,          option.palette.cacheKey(),
            font().key(),         style()};
}

void SteadyGroupBox::paintEvent(QPaintEvent* event) {
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    const Look look = look_of(option);
    if (picture_.isNull() || !(look == look_)) {
        // Measuring the title is as dear as drawing it: done here, once for each look.
        title_ =
            style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, this) |
            style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxCheckBox,
                                    this);
        picture_ = QPixmap(size() * look.pixel_ratio);
        picture_.setDevicePixelRatio(look.pixel_ratio);
        picture_.fill(Qt::transparent);
        QPainter on_picture(&picture_);
        style()->drawComplexControl(QStyle::CC_GroupBox, &option, &on_picture, this);
        look_ = look;
    }
    // Text drawn onto a transparent picture can come out other than on the window.
    if (event->region().intersects(title_)) {
        QGroupBox::paintEvent(event);
        return;
    }
    QPainter painter(this);
    for (const QRect& area : event->region())
        painter.drawPixmap(area, picture_,
                           QRectF(QPointF(area.topLeft()) * look.pixel_ratio,
                                  QSizeF(area.size()) * look.pixel_ratio));
}
