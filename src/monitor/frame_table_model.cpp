/*
 * Holds the frame rows behind the table, oldest first and bounded by MAX_ROWS, and decides which
 * of them a filter text lets through. Rows enter through append_rows, which drops old ones from
 * the front, so a row's number changes over time and must not be kept. The view reads text and
 * colour through data, while the filter reads the FrameRow itself and therefore needs a
 * FrameTableModel as its source.
 */
#include "monitor/frame_table_model.h"

#include <QBrush>
#include <QColor>
#include <algorithm>

namespace {

const QColor TX_BACKGROUND(0xe8, 0xf4, 0xf8);
const QColor ERROR_BACKGROUND(0xfd, 0xea, 0xea);
const QColor PLAIN_BACKGROUND(0xff, 0xff, 0xff);

bool is_error_row(const FrameRow& row) {
    return row.meaning.contains(QStringLiteral("Error")) ||
           row.meaning.contains(QStringLiteral("故障")) ||
           row.meaning.contains(QStringLiteral("异常"));
}

}  // namespace

// The order of these titles must match the column numbers in cell_text.
FrameTableModel::FrameTableModel(QObject* parent)
    : QAbstractTableModel(parent), headers_{QStringLiteral("时间"),
                                            QStringLiteral("方向"),
                                            QStringLiteral("CAN ID"),
                                            QStringLiteral("DLC"),
                                            QStringLiteral("HEX 数据"),
                                            QStringLiteral("协议解析与含义")} {}

// A valid parent has no children: the table is flat, and Qt asks this of table models.
int FrameTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

int FrameTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMNS;
}

// Static and free of model state, so the CSV export can use it on copied rows and write the same
// text as the table shows.
QString FrameTableModel::cell_text(const FrameRow& row, int column) {
    switch (column) {
        case TIME_COLUMN:
            return row.time;
        case 1:
            return row.direction;
        case 2:
            return row.identifier;
        case 3:
            return QString::number(row.length);
        case 4:
            return row.hex;
        default:
            return row.meaning;
    }
}

QVariant FrameTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const FrameRow& row = rows_[size_t(index.row())];
    if (role == Qt::DisplayRole) return cell_text(row, index.column());
    // The direction is tested first, so a TX row keeps its TX colour even when its meaning
    // mentions an error.
    if (role == Qt::BackgroundRole)
        return QBrush(row.direction == QLatin1String("TX") ? TX_BACKGROUND
                      : is_error_row(row)                  ? ERROR_BACKGROUND
                                                           : PLAIN_BACKGROUND);
    return {};
}

QVariant FrameTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < headers_.size())
        return headers_[section];
    // Row headers and other roles fall through to Qt's defaults, which number the sections from 1.
    return QAbstractTableModel::headerData(section, orientation, role);
}

bool FrameTableModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                                    int role) {
    if (orientation != Qt::Horizontal || section < 0 || section >= headers_.size() ||
        (role != Qt::DisplayRole && role != Qt::EditRole))
        return false;
    headers_[section] = value.toString();
    emit headerDataChanged(orientation, section, section);
    return true;
}

void FrameTableModel::append_rows(const std::vector<FrameRow>& rows) {
    if (rows.empty()) return;
    // The newest MAX_ROWS of the old and new rows together remain, as if each new row had
    // pushed out the oldest one on its own.
    const size_t incoming = std::min(rows.size(), size_t(MAX_ROWS));
    const size_t total = rows_.size() + incoming;
    // If MAX_ROWS were 1000, 990 old and 30 new rows make 1020, so 20 old ones go. With 1500 new
    // rows, incoming is cut to 1000 and all 990 old ones go.
    const size_t drop = total > size_t(MAX_ROWS) ? total - size_t(MAX_ROWS) : 0;
    if (drop > 0) {
        const size_t from_old = std::min(drop, rows_.size());
        // Qt takes inclusive row numbers, hence the -1. Removing before inserting keeps the table
        // from exceeding MAX_ROWS in between.
        beginRemoveRows({}, 0, int(from_old) - 1);
        rows_.erase(rows_.begin(), rows_.begin() + std::ptrdiff_t(from_old));
        endRemoveRows();
    }
    const auto first = rows.end() - std::ptrdiff_t(incoming);
    // The insert position is read after the removal: in the first example the rows go in at 970 to
    // 999.
    beginInsertRows({}, int(rows_.size()), int(rows_.size() + incoming) - 1);
    rows_.insert(rows_.end(), first, rows.end());
    endInsertRows();
}

void FrameTableModel::clear() {
    beginResetModel();
    rows_.clear();
    endResetModel();
}

void FrameFilterModel::set_filter_text(const QString& text) {
    text_ = text.trimmed();
    bool number = false;
    const int node = text_.toInt(&number);
    // "12" selects node 12; "-3" and "0x12" leave node_ at -1 and are searched as plain text.
    node_ = number && node >= 0 ? node : -1;
    invalidateFilter();
}

bool FrameFilterModel::filterAcceptsRow(int source_row, const QModelIndex&) const {
    if (text_.isEmpty()) return true;
    const auto* model = static_cast<const FrameTableModel*>(sourceModel());
    const FrameRow& row = model->row(source_row);
    // A number is looked for only in the meaning, not in the identifier. The digit test keeps
    // filter 1 from accepting "Node:12".
    if (node_ >= 0) {
        const QString node = QStringLiteral("Node:%1").arg(node_);
        const qsizetype at = row.meaning.indexOf(node);
        const qsizetype end = at + node.size();
        return at >= 0 && (end == row.meaning.size() || !row.meaning[end].isDigit());
    }
    return row.identifier.contains(text_, Qt::CaseInsensitive) ||
           row.meaning.contains(text_, Qt::CaseInsensitive);
}
