// The interface in Chinese or English. Every widget is built with its Chinese text; English is
// made at run time from the texts the widgets show, through a table of whole texts and, failing
// that, ordered fragment replacements. The Chinese text is remembered on the widget, so the
// switch back restores it exactly. While English is active a one-second pass translates every
// text the program has meanwhile set in Chinese.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <span>

class QPushButton;
class QTimer;
class QTranslator;
class QWidget;

struct UiText {
    const char* chinese;
    const char* english;
};

// The English table of whole texts (171 entries), exact match.
std::span<const UiText> ui_en_table();
// English for texts this program shows beyond that table, also exact match.
std::span<const UiText> ui_en_extra_table();
// The ordered fragment replacements (24 pairs).
std::span<const UiText> ui_en_replacements();
// Fragments of this program's number-formatted texts, applied after those.
std::span<const UiText> ui_en_extra_replacements();

// Not empty and holding a character from U+3400 to U+9FFF.
bool has_chinese(const QString& text);
// The table entry of the whole text, else the text with every replacement applied in order.
QString english_text(const QString& text);

class LanguageSwitch : public QObject {
    Q_OBJECT
  public:
    static constexpr int REFRESH_MS = 1000;
    // The title a window falls back to when it never showed a Chinese one.
    static const QString DEFAULT_WINDOW_TITLE;

    struct Hooks {
        // Rewrites texts the program builds in the current language (the motor-model hint).
        std::function<void()> language_changed;
        // The plot titles, which no pass touches.
        std::function<void(bool english)> set_plot_titles;
    };

    LanguageSwitch(QWidget& window, QPushButton& button, Hooks hooks, QObject* parent = nullptr);

    // Qt's own Chinese texts, in `folder`: installed while the interface is Chinese, removed
    // while it is English. False when the file cannot be loaded; the switch works without it.
    static const QString QT_TRANSLATION_FILE;
    bool load_qt_translation(const QString& folder);

    bool english() const { return ui_language_ == QLatin1String("en"); }
    const QString& ui_language() const { return ui_language_; }

    // What the widget's property `name` should show now; remembers a Chinese `current`.
    QString translated_property(QWidget* widget, const char* name, const QString& current);
    void translate_widget_tree(QWidget* root);
    // Every top-level window: the main window and any dialog or message box open now.
    void refresh_language_texts();
    void toggle_language();

    QTimer* language_timer;

  private:
    // The wanted text of a remembered or current Chinese source, in the current language.
    QString wanted(const QString& source) const;
    // Item source texts per widget, by index, kept for the widget's life.
    using SourceMap = std::map<const QObject*, std::map<int, QString>>;
    void translate_items(SourceMap& map, QWidget* owner, int count,
                         const std::function<QString(int)>& text,
                         const std::function<void(int, const QString&)>& set_text);

    // Installs or removes Qt's own translation to match the interface language.
    void apply_qt_translation();

    QWidget& window_;
    QPushButton& button_;
    QTranslator* qt_translator_;
    bool qt_translation_loaded_ = false;
    Hooks hooks_;
    QString ui_language_ = QStringLiteral("zh");
    SourceMap combo_source_texts_;
    SourceMap tab_source_texts_;
};
