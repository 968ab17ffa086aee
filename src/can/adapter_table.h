// Every CAN interface the program offers, one row each: its name, how the connection bar shows
// it, the rule for its channel, fixed rates, how to list its devices and how to open it. The
// connection bar, the CAN worker and the command-line tools all read this table; adding an
// adapter means adding a row.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "can/can_bus.h"
#include "can/replay_bus.h"

inline const QString INTERFACE_SLCAN_FD = QStringLiteral("ORVA SLCAN-FD");
inline const QString INTERFACE_CANDLE = QStringLiteral("canable2 / gs_usb FD");
inline const QString INTERFACE_GS_USB = QStringLiteral("gs_usb");
inline const QString INTERFACE_REPLAY = QStringLiteral("replay");
// The replay's entry in the connection bar's interface list.
inline const QString REPLAY_ENTRY = QStringLiteral("记录回放");

// What a device listing found: the text for the information line and the channel to select.
struct AdapterScan {
    QString summary;
    std::optional<QString> channel;  // none: the channel field stays as it is
};

struct AdapterSpec {
    QString name;   // the interface name of the worker and of the command lines
    QString entry;  // the text of the connection bar's list; empty: the name

    // The connection bar when the interface is chosen: the channel text from the current one,
    // its placeholder, whether a channel is needed at all, a data rate the adapter is fixed
    // to, and the information line.
    std::function<QString(const QString& current)> channel_on_select;  // empty: unchanged
    QString channel_placeholder = QStringLiteral("通道");
    bool needs_channel = true;
    std::optional<int> fixed_data_bitrate;
    std::function<QString()> info;  // empty: no information
    // A recording played back: the channel is a file the operator picks, and the speed and
    // pause the operator sets reach every bus the row opens through this. Null otherwise.
    std::shared_ptr<ReplayControl> replay;

    // Why the worker refuses to connect this interface at all; empty: it does not.
    QString connect_refusal;
    // The channel that is opened for the one the operator gave; throws BusError with the text
    // to show when that channel cannot work. Empty: the channel as given.
    std::function<QString(const QString& channel)> connect_channel;
    // Lists the attached devices; throws on failure. Empty: the interface has nothing to list.
    std::function<AdapterScan()> scan;
    QString scan_failure_title;
    // Opens the interface with CAN-FD on; throws BusError with a text for the operator.
    std::function<std::shared_ptr<CanBus>(const QString& channel, int bitrate, int data_bitrate)>
        open;

    QString display() const { return entry.isEmpty() ? name : entry; }
};

using AdapterTable = std::vector<AdapterSpec>;

// The adapters of this program and of the Qt SerialBus library, in the connection bar's order.
const AdapterTable& adapter_table();
// The row of `name` (interface name or list entry) in `table`, or null.
const AdapterSpec* find_adapter(const AdapterTable& table, const QString& name);

// The connect refusal of `interface`, empty for an unknown name.
QString adapter_connect_refusal(const AdapterTable& table, const QString& interface);
// The channel rule of `interface` (none for an unknown name). Throws BusError.
QString adapter_connect_channel(const AdapterTable& table, const QString& interface,
                                const QString& channel);
// Opens the named interface after its refusal and its channel rule. Throws BusError, also for
// a name that no row has or whose back end this system lacks.
std::shared_ptr<CanBus> open_adapter(const AdapterTable& table, const QString& interface,
                                     const QString& channel, int bitrate, int data_bitrate);
// open_adapter on the standard table.
std::shared_ptr<CanBus> open_bus(const QString& interface, const QString& channel, int bitrate,
                                 int data_bitrate);

// The interface names of `table` for a help text, quoted where they hold a space.
QString adapter_names_text(const AdapterTable& table);

// Qt plugin serving a library interface name ("pcan" → "peakcan"), or an empty string.
QString library_plugin_for(const QString& interface);
// Library interface names that have a plugin on this system.
QStringList available_library_interfaces();
