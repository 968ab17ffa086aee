// Logging category of the CAN layer: errors that are caught and not shown to the operator.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lc_can)
