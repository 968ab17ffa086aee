#include "app/window_geometry.h"

#include <algorithm>

WindowGeometry compute_window_geometry(std::optional<QRect> available) {
    if (!available) return {QSize(1280, 760), false};
    const int w = std::min(1400, std::max(960, int(0.94 * available->width())));
    const int h = std::min(900, std::max(640, int(0.92 * available->height())));
    return {QSize(w, h), available->width() < 1500 || available->height() < 900};
}
