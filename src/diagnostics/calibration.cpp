#include "diagnostics/calibration.h"
