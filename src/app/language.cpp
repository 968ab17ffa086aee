/*
 * Turns the Chinese texts of the widgets into English and back while the program runs. A pass
 * walks a widget tree, finds for a shown text the Chinese source behind it, and sets what the
 * current language wants when that differs from what is shown. Sources live as dynamic properties
 * on the widgets or, for combo entries and tab titles, in maps keyed by the owning widget.
 * toggle_language flips the language first, since title, Qt translator, pass, timer and hooks read
 * it afterwards.
 */
#include "app/language.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QTranslator>
#include <QWidget>

const QString LanguageSwitch::DEFAULT_WINDOW_TITLE =
    QStringLiteral("ORVA电机 Veltrane 上位机（三模式+Build75 R39 20260924）");
const QString LanguageSwitch::QT_TRANSLATION_FILE = QStringLiteral("qtbase_zh_CN.qm");

namespace {

const char* const WINDOW_TITLE_KEY = "_zh_window_title";

// One key per property lets a widget remember the sources of its text and its tooltip side by
// side: "tooltip" is kept under "_zh_tooltip".
QByteArray property_key(const char* name) {
    return QByteArray("_zh_") + name;
}

const QHash<QString, QString>& whole_texts() {
    // Built at the first lookup and read-only from then on. insert replaces an entry with the same
    // key, so for a Chinese text in both tables the extra table's English wins.
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        for (auto list : {ui_en_table(), ui_en_extra_table()})
            for (const UiText& e : list)
                t.insert(QString::fromUtf8(e.chinese), QString::fromUtf8(e.english));
        return t;
    }();
    return table;
}

// Buttons, group boxes and tabs read "&" as a shortcut marker: an English "&" goes in doubled
// and reads back single.
QString with_mnemonic(QString text) {
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Undoes with_mnemonic before a text is compared or remembered: a button showing "A && B" is
// handled as "A & B", so its own translation is not seen as a change on the next pass.
QString plain(QString text) {
    return text.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// Depth first in the order Qt keeps the children.
void each_widget(QWidget* widget, const std::function<void(QWidget*)>& visit) {
    visit(widget);
    for (QObject* child : widget->children())
        if (child->isWidgetType()) each_widget(static_cast<QWidget*>(child), visit);
}

}  // namespace

// Compares UTF-16 units against the range, so full-width punctuation such as "：" (U+FF1A) does not
// count, and an empty text gives false.
bool has_chinese(const QString& text) {
    for (QChar c : text)
        if (c.unicode() >= 0x3400 && c.unicode() <= 0x9FFF) return true;
    return false;
}

// A whole-text hit ends the search and no fragment touches it. Otherwise a replacement works on
// the output of those before it, so a longer fragment must stand ahead of a shorter one it
// contains. The result can still hold Chinese where no fragment covers it.
QString english_text(const QString& text) {
    const auto& table = whole_texts();
    const auto it = table.constFind(text);
    if (it != table.constEnd()) return *it;
    QString out = text;
    for (auto list : {ui_en_replacements(), ui_en_extra_replacements()})
        for (const UiText& r : list)
            out.replace(QString::fromUtf8(r.chinese), QString::fromUtf8(r.english));
    return out;
}

LanguageSwitch::LanguageSwitch(QWidget& window, QPushButton& button, Hooks hooks, QObject* parent)
    : QObject(parent),
      language_timer(new QTimer(this)),
      window_(window),
      button_(button),
      qt_translator_(new QTranslator(this)),
      hooks_(std::move(hooks)) {
    // Set up here but not started: the interface begins in Chinese, and toggle_language starts the
    // timer on the change to English.
    language_timer->setInterval(REFRESH_MS);
    connect(language_timer, &QTimer::timeout, this, &LanguageSwitch::refresh_language_texts);
}

bool LanguageSwitch::load_qt_translation(const QString& folder) {
    // The result is kept because later switches consult it. After a failed load the translator is
    // just removed, which does nothing if it was not installed.
    qt_translation_loaded_ = qt_translator_->load(QT_TRANSLATION_FILE, folder);
    apply_qt_translation();
    return qt_translation_loaded_;
}

void LanguageSwitch::apply_qt_translation() {
    if (!QCoreApplication::instance()) return;
    // The translator removes itself from the application when it goes.
    if (qt_translation_loaded_ && !english())
        QCoreApplication::installTranslator(qt_translator_);
    else
        QCoreApplication::removeTranslator(qt_translator_);
}

QString LanguageSwitch::wanted(const QString& source) const {
    return english() ? english_text(source) : source;
}

// Example in English: a label shows "速度" with no source yet, so "速度" is stored and its English
// returned. On the next pass the label shows that English, the stored source is still Chinese, and
// the same English comes back, so the caller sets nothing. Back in Chinese, wanted returns the
// stored "速度".
QString LanguageSwitch::translated_property(QWidget* widget, const char* name,
                                            const QString& current) {
    const QByteArray key = property_key(name);
    QString source = widget->property(key.constData()).toString();
    // A Chinese text the program set since the last pass becomes the source. A translation that
    // still holds Chinese (a fragment without English) is this pass's own output, not a new text.
    if (has_chinese(current) && !(has_chinese(source) && current == english_text(source))) {
        if (source != current) widget->setProperty(key.constData(), current);
        source = current;
    } else if (!has_chinese(source)) {
        // Neither the shown text nor the remembered one is Chinese, so there is nothing to
        // translate: numbers, units and names stay as they are in both languages.
        return current;
    }
    return wanted(source);
}

void LanguageSwitch::translate_items(SourceMap& map, QWidget* owner, int count,
                                     const std::function<QString(int)>& text,
                                     const std::function<void(int, const QString&)>& set_text) {
    // try_emplace leaves an existing entry alone, and `added` is true just for a new one, so the
    // clean-up is connected once per owner and entry.
    auto [entry, added] = map.try_emplace(owner);
    // A widget made later at the same address must not inherit these sources.
    if (added) connect(owner, &QObject::destroyed, this, [&map, owner] { map.erase(owner); });
    std::map<int, QString>& sources = entry->second;
    for (int i = 0; i < count; ++i) {
        const QString current = text(i);
        auto it = sources.find(i);
        // As for properties: a translation still holding Chinese is no new source.
        if (has_chinese(current) && !(it != sources.end() && current == english_text(it->second)))
            it = sources.insert_or_assign(i, current).first;
        if (it == sources.end()) continue;
        const QString target = wanted(it->second);
        if (target != current) set_text(i, target);
    }
}

void LanguageSwitch::translate_widget_tree(QWidget* root) {
    each_widget(root, [this](QWidget* w) {
        // The button names the language it leads to, so while English is active it shows "中文",
        // which the pass would take for a new source. The return ends this widget's visit, not the
        // walk.
        if (w == &button_) return;
        auto apply = [&](const char* name, const QString& current, auto set) {
            const QString target = translated_property(w, name, current);
            if (target != current) set(target);
        };
        if (auto* label = qobject_cast<QLabel*>(w))
            apply("text", label->text(), [&](const QString& t) { label->setText(t); });
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            apply("text", plain(button->text()),
                  [&](const QString& t) { button->setText(with_mnemonic(t)); });
        else if (auto* group = qobject_cast<QGroupBox*>(w))
            apply("title", plain(group->title()),
                  [&](const QString& t) { group->setTitle(with_mnemonic(t)); });
        else if (auto* edit = qobject_cast<QLineEdit*>(w))
            apply("placeholder", edit->placeholderText(),
                  [&](const QString& t) { edit->setPlaceholderText(t); });
        // Outside the chain above because a widget of any class can have a tooltip; it has its own
        // key and so does not disturb the text's source.
        apply("tooltip", w->toolTip(), [&](const QString& t) { w->setToolTip(t); });

        if (auto* combo = qobject_cast<QComboBox*>(w)) {
            translate_items(
                combo_source_texts_, combo, combo->count(),
                [combo](int i) { return combo->itemText(i); },
                [combo](int i, const QString& t) { combo->setItemText(i, t); });
            // Sized once at first show, a combo would keep the width of the language it was
            // first shown in; it follows its entries instead.
            if (!combo_source_texts_[combo].empty() &&
                combo->sizeAdjustPolicy() == QComboBox::AdjustToContentsOnFirstShow)
                combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        } else if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
            translate_items(
                tab_source_texts_, tabs, tabs->count(),
                [tabs](int i) { return plain(tabs->tabText(i)); },
                [tabs](int i, const QString& t) { tabs->setTabText(i, with_mnemonic(t)); });
        } else if (auto* table = qobject_cast<QTableView*>(w)) {
            // The header sources live on the table, one property per column.
            QAbstractItemModel* model = table->model();
            if (!model) return;
            for (int column = 0; column < model->columnCount(); ++column) {
                const QString current =
                    model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
                // Column 2 is remembered on the table as "_zh_header_2". The sources go by column
                // number, not by heading.
                const QByteArray key = "header_" + QByteArray::number(column);
                const QString target = translated_property(table, key.constData(), current);
                if (target != current)
                    model->setHeaderData(column, Qt::Horizontal, target, Qt::DisplayRole);
            }
        }
    });
}

