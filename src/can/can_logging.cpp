/*
 * Defines the logging category that filter rules address as veltrane.can.
 */
#include "can/can_logging.h"

Q_LOGGING_CATEGORY(lc_can, "veltrane.can")
