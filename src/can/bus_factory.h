// Opening a bus by interface name: the adapters the program drives itself and the Qt SerialBus
// library back ends.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>

#include "can/can_bus.h"

inline const QString INTERFACE_SLCAN_FD = QStringLiteral("ORVA SLCAN-FD");
inline const QString INTERFACE_CANDLE = QStringLiteral("canable2 / gs_usb FD");

// Qt plugin serving a library interface name ("pcan" → "peakcan"), or an empty string.
QString library_plugin_for(const QString& interface);
// Library interface names that have a plugin on this system.
QStringList available_library_interfaces();

// Opens the named interface with CAN-FD on. Throws BusError with a text for the operator.
std::shared_ptr<CanBus> open_bus(const QString& interface, const QString& channel, int bitrate,
                                 int data_bitrate);
