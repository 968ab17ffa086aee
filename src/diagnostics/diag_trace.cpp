#include "diagnostics/diag_trace.h"
