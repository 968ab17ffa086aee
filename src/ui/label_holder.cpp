#include "ui/label_holder.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QObject>
#include <algorithm>

LabelHolder::LabelHolder(QLabel* label, QWidget* parent) : QWidget(parent), label_(label) {
    label_->setParent(this);
    setSizePolicy(label_->sizePolicy());
    // A size set on the label itself bounds the holder in the layout.
    setMinimumSize(label_->minimumSize());
    setMaximumSize(label_->maximumSize());
    hints_ = measure();
    label_->installEventFilter(this);
}

LabelHolder::Hints LabelHolder::hints() const {
    // A wrapped label takes the width the layout gives it, and a new text can only change the
    // height it needs there. Its width hints follow the text too, but passing those on would
    // move the columns around it at every change; measuring them lays the text out several
    // times more, each time shaping it again. The layout reads them when something else makes
    // it lay out. Below the height set on the label, a different height is no change.
    if (label_->hasHeightForWidth())
        return {{},
                {},
                std::max(label_->heightForWidth(width()), minimumHeight()),
                label_->sizePolicy()};
    return {label_->sizeHint(), label_->minimumSizeHint(), -1, label_->sizePolicy()};
}

LabelHolder::Hints LabelHolder::measure() {
    measured_text_ = label_->text();
    return hints();
}

bool LabelHolder::keeps_measured_size() const {
    // A count whose digits change keeps the width of its text, and so its size and lines, when
    // all digits are equally wide, as in nearly every interface font. Measuring it again would
    // shape the whole text once more for nothing, at every refresh.
    const QString text = label_->text();
    if (text == measured_text_ || text.size() != measured_text_.size()) return false;
    const auto digit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text[i] != measured_text_[i] && !(digit(text[i]) && digit(measured_text_[i])))
            return false;
    const QFontMetricsF metrics(label_->font());
    const qreal zero = metrics.horizontalAdvance(u'0');
    for (char16_t d = u'1'; d <= u'9'; ++d)
        if (metrics.horizontalAdvance(QChar(d)) != zero) return false;
    return true;
}

void LabelHolder::pass_on_changed_hints() {
    if (keeps_measured_size()) {
        measured_text_ = label_->text();
        return;
    }
    const Hints now = measure();
    if (now == hints_) return;
    hints_ = now;
    setSizePolicy(now.policy);
    updateGeometry();
}

bool LabelHolder::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::LayoutRequest:
            // The label's text, font or style changed: the layout around is told only when
            // that changed what the label asks for.
            pass_on_changed_hints();
            return true;
        case QEvent::Show:
            pass_on_changed_hints();  // hidden, the holder is not told of changes
            break;
        case QEvent::Resize:
            label_->setGeometry(rect());
            hints_ = measure();  // a new width can change the height a wrapped label needs
            break;
        default:
            break;
    }
    return QWidget::event(event);
}

bool LabelHolder::eventFilter(QObject*, QEvent* event) {
    switch (event->type()) {
        case QEvent::FontChange:
        case QEvent::StyleChange:
        case QEvent::ContentsRectChange:
            measured_text_.clear();  // the next text is measured whatever it is
            break;
        default:
            break;
    }
    return false;
}

LabelHolder* hold(QLabel* label) {
    return new LabelHolder(label);
}

namespace {

class MouseSelection : public QObject {
  public:
    explicit MouseSelection(QLabel* label) : QObject(label), label_(label) {
        label->installEventFilter(this);
        follow_pointer();
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Enter:
                hovered_ = true;
                follow_pointer();
                break;
            case QEvent::Leave:
            case QEvent::FocusOut:
                if (event->type() == QEvent::Leave) hovered_ = false;
                // Looked at once the label has handled the event: losing the focus clears the
                // selection, and the label's context menu opens as the pointer leaves.
                QMetaObject::invokeMethod(this, &MouseSelection::follow_pointer,
                                          Qt::QueuedConnection);
                break;
            default:
                break;
        }
        return false;
    }

  private:
    void follow_pointer() {
        const bool selectable =
            hovered_ || label_->hasSelectedText() || QApplication::activePopupWidget() != nullptr;
        const Qt::TextInteractionFlags flags =
            selectable ? Qt::TextSelectableByMouse : Qt::NoTextInteraction;
        // Both forms draw the same pixels: the switch needs no repaint.
        if (label_->textInteractionFlags() != flags) label_->setTextInteractionFlags(flags);
    }

    QLabel* label_;
    bool hovered_ = false;
};

}  // namespace

void select_by_mouse(QLabel* label) {
    new MouseSelection(label);
}
