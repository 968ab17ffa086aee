// How the window shows message boxes; tests put a recorder in place of the modal boxes.
#pragma once

#include <QString>

class QWidget;

class MessagePresenter {
  public:
    enum class Kind { Information, Warning, Critical };
    virtual ~MessagePresenter() = default;
    virtual void show(Kind kind, const QString& title, const QString& text) = 0;
    // A save dialog: the chosen path (empty when cancelled) and, in `selected_filter`, the
    // filter the operator picked. Without a dialog nothing is chosen.
    virtual QString ask_save_path(const QString& title, const QString& default_path,
                                  const QString& filters, QString* selected_filter);
    // An open dialog: the chosen path, empty when cancelled or without a dialog.
    virtual QString ask_open_path(const QString& title, const QString& folder,
                                  const QString& filters);
    // A question with Yes and No, No the default: true only for Yes. Without a box: No.
    virtual bool ask_yes_no(const QString& title, const QString& text);
};

// Modal QMessageBox boxes over `parent`.
class DialogPresenter : public MessagePresenter {
  public:
    explicit DialogPresenter(QWidget* parent) : parent_(parent) {}
    void show(Kind kind, const QString& title, const QString& text) override;
    QString ask_save_path(const QString& title, const QString& default_path, const QString& filters,
                          QString* selected_filter) override;
    QString ask_open_path(const QString& title, const QString& folder,
                          const QString& filters) override;
    bool ask_yes_no(const QString& title, const QString& text) override;

  private:
    QWidget* parent_;
};
