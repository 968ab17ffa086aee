// The monitor table's rows: a bounded list of frame rows shown through a table view, so a busy
// bus costs one small record per frame instead of six widget items.
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStringList>
#include <deque>
#include <vector>

#include "can/frame_row.h"

class FrameTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    static constexpr int MAX_ROWS = 501;
    static constexpr int COLUMNS = 6;
    static constexpr int TIME_COLUMN = 0;  // a different text on every row

    explicit FrameTableModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The column headings follow the interface language.
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                       int role = Qt::EditRole) override;

    // Appends in order; each row beyond MAX_ROWS removes the oldest one first.
    void append_rows(const std::vector<FrameRow>& rows);
    void clear();
    const FrameRow& row(int index) const { return rows_[size_t(index)]; }
    // The six column headings, as the table shows them now.
    QStringList headers() const { return headers_; }
    // The text of one cell, as the table shows it.
    static QString cell_text(const FrameRow& row, int column);

  private:
    std::deque<FrameRow> rows_;
    QStringList headers_;
};

// Narrows the table to the rows a filter text names: a number is a node ("3" shows the frames
// to and from node 3), any other text (a function name, "0x0002") is looked for in the
// identifier and the meaning, without regard to letter case. An empty filter shows every row.
class FrameFilterModel : public QSortFilterProxyModel {
    Q_OBJECT
  public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void set_filter_text(const QString& text);

  protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

  private:
    QString text_;
    int node_ = -1;
};
