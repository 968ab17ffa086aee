#include "monitor/frame_cell_delegate.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHeaderView>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QTableView>
#include <QTextLayout>
#include <cmath>
#include <limits>

#include "monitor/frame_table_model.h"

namespace {

constexpr char16_t ELLIPSIS = 0x2026;

}  // namespace

void CellText::use_font(const QFont& font) {
    if (have_font_ && font == font_) return;
    font_ = font;
    have_font_ = true;
    laid_out_.clear();
    const QFontMetricsF metrics(font);
    ascent_ = metrics.ascent();
    // Qt's item views centre a line by its height rounded up to whole pixels.
    height_ = int(std::ceil(metrics.ascent() + metrics.descent()));
    raw_ = QRawFont::fromFont(font);
    slot_.fill(-1);
    table_ready_ = raw_.isValid() && raw_.supportsCharacter(QChar(ELLIPSIS));
    for (size_t i = 0; table_ready_ && i < N; ++i) {
        const QChar c(TABLE_CHARACTERS[i]);
        const QList<quint32> glyph = raw_.glyphIndexesForString(QString(c));
        table_ready_ = raw_.supportsCharacter(c) && glyph.size() == 1;
        if (!table_ready_) break;
        slot_[c.unicode()] = int(i);
        glyphs_[i] = glyph[0];
        advances_[i] = metrics.horizontalAdvance(c);
    }
    if (!table_ready_) return;
    // What the font's kerning takes from or adds to a pair, as Qt's layout applies it.
    for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < N; ++j)
            kerning_[i][j] = metrics.horizontalAdvance(QString(QChar(TABLE_CHARACTERS[i])) +
                                                       QChar(TABLE_CHARACTERS[j])) -
                             advances_[i] - advances_[j];
    ellipsis_glyph_ = raw_.glyphIndexesForString(QString(QChar(ELLIPSIS))).value(0);
    ellipsis_advance_ = metrics.horizontalAdvance(QChar(ELLIPSIS));
}

bool CellText::draw_from_table(QPainter& painter, const QRect& rect, const QString& text) const {
    if (!table_ready_ || text.size() > 256) return false;
    std::array<int, 256> places;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        places[size_t(i)] = c < slot_.size() ? slot_[c] : -1;
        if (places[size_t(i)] < 0) return false;
    }
    // Character i's advance, kerned against the one after it when there is one.
    auto advance = [&](qsizetype i, qsizetype end) {
        const size_t a = size_t(places[size_t(i)]);
        return advances_[a] + (i + 1 < end ? kerning_[a][size_t(places[size_t(i + 1)])] : 0.0);
    };
    qreal width = 0;
    for (qsizetype i = 0; i < n; ++i) width += advance(i, n);
    // As Qt elides: the characters that end short of the room beside the ellipsis, measured
    // in the whole text.
    qsizetype kept = n;
    const bool elided = width > rect.width() && n > 1;
    if (elided) {
        const qreal room = rect.width() - ellipsis_advance_;
        if (room < 0) return true;  // not even the ellipsis fits: nothing is drawn
        qreal reached = 0;
        kept = 0;
        while (kept < n - 1) {
            reached += advance(kept, n);
            if (reached >= room) break;
            ++kept;
        }
    }
    QList<quint32> glyphs;
    QList<QPointF> positions;
    glyphs.reserve(kept + 1);
    positions.reserve(kept + 1);
    qreal x = 0;
    for (qsizetype i = 0; i < kept; ++i) {
        glyphs.append(glyphs_[size_t(places[size_t(i)])]);
        positions.append(QPointF(x, 0));
        x += advance(i, kept);
    }
    if (elided) {
        glyphs.append(ellipsis_glyph_);
        positions.append(QPointF(x, 0));
    }
    QGlyphRun run;
    run.setRawFont(raw_);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    painter.drawGlyphRun(QPointF(rect.x(), top(rect, height_) + ascent_), run);
    return true;
}

