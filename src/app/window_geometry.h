// The window's start size, from the desktop area the system leaves free, and the start widths
// of the three columns of its splitter.
#pragma once

#include <QRect>
#include <QSize>
#include <optional>

struct WindowGeometry {
    QSize size;
    bool maximized = false;
};

WindowGeometry compute_window_geometry(std::optional<QRect> available);

// Start widths of the bus list, the live-control column and the tab area.
inline constexpr int LEFT_COLUMN_WIDTH = 240;
inline constexpr int MIDDLE_COLUMN_WIDTH = 500;
inline constexpr int RIGHT_COLUMN_WIDTH = 740;

struct ColumnWidths {
    int left = 0, middle = 0, right = 0;
};

// Splits `total` pixels (the splitter's width without its handles): the bus list keeps its
// width; below the full 240 + 500 + 740 the other two share the rest in their 500 : 740
// proportion, above it they share the surplus 1 : 2 like their stretch factors.
ColumnWidths initial_column_widths(int total);
