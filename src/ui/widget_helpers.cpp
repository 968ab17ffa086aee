#include "ui/widget_helpers.h"

namespace {

TextTranslation& translation() {
    static TextTranslation installed;
    return installed;
}

template <typename Widget>
void show_translated(Widget* widget, const QString& chinese) {
    if (widget->property(SOURCE_TEXT_PROPERTY).toString() != chinese)
        widget->setProperty(SOURCE_TEXT_PROPERTY, chinese);
    const QString shown = translation() ? translation()(chinese) : chinese;
    if (widget->text() != shown) widget->setText(shown);
}

}  // namespace

void set_text_translation(TextTranslation t) {
    translation() = std::move(t);
}

void show_text(QLabel* label, const QString& chinese) {
    show_translated(label, chinese);
}

void show_text(QAbstractButton* button, const QString& chinese) {
    show_translated(button, chinese);
}

QLabel* make_label(const QString& text, const QString& color, bool bold, const QString& tooltip) {
    return style_label(new QLabel(text), color, bold, tooltip);
}

QLabel* style_label(QLabel* label, const QString& color, bool bold, const QString& tooltip) {
    QString style;
    if (!color.isEmpty()) style += QStringLiteral("color: %1;").arg(color);
    if (bold) style += QStringLiteral(" font-weight: bold;");
    if (!style.isEmpty()) label->setStyleSheet(style.trimmed());
    if (!tooltip.isEmpty()) label->setToolTip(tooltip);
    return label;
}

QPushButton* make_button(const QString& text, const QString& background, const QString& tooltip) {
    auto* button = new QPushButton(text);
    if (!background.isEmpty())
        button->setStyleSheet(QStringLiteral("background-color: %1;").arg(background));
    if (!tooltip.isEmpty()) button->setToolTip(tooltip);
    return button;
}

void set_style_sheet(QWidget* widget, const QString& sheet) {
    if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}