void CellText::draw(QPainter& painter, const QFont& font, const QRect& rect, const QString& text) {
    if (text.isEmpty()) return;
    use_font(font);
    if (draw_from_table(painter, rect, text)) return;
    const QString key = QString::number(rect.width()) + QLatin1Char(' ') + text;
    Line* line = laid_out_.object(key);
    if (!line) {
        QTextLayout layout(QFontMetrics(font).elidedText(text, Qt::ElideRight, rect.width()), font);
        layout.beginLayout();
        QTextLine laid = layout.createLine();
        laid.setLineWidth(std::numeric_limits<int>::max() / 2);
        // Characters from a fallback font can make the line taller than the font's own.
        const int height = int(std::ceil(laid.height()));
        layout.endLayout();
        line = new Line{layout.glyphRuns(), height};
        laid_out_.insert(key, line);
    }
    for (const QGlyphRun& run : line->runs)
        painter.drawGlyphRun(QPointF(rect.x(), top(rect, line->height)), run);
}

bool CellPictures::usable(const QPainter& painter) {
    const QTransform transform = painter.deviceTransform();
    const QPaintDevice* device = painter.device();
    return transform.type() <= QTransform::TxTranslate && transform.dx() == int(transform.dx()) &&
           transform.dy() == int(transform.dy()) && device && device->devicePixelRatio() == 1.0 &&
           painter.opacity() == 1.0 &&
           painter.compositionMode() == QPainter::CompositionMode_SourceOver;
}

bool CellPictures::draw(QPainter& painter, CellText& text_drawer, const QFont& font,
                        const QRect& cell, const QRect& text_rect, const QString& text,
                        QRgb background, QRgb pen) {
    if (font != font_) {
        kept_.clear();
        font_ = font;
    }
    Key key{text, cell.size(), text_rect.topLeft() - cell.topLeft(), background, pen};
    const QImage* picture = kept_.object(key);
    if (!picture) {
        const qint64 kib = qint64(cell.width()) * cell.height() * 4 / 1024 + 1;
        if (cell.isEmpty() || kib > KEPT_KIB / 16) return false;  // a cell no table has
        // Opaque, as the cell is once filled: copied, not blended.
        auto* drawn = new QImage(cell.size(), QImage::Format_RGB32);
        drawn->fill(QColor::fromRgba(background));
        QPainter on_picture(drawn);
        on_picture.setPen(QColor::fromRgba(pen));
        text_drawer.draw(on_picture, font, QRect(key.text_offset, text_rect.size()), text);
        on_picture.end();
        picture = drawn;
        kept_.insert(std::move(key), drawn, int(kib));
    }
    painter.drawImage(cell.topLeft(), *picture);
    return true;
}

FrameCellDelegate::FrameCellDelegate(QTableView* view)
    : QStyledItemDelegate(view), view_(view), viewport_(view->viewport()) {
    view->setShowGrid(false);
    // Every cell paints its whole background; the view's area is filled only where no cell is.
    view->viewport()->setAutoFillBackground(false);
    view->viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    view->viewport()->installEventFilter(this);
}

bool FrameCellDelegate::eventFilter(QObject* watched, QEvent* event) {
    // The base class takes the events it filters for editors; the viewport is none. Only
    // compared here: while the view is destroyed its viewport still sends events.
    if (watched != viewport_) return QStyledItemDelegate::eventFilter(watched, event);
    if (event->type() == QEvent::Paint) {
        const QHeaderView& across = *view_->horizontalHeader();
        const QHeaderView& down = *view_->verticalHeader();
        const QRect cells(-across.offset(), -down.offset(), across.length(), down.length());
        const QRegion& region = static_cast<QPaintEvent*>(event)->region();
        const QRegion bare = region - cells;
        QWidget& viewport = *view_->viewport();
        QPainter painter(&viewport);
        if (!bare.isEmpty()) {
            const QBrush brush = viewport.palette().brush(viewport.backgroundRole());
            for (const QRect& area : bare) painter.fillRect(area, brush);
        }
        const QRect shown = cells & region.boundingRect();
        if (!shown.isEmpty()) paint_grid(painter, shown);
    }
    return false;
}

