#include "diagnostics/fault_snapshot.h"
