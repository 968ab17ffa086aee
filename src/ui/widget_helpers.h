// Small builders shared by the window's panels.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>

// A label with an optional colour (and bold weight) and tool tip.
QLabel* make_label(const QString& text, const QString& color = {}, bool bold = false,
                   const QString& tooltip = {});
// Gives an existing label make_label's colour, weight and tool tip; returns it.
QLabel* style_label(QLabel* label, const QString& color = {}, bool bold = false,
                    const QString& tooltip = {});
QPushButton* make_button(const QString& text, const QString& background = {},
                         const QString& tooltip = {});
