// How the window shows message boxes; tests put a recorder in place of the modal boxes.
#pragma once

#include <QString>

class QWidget;

class MessagePresenter {
  public:
    enum class Kind { Information, Warning, Critical };
    virtual ~MessagePresenter() = default;
    virtual void show(Kind kind, const QString& title, const QString& text) = 0;
};

// Modal QMessageBox boxes over `parent`.
class DialogPresenter : public MessagePresenter {
  public:
    explicit DialogPresenter(QWidget* parent) : parent_(parent) {}
    void show(Kind kind, const QString& title, const QString& text) override;

  private:
    QWidget* parent_;
};