QColor FrameCellDelegate::grid_color(const QStyleOption& option) const {
    return QColor::fromRgba(
        QRgb(view_->style()->styleHint(QStyle::SH_Table_GridLineColor, &option, view_)));
}

void FrameCellDelegate::paint_grid(QPainter& painter, const QRect& shown) const {
    // The line under each row and the one right of each column, where the view draws its grid:
    // a few long lines for the view instead of two short ones for every cell. The cells are
    // painted over them and leave them free.
    QStyleOption option;
    option.initFrom(view_);
    const QColor grid = grid_color(option);
    const auto lines = [&](const QHeaderView& header, int from, int to, auto&& draw) {
        const int first = header.visualIndexAt(from);
        int last = header.visualIndexAt(to);
        if (first < 0) return;
        if (last < 0) last = header.count() - 1;
        // A hidden section has no size: its line falls on the one before it.
        for (int visual = first; visual <= last; ++visual) {
            const int logical = header.logicalIndex(visual);
            draw(header.sectionViewportPosition(logical) + header.sectionSize(logical) - 1);
        }
    };
    lines(*view_->verticalHeader(), shown.top(), shown.bottom(),
          [&](int y) { painter.fillRect(QRect(shown.left(), y, shown.width(), 1), grid); });
    lines(*view_->horizontalHeader(), shown.left(), shown.right(),
          [&](int x) { painter.fillRect(QRect(x, shown.top(), 1, shown.height()), grid); });
}

void FrameCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    // Without its grid the view gives a cell the pixel row under it and the pixel column right
    // of it, where the grid goes; the cell itself is what is left, as with the grid on.
    const QRect whole = option.rect;
    const QRect rect = whole.adjusted(0, 0, -1, -1);
    const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : option.state & QStyle::State_Active   ? QPalette::Active
                                                                               : QPalette::Inactive;
    const bool selected = option.state & QStyle::State_Selected;
    const QBrush base = option.palette.brush(group, QPalette::Base);
    QBrush background = selected ? option.palette.brush(group, QPalette::Highlight)
                                 : index.data(Qt::BackgroundRole).value<QBrush>();
    if (background.style() == Qt::NoBrush) background = base;
    const QColor pen =
        option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    // The room Qt's views leave at either side of a cell's text.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option.widget) + 1;
    const QRect text_rect = rect.adjusted(margin, 0, -margin, 0);
    const QString text = index.data(Qt::DisplayRole).toString();
    const bool kept = index.column() != FrameTableModel::TIME_COLUMN &&
                      background.style() == Qt::SolidPattern && CellPictures::usable(*painter) &&
                      pictures_.draw(*painter, text_, option.font, rect, text_rect, text,
                                     background.color().rgba(), pen.rgba());
    if (!kept) {
        painter->fillRect(rect, background);
        painter->setPen(pen);
        text_.draw(*painter, option.font, text_rect, text);
    }
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionViewItem cell = option;
        cell.rect = rect;
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(cell);
        focus.rect = style->subElementRect(QStyle::SE_ItemViewItemFocusRect, &cell, option.widget);
        focus.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
        focus.backgroundColor =
            option.palette.color(group, selected ? QPalette::Highlight : QPalette::Window);
        style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, option.widget);
    }
    // A selected or alternate row's panel, which the view paints under the cell, covers the grid
    // lines drawn before; they are drawn again.
    if (selected || option.features.testFlag(QStyleOptionViewItem::Alternate)) {
        const QColor grid = grid_color(option);
        painter->fillRect(QRect(whole.left(), whole.bottom(), whole.width(), 1), grid);
        painter->fillRect(QRect(whole.right(), whole.top(), 1, whole.height() - 1), grid);
    }
}
