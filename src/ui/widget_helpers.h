// Small builders shared by the window's panels.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <functional>
#include <string_view>

#include "common/qt_text.h"

// A label with an optional colour (and bold weight) and tool tip.
QLabel* make_label(const QString& text, const QString& color = {}, bool bold = false,
                   const QString& tooltip = {});
// Gives an existing label make_label's colour, weight and tool tip; returns it.
QLabel* style_label(QLabel* label, const QString& color = {}, bool bold = false,
                    const QString& tooltip = {});
QPushButton* make_button(const QString& text, const QString& background = {},
                         const QString& tooltip = {});

// Sets a style sheet only when it differs: setting one re-polishes and repaints the widget even
// when it is the same, which for a status refreshed every 30 ms is most of the cost.
void set_style_sheet(QWidget* widget, const QString& sheet);

// The property holding the Chinese text a label was given, which the language switch
// translates from.
inline constexpr char SOURCE_TEXT_PROPERTY[] = "_zh_text";
// The translation of the interface's current language for texts the program sets; the window
// installs it (none: texts are shown as given).
using TextTranslation = std::function<QString(const QString& chinese)>;
void set_text_translation(TextTranslation translation);
// Shows a program text at once in the current language and remembers it as the source, so a
// label refreshed many times a second never waits for the language pass. Writes only a change.
void show_text(QLabel* label, const QString& chinese);
// The same for a button whose text follows its state.
void show_text(QAbstractButton* button, const QString& chinese);
