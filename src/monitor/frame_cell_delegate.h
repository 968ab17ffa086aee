// How the frame table paints its cells. A full bus brings a screenful of new rows on every
// refresh, and the standard delegate lays each cell's text out three times; this one draws the
// same picture for a fraction of the cost.
#pragma once

#include <QCache>
#include <QFont>
#include <QGlyphRun>
#include <QHashFunctions>
#include <QImage>
#include <QList>
#include <QRawFont>
#include <QStyledItemDelegate>
#include <array>
#include <string_view>

class QPainter;
class QTableView;

// Draws one line of text left-aligned and centred in a cell, cut at the right with "…" when it
// is wider, exactly as Qt's item views do. Times, identifiers, lengths and hex data, made of a
// few characters, go out as one run of glyphs placed from a table of advances and kerning,
// without a layout; any other text (the meanings, which repeat) is laid out once and kept.
class CellText {
  public:
    void draw(QPainter& painter, const QFont& font, const QRect& rect, const QString& text);

  private:
    // The characters of the fixed-format columns.
    static constexpr std::u16string_view TABLE_CHARACTERS = u"0123456789ABCDEFabcdefxXRT:. ";
    static constexpr size_t N = TABLE_CHARACTERS.size();

    void use_font(const QFont& font);
    // False when `text` has a character outside the table or the font lacks one.
    bool draw_from_table(QPainter& painter, const QRect& rect, const QString& text) const;
    // Where a line `height` high centred in `rect` starts, in whole pixels as Qt's views
    // place it.
    static int top(const QRect& rect, int height) {
        return rect.y() + (rect.height() - height) / 2;
    }

    QFont font_;
    bool have_font_ = false;
    QRawFont raw_;
    bool table_ready_ = false;     // every table character and the ellipsis have glyphs
    std::array<int, 128> slot_{};  // a character's place in the table, or -1
    std::array<quint32, N> glyphs_{};
    std::array<qreal, N> advances_{};
    std::array<std::array<qreal, N>, N> kerning_{};  // added to the first of a pair
    quint32 ellipsis_glyph_ = 0;
    qreal ellipsis_advance_ = 0;
    qreal ascent_ = 0;
    int height_ = 0;
    struct Line {
        QList<QGlyphRun> runs;  // placed on a line whose top is at 0
        int height;
    };
    QCache<QString, Line> laid_out_{512};  // by width and text
};

// Whole cells, background and text, kept as pictures. On a busy bus most cells repeat what an
// earlier row showed (the direction, identifier, length and meaning of the same few frames),
// and copying a kept cell costs a fraction of drawing its glyphs one by one. Only a painter
// that copies pixels one to one (no scaling, whole-pixel offsets, full opacity) draws from
// here: with any other, a copy would not be what drawing gives.
class CellPictures {
  public:
    static bool usable(const QPainter& painter);
    // Fills `cell` with `background` and draws `text` in `text_rect` with `pen`, from a kept
    // picture when there is one. False, with nothing drawn, for a cell too large to keep.
    bool draw(QPainter& painter, CellText& text_drawer, const QFont& font, const QRect& cell,
              const QRect& text_rect, const QString& text, QRgb background, QRgb pen);

  private:
    struct Key {
        QString text;
        QSize cell;
        QPoint text_offset;
        QRgb background, pen;
        bool operator==(const Key&) const = default;
        friend size_t qHash(const Key& key, size_t seed = 0) {
            return qHashMulti(seed, key.text, key.cell.width(), key.cell.height(),
                              key.text_offset.x(), key.text_offset.y(), key.background, key.pen);
        }
    };
    static constexpr int KEPT_KIB = 4096;

    QFont font_;
    QCache<Key, QImage> kept_{KEPT_KIB};  // cost: KiB
};

// Also draws the view's grid, which it turns off in the view: Qt draws grid lines through its
// line rasterizer, one line per row and column, and on a screenful of new rows that cost as
// much as all the text. Filled as one-pixel rectangles, the same lines cost next to nothing.
// It also takes over clearing the view's area: the cells fill their own rectangles, and only
// what they leave bare is filled before the view paints them. The grid lines are drawn then too,
// a few long ones for the whole view.
class FrameCellDelegate : public QStyledItemDelegate {
  public:
    explicit FrameCellDelegate(QTableView* view);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

  protected:
    // Fills the part of the view's area that no cell covers and draws the grid, before the view
    // paints.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void paint_grid(QPainter& painter, const QRect& shown) const;
    QColor grid_color(const QStyleOption& option) const;

    QTableView* view_;
    const QObject* viewport_;  // the view's area, which this fills where no cell is
    mutable CellText text_;
    mutable CellPictures pictures_;
};
