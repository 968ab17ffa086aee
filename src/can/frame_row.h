// One frame as the frame monitor shows it, and the rows the worker hands to the window at once.
#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>
#include <vector>

struct FrameRow {
    QString time;        // time of day, "HH:MM:SS.mmm"
    QString direction;   // "RX" or "TX"
    QString identifier;  // "0x" and eight hex digits
    int length = 0;
    QString hex;
    QString meaning;
};

// The rows logged since the last batch, oldest first, and how many older ones were left out
// because the window had not taken them before the queue was full.
struct FrameRowBatch {
    std::vector<FrameRow> rows;
    quint64 dropped = 0;
};

Q_DECLARE_METATYPE(FrameRowBatch)
