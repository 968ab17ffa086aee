/*
 * Builds one table of adapter rows whose lambdas hold the behaviour that differs between
 * interfaces, so callers look a row up and run its functions instead of branching on names.
 * Opening goes through find_adapter, then the row's refusal, its channel rule and its open
 * function, with BusError as the way out of each step. Library rows share one open function, which
 * looks for the Qt plugin at the moment of opening. The table is built once and shared, and the
 * replay row's control object lives in it.
 */
#include "can/adapter_table.h"

#include <QCanBus>
#include <algorithm>

#include "can/candle_api_bus.h"
#include "can/qt_can_bus.h"
#include "can/slcan_fd_bus.h"
#include "common/hex_text.h"
#include "common/qt_text.h"

namespace {

// Returns the error instead of throwing it, so the throw stays visible at the call. The list in
// the text is made at that moment from the plugins found, plus the two adapters named here.
BusError no_back_end(const QString& interface) {
    return BusError(QStringLiteral("本机没有CAN接口“%1”的后端。可用的接口：%2")
                        .arg(interface, (available_library_interfaces()
                                         << INTERFACE_SLCAN_FD << INTERFACE_CANDLE)
                                            .join(QStringLiteral("、")))
                        .toStdString());
}

AdapterSpec candle_row() {
    AdapterSpec row;
    row.name = INTERFACE_CANDLE;
    // Drops what the previous interface left in the field; connect_channel then refuses to connect
    // until a scan or the operator has filled it.
    row.channel_on_select = [](const QString&) { return QString(); };
    row.channel_placeholder = QStringLiteral("设备序列号:0");
    row.info = [] {
        return QStringLiteral(
            "低延迟模式：使用canable2/gs_usb "
            "FD适配器的原生CAN-FD后端；请先点击“扫描设备”选择适配器。");
    };
    row.connect_channel = [](const QString& channel) {
        if (channel.trimmed().isEmpty()) throw BusError("请先扫描并选择canable2设备。");
        // A serial without a channel number gets number 0: "ABC" becomes "ABC:0", while "ABC:1"
        // stays. Applying the rule to its own result changes nothing.
        return channel.contains(QLatin1Char(':')) ? channel : channel + QStringLiteral(":0");
    };
    row.scan_failure_title = QStringLiteral("canable2扫描失败");
    row.scan = [] {
        const std::vector<CandleDeviceRecord> devices = scan_candle_devices();
        // The code below takes devices.front(), so an empty list has to leave here. The {} is an
        // empty optional, which keeps the channel field as it is.
        if (devices.empty())
            return AdapterScan{
                QStringLiteral("没有发现canable2/gs_usb设备，请检查USB连接和设备驱动。"), {}};
        QStringList details;
        for (const auto& d : devices)
            details << QStringLiteral("#%1 %2 VID:PID=%3:%4 SN=%5")
                               .arg(d.index)
                               .arg(d.product, hex4(d.vid), hex4(d.pid), d.serial) +
                           (d.note.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(d.note));
        // Offer the first adapter that is free; a held one would only fail to open.
        const auto free = std::find_if(devices.begin(), devices.end(),
                                       [](const auto& d) { return d.note.isEmpty(); });
        // When no adapter is free the first one is still offered, so the channel always names a
        // device that was found.
        return AdapterScan{
            QStringLiteral("发现%1个CAN-FD设备：%2。").arg(devices.size()).arg(details.join(", ")),
            (free != devices.end() ? *free : devices.front()).serial + QStringLiteral(":0")};
    };
    row.open = [](const QString& channel, int bitrate, int data_bitrate) {
        return std::make_shared<CandleApiBus>(channel, bitrate, data_bitrate);
    };
    return row;
}

AdapterSpec slcan_fd_row() {
    AdapterSpec row;
    row.name = INTERFACE_SLCAN_FD;
    // Serial device names: COMn on Windows, device paths elsewhere.
    row.channel_on_select = [](const QString& current) {
        // The upper-case copy serves the comparison only: "com3" and "/dev/ttyUSB0" come back as
        // typed, while a leftover such as "0" is replaced by COM9.
        const QString channel = current.trimmed().toUpper();
        return channel.startsWith(QStringLiteral("COM")) ||
                       channel.startsWith(QStringLiteral("/DEV/"))
                   ? current
                   : QStringLiteral("COM9");
    };
    row.channel_placeholder = QStringLiteral("例如COM9");
    row.fixed_data_bitrate = 1000000;
    row.info = [] {
        return QStringLiteral(
            "使用Veltrane兼容的COM口SLCAN-FD协议，串口波特率1,000,000，CAN速率1M/1M。");
    };
    row.scan_failure_title = QStringLiteral("串口扫描失败");
    row.scan = [] {
        const auto ports = scan_slcan_fd_ports();
        if (ports.empty())
            return AdapterScan{
                QStringLiteral("没有发现串口设备。请确认适配器已插入且其虚拟串口驱动已正确安装。"),
                {}};
        // Starts at the first port, so a machine with nothing but Bluetooth ports still gets a
        // selection. The pointer refers into `ports`, which must not change while it is in use.
        const SerialPortRecord* chosen = &ports.front();
        for (const auto& p : ports)
            if (!p.description.contains(QStringLiteral("bluetooth"), Qt::CaseInsensitive) &&
                !p.description.contains(QStringLiteral("蓝牙"))) {
                chosen = &p;
                break;
            }
        QStringList details;
        for (const auto& p : ports)
            details << QStringLiteral("%1 (%2)").arg(p.device, p.description);
        return AdapterScan{QStringLiteral("发现%1个串口：%2。已选择%3。")
                               .arg(ports.size())
                               .arg(details.join(", "), chosen->device),
                           chosen->device};
    };
    row.open = [](const QString& channel, int bitrate, int data_bitrate) {
        return std::make_shared<SlcanFdBus>(channel, bitrate, data_bitrate);
    };
    return row;
}

// This row lists devices but has no open function. Its connect_refusal stops open_adapter earlier,
// so the operator reads the reason and not the text about a lacking back end.
AdapterSpec gs_usb_row() {
    AdapterSpec row;
    row.name = INTERFACE_GS_USB;
    row.channel_on_select = [](const QString&) { return QStringLiteral("0"); };
    row.channel_placeholder = QStringLiteral("设备索引");
    row.fixed_data_bitrate = 1000000;
    row.info = [] {
        return QStringLiteral(
            "gs_usb使用设备索引；标准固件仅支持经典CAN，不能连接当前CAN-FD电机协议。");
    };
    // Classic gs_usb firmware carries 8-byte frames only; the drive's protocol needs CAN-FD.
    row.connect_refusal = QStringLiteral(
        "标准gs_usb仅支持经典CAN单帧8字节，不能承载当前CAN-FD协议（13/"
        "21字节命令、32字节响应及BRS）。");
    row.scan_failure_title = QStringLiteral("gs_usb扫描失败");
    row.scan = [] {
        const std::vector<GsUsbDeviceRecord> devices = scan_gs_usb_devices();
        if (devices.empty())
            return AdapterScan{QStringLiteral("没有发现gs_usb设备。请确认设备已插入，并使用Zadig将"
                                              "驱动绑定为WinUSB或libusbK。"),
                               {}};
        QStringList details;
        for (const auto& d : devices)
            details << QStringLiteral("#%1 VID:PID=%2:%3 USB=%4:%5")
                           .arg(d.index)
                           .arg(hex4(d.vid), hex4(d.pid))
                           .arg(d.bus)
                           .arg(d.address);
        return AdapterScan{
            QStringLiteral("发现%1个经典CAN gs_usb设备：%2。这些设备不支持当前CAN-FD协议。")
                .arg(devices.size())
                .arg(details.join(", ")),
            QString::number(devices.front().index)};
    };
    return row;
}

// A recorded session played back as a read-only bus; one speed and pause for the process.
AdapterSpec replay_row() {
    AdapterSpec row;
    row.name = INTERFACE_REPLAY;
    row.entry = REPLAY_ENTRY;
    // A file path stays; an adapter's channel is no recording.
    row.channel_on_select = [](const QString& current) {
        // A path separator is the sign of a file: "logs/CAN.csv" stays, while "COM9" or "ABC:0" is
        // cleared.
        const QString channel = current.trimmed();
        return channel.contains(QLatin1Char('/')) || channel.contains(QLatin1Char('\\'))
                   ? current
                   : QString();
    };
    row.channel_placeholder = QStringLiteral("记录文件");
    row.info = [] {
        return QStringLiteral(
            "回放帧记录CSV（监视器记录或完整测试记录的CAN.csv）或candump日志，如同总线在线；"
            "回放只读，不发送任何帧。");
    };
    // Held by shared pointer, so copies of the row and the buses it opens refer to the same
    // control object.
    row.replay = std::make_shared<ReplayControl>();
    row.connect_channel = [](const QString& channel) {
        if (channel.trimmed().isEmpty()) throw BusError("请先选择要回放的记录文件。");
        return channel.trimmed();
    };
    // The capture copies the pointer and not the row, which is a local about to be returned. The
    // two bit rates go unused, since a recording has no rate to set.
    row.open = [control = row.replay](const QString& channel, int, int) {
        return std::make_shared<ReplayBus>(channel, control);
    };
    return row;
}

// A back end of the Qt SerialBus library, opened when this system has its plugin.
AdapterSpec library_row(const char* name) {
    AdapterSpec row;
    row.name = QLatin1String(name);
    // The name is captured by value because `row` is gone when the function runs.
    row.open = [interface = row.name](const QString& channel, int bitrate,
                                      int data_bitrate) -> std::shared_ptr<CanBus> {
        // Looked up on opening, not when the table is built. "slcan" and "serial" can therefore
        // stand in the list, yet end in the error that names the usable interfaces.
        const QString plugin = library_plugin_for(interface);
        if (plugin.isEmpty()) throw no_back_end(interface);
        return std::make_shared<QtCanBus>(plugin, channel, bitrate, data_bitrate);
    };
    return row;
}

// The Qt plugin behind each library interface name; "slcan" and "serial" have none here but
// stay in the list, as the drive tools have always offered them.
struct LibraryInterface {
    const char* name;
    const char* plugin;
};
constexpr LibraryInterface LIBRARY_INTERFACES[] = {
    {"socketcan", "socketcan"},
    {"pcan", "peakcan"},
    {"vector", "vectorcan"},
    {"virtualcan", "virtualcan"},
};

AdapterTable build_table() {
    return {candle_row(),
            slcan_fd_row(),
            library_row("slcan"),
            gs_usb_row(),
            library_row("pcan"),
            library_row("vector"),
            library_row("socketcan"),
            library_row("serial"),
            library_row("virtualcan"),
            replay_row()};
}

}  // namespace

