// The window libraries' precompiled header: every Qt widget and the plot.
#pragma once
#pragma GCC system_header

#include <qcustomplot.h>
#include <QtWidgets>

#include "std.h"
