#include "ui/wheel_guard.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLineEdit>
#include <QWheelEvent>

namespace {

// Set on a guarded box whose focus came from a click, until focus comes to it another way.
constexpr char CLICKED_PROPERTY[] = "_wheel_focus_from_click";

bool is_box(const QObject* object) {
    return qobject_cast<const QComboBox*>(object) || qobject_cast<const QAbstractSpinBox*>(object);
}

// The guarded box an event of `object` belongs to: the box itself, or the box whose text field
// it is (a spin box's field holds the focus for it).
QWidget* box_of(QObject* object) {
    if (is_box(object)) return static_cast<QWidget*>(object);
    if (qobject_cast<QLineEdit*>(object) && is_box(object->parent()))
        return static_cast<QWidget*>(object->parent());
    return nullptr;
}

// Focus that only passes through a popup or another window and comes back keeps its origin.
bool passing(Qt::FocusReason reason) {
    return reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason;
}

}  // namespace

WheelGuard::WheelGuard(QObject* parent) : QObject(parent) {}

void WheelGuard::guard(QWidget* root) {
    QList<QWidget*> boxes = root->findChildren<QWidget*>();
    boxes.prepend(root);
    for (QWidget* widget : boxes) {
        if (!is_box(widget)) continue;
        // Focus by click or Tab only, never by the wheel itself.
        widget->setFocusPolicy(Qt::StrongFocus);
        widget->installEventFilter(this);
        for (QLineEdit* field : widget->findChildren<QLineEdit*>(Qt::FindDirectChildrenOnly))
            field->installEventFilter(this);
    }
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
            // Also a click on a box that had the focus already, as the window's first field.
            if (QWidget* box = box_of(watched)) box->setProperty(CLICKED_PROPERTY, true);
            break;
        case QEvent::FocusIn: {
            // Only the reason focus arrives with counts: Qt also takes it away and gives it back
            // around a combo box's list.
            QWidget* box = box_of(watched);
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (box && !passing(reason))
                box->setProperty(CLICKED_PROPERTY, reason == Qt::MouseFocusReason);
            break;
        }
        case QEvent::Wheel: {
            if (!is_box(watched)) break;
            auto* box = static_cast<QWidget*>(watched);
            if (box->hasFocus() && box->property(CLICKED_PROPERTY).toBool()) break;
            // Not taken here: Qt hands the wheel on to the parents, up to the scroll area.
            event->ignore();
            return true;
        }
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}