const AdapterTable& adapter_table() {
    // Built on the first call, with initialisation that is safe between threads, and kept until
    // the program ends. Pointers that find_adapter returns into this table therefore stay valid.
    static const AdapterTable table = build_table();
    return table;
}

// Accepts both the interface name and the list text, so "replay" and its list entry reach the same
// row. The first match wins and case counts. The result points into `table`, so the table must
// outlive it and must not be changed meanwhile.
const AdapterSpec* find_adapter(const AdapterTable& table, const QString& name) {
    for (const AdapterSpec& row : table)
        if (row.name == name || row.display() == name) return &row;
    return nullptr;
}

QString adapter_connect_refusal(const AdapterTable& table, const QString& interface) {
    const AdapterSpec* row = find_adapter(table, interface);
    // An unknown name looks the same here as an interface without a refusal; open_adapter is what
    // reports it.
    return row ? row->connect_refusal : QString();
}

QString adapter_connect_channel(const AdapterTable& table, const QString& interface,
                                const QString& channel) {
    const AdapterSpec* row = find_adapter(table, interface);
    // Both tests come before the choice: an unknown name and a row without a rule pass the channel
    // on unchanged.
    return row && row->connect_channel ? row->connect_channel(channel) : channel;
}

std::shared_ptr<CanBus> open_adapter(const AdapterTable& table, const QString& interface,
                                     const QString& channel, int bitrate, int data_bitrate) {
    const AdapterSpec* row = find_adapter(table, interface);
    // The refusal comes before the channel rule, so an interface that is refused anyway does not
    // first ask for a better channel.
    if (row && !row->connect_refusal.isEmpty()) throw BusError(row->connect_refusal.toStdString());
    // CanWorker::connect_bus applies the same rule before it calls its opener, so with open_bus
    // behind it the rule runs twice. A new rule must therefore accept its own result, as "ABC:0"
    // does.
    const QString opened = adapter_connect_channel(table, interface, channel);
    if (!row || !row->open) throw no_back_end(interface);
    return row->open(opened, bitrate, data_bitrate);
}