void LanguageSwitch::refresh_language_texts() {
    translate_widget_tree(&window_);
    // Windows of the main window's own (the capture window, its message boxes) were walked
    // with it; the other visible ones (dialogs without a parent) are walked here.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top == &window_ || !top->isVisible()) continue;
        QWidget* up = top->parentWidget();
        while (up && up != &window_) up = up->parentWidget();
        // `up` is null here when the parent chain ended without meeting the main window; otherwise
        // the first walk has covered this window already.
        if (!up) translate_widget_tree(top);
    }
}

void LanguageSwitch::toggle_language() {
    ui_language_ = english() ? QStringLiteral("zh") : QStringLiteral("en");

    const QString title = window_.windowTitle();
    // Just a Chinese title renews the memory. On the way back from English the shown title holds
    // none, so the remembered one is restored.
    if (has_chinese(title)) window_.setProperty(WINDOW_TITLE_KEY, title);
    QString source = window_.property(WINDOW_TITLE_KEY).toString();
    if (source.isEmpty()) source = DEFAULT_WINDOW_TITLE;
    window_.setWindowTitle(wanted(source));

    apply_qt_translation();
    button_.setText(english() ? QStringLiteral("中文") : QStringLiteral("English"));
    button_.setToolTip(english() ? QStringLiteral("切换到中文")
                                 : QStringLiteral("Switch to English"));

    refresh_language_texts();
    if (english())
        language_timer->start();
    else
        language_timer->stop();
    // The hooks run after the pass, so the texts they write in the new language are not
    // overwritten by it. Either hook may be empty.
    if (hooks_.language_changed) hooks_.language_changed();
    if (hooks_.set_plot_titles) hooks_.set_plot_titles(english());
}
