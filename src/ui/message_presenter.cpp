#include "ui/message_presenter.h"

#include <QMessageBox>

void DialogPresenter::show(Kind kind, const QString& title, const QString& text) {
    switch (kind) {
        case Kind::Information:
            QMessageBox::information(parent_, title, text);
            break;
        case Kind::Warning:
            QMessageBox::warning(parent_, title, text);
            break;
        case Kind::Critical:
            QMessageBox::critical(parent_, title, text);
            break;
    }
}