std::shared_ptr<CanBus> open_bus(const QString& interface, const QString& channel, int bitrate,
                                 int data_bitrate) {
    return open_adapter(adapter_table(), interface, channel, bitrate, data_bitrate);
}

QString adapter_names_text(const AdapterTable& table) {
    QStringList names;
    // A name such as ORVA SLCAN-FD is quoted so that it can be copied to a command line as one
    // argument; gs_usb stays bare.
    for (const AdapterSpec& row : table)
        names << (row.name.contains(QLatin1Char(' ')) ? QStringLiteral("\"%1\"").arg(row.name)
                                                      : row.name);
    return names.join(QStringLiteral(", "));
}

QString library_plugin_for(const QString& interface) {
    // Qt is asked on each call. A known name whose plugin is not installed gives the same empty
    // result as an unknown one.
    const QStringList plugins = QCanBus::instance()->plugins();
    for (const auto& [name, plugin] : LIBRARY_INTERFACES)
        if (interface == QLatin1String(name) && plugins.contains(QLatin1String(plugin)))
            return QLatin1String(plugin);
    return {};
}

// Keeps the order of LIBRARY_INTERFACES. The result is a fresh list, which no_back_end extends
// with its own names.
QStringList available_library_interfaces() {
    QStringList names;
    for (const auto& entry : LIBRARY_INTERFACES)
        if (!library_plugin_for(QLatin1String(entry.name)).isEmpty())
            names << QLatin1String(entry.name);
    return names;
}
