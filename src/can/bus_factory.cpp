/*
 * Maps an interface name to a bus object. The two adapters with their own classes are matched
 * first; other names are translated to a Qt plugin, which must be among those installed. A name
 * without a usable plugin ends in a BusError that lists what can be opened.
 */
#include "can/bus_factory.h"

#include <QCanBus>
#include <array>
#include <utility>

#include "can/candle_api_bus.h"
#include "can/qt_can_bus.h"
#include "can/slcan_fd_bus.h"

namespace {

// Interface names of the connection bar and the command lines, and the Qt plugin behind each.
constexpr std::array<std::pair<const char*, const char*>, 4> LIBRARY_INTERFACES = {{
    {"socketcan", "socketcan"},
    {"pcan", "peakcan"},
    {"vector", "vectorcan"},
    {"virtualcan", "virtualcan"},
}};

}  // namespace

QString library_plugin_for(const QString& interface) {
    // Asks Qt on each call, so "pcan" gives "peakcan" only where that plugin is present.
    const QStringList plugins = QCanBus::instance()->plugins();
    for (const auto& [name, plugin] : LIBRARY_INTERFACES)
        if (interface == QLatin1String(name) && plugins.contains(QLatin1String(plugin)))
            return QLatin1String(plugin);
    return {};
}

// Filters through library_plugin_for, so a listed name is one that the lookup accepts.
QStringList available_library_interfaces() {
    QStringList names;
    for (const auto& entry : LIBRARY_INTERFACES)
        if (!library_plugin_for(QLatin1String(entry.first)).isEmpty())
            names << QLatin1String(entry.first);
    return names;
}

std::shared_ptr<CanBus> open_bus(const QString& interface, const QString& channel, int bitrate,
                                 int data_bitrate) {
    if (interface == INTERFACE_SLCAN_FD)
        return std::make_shared<SlcanFdBus>(channel, bitrate, data_bitrate);
    if (interface == INTERFACE_CANDLE)
        return std::make_shared<CandleApiBus>(channel, bitrate, data_bitrate);
    // Reached only by names that matched neither adapter above. Unknown names and absent plugins
    // both come back empty and share one error.
    const QString plugin = library_plugin_for(interface);
    if (plugin.isEmpty())
        throw BusError(QStringLiteral("本机没有CAN接口“%1”的后端。可用的接口：%2")
                           .arg(interface, (available_library_interfaces()
                                            << INTERFACE_SLCAN_FD << INTERFACE_CANDLE)
                                               .join(QStringLiteral("、")))
                           .toStdString());
    return std::make_shared<QtCanBus>(plugin, channel, bitrate, data_bitrate);
}
