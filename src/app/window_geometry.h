// The window's start size, from the desktop area the system leaves free.
#pragma once

#include <QRect>
#include <QSize>
#include <optional>

struct WindowGeometry {
    QSize size;
    bool maximized = false;
};

WindowGeometry compute_window_geometry(std::optional<QRect> available);
