/*
 * Turns the free desktop area into a start size clamped to fixed bounds, and splits the splitter's
 * width into columns that add up to it.
 */
#include "app/window_geometry.h"

#include <algorithm>
#include <cmath>

WindowGeometry compute_window_geometry(std::optional<QRect> available) {
    if (!available) return {QSize(1280, 760), false};
    // An area 1366 pixels wide gives int(1284.04) = 1284.
    const int w = std::min(1400, std::max(960, int(0.94 * available->width())));
    const int h = std::min(900, std::max(640, int(0.92 * available->height())));
    return {QSize(w, h), available->width() < 1500 || available->height() < 900};
}

ColumnWidths initial_column_widths(int total) {
    ColumnWidths widths;
    widths.left = std::clamp(total, 0, LEFT_COLUMN_WIDTH);
    const int rest = total - widths.left;
    const int full = MIDDLE_COLUMN_WIDTH + RIGHT_COLUMN_WIDTH;
    if (rest >= full)
        widths.middle = MIDDLE_COLUMN_WIDTH + (rest - full) / 3;
    else
        widths.middle = int(std::lround(double(rest) * MIDDLE_COLUMN_WIDTH / full));
    // Taking the remainder absorbs the rounding: 1000 gives 240, 306, 454.
    widths.right = rest - widths.middle;
    return widths;
}
