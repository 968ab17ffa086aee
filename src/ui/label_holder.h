// A label whose text changes on every refresh, kept from laying out the window around it.
// QLabel asks its parent's layout to lay out again at every change of text, and that layout
// asks its own parent, up to the window: a value shown 33 times a second made the panels
// around it measure all their wrapped texts and repaint 33 times a second. The holder takes
// the label's place in the layout and passes a change on only when the label's size hints
// change with its text; for a wrapped label, only when the height its text needs at its
// width changes. A count that changes only its digits is not even measured again.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

class LabelHolder : public QWidget {
    Q_OBJECT
  public:
    // Takes `label` as its child; add the holder to the layout in its place. The label must
    // not be hidden on its own (the holder keeps the label's space), and sizes set on it later
    // than this are not seen.
    explicit LabelHolder(QLabel* label, QWidget* parent = nullptr);

    QSize sizeHint() const override { return label_->sizeHint(); }
    QSize minimumSizeHint() const override { return label_->minimumSizeHint(); }
    bool hasHeightForWidth() const override { return label_->hasHeightForWidth(); }
    int heightForWidth(int width) const override { return label_->heightForWidth(width); }

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Hints {
        QSize size, minimum;
        int height_for_width;
        QSizePolicy policy;
        bool operator==(const Hints&) const = default;
    };
    Hints hints() const;
    // The hints, noting what they were measured for.
    Hints measure();
    // Whether the label's new text takes the size and lines of the text last measured.
    bool keeps_measured_size() const;
    void pass_on_changed_hints();

    QLabel* label_;
    Hints hints_;
    QString measured_text_;  // emptied when the label's font, style or margins change
};

// The holder of a label that changes with every refresh, for adding to a layout.
LabelHolder* hold(QLabel* label);

// Lets the operator select the label's text with the mouse. A selectable label lays each new
// text out as a document, several times over; with an emoji in the text each layout decodes the
// emoji's picture again, so a label refreshed many times a second costs milliseconds per text.
// The label is therefore selectable only while the pointer is over it or it holds a selection,
// and a plain label otherwise.
void select_by_mouse(QLabel* label);
