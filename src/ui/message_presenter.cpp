/*
 * Puts the window's messages and questions into modal Qt dialogs, each call returning once the
 * operator has closed its dialog. The base class answers the questions without any dialog, as if
 * the operator had declined.
 */
#include "ui/message_presenter.h"

#include <QFileDialog>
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

// Leaves the selected filter unwritten, so a caller must not rely on it when the path is empty.
QString MessagePresenter::ask_save_path(const QString&, const QString&, const QString&, QString*) {
    return {};
}

QString DialogPresenter::ask_save_path(const QString& title, const QString& default_path,
                                       const QString& filters, QString* selected_filter) {
    return QFileDialog::getSaveFileName(parent_, title, default_path, filters, selected_filter);
}

QString MessagePresenter::ask_open_path(const QString&, const QString&, const QString&) {
    return {};
}

bool MessagePresenter::ask_yes_no(const QString&, const QString&) {
    return false;
}

QString DialogPresenter::ask_open_path(const QString& title, const QString& folder,
                                       const QString& filters) {
    return QFileDialog::getOpenFileName(parent_, title, folder, filters);
}

bool DialogPresenter::ask_yes_no(const QString& title, const QString& text) {
    // No is the preselected button, so pressing Enter by reflex does not confirm.
    return QMessageBox::question(parent_, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}
