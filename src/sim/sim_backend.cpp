#include "sim/sim_backend.h"

#include <QStringList>

AdapterSpec simulator_adapter(std::shared_ptr<SimNetwork> network) {
    // A table made only for its names (help texts) has no network behind the row.
    if (!network) {
        AdapterSpec row;
        row.name = INTERFACE_SIMULATOR;
        row.entry = SIMULATOR_ENTRY;
        return row;
    }
    AdapterSpec row;
    row.name = INTERFACE_SIMULATOR;
    row.entry = SIMULATOR_ENTRY;
    row.channel_on_select = [](const QString&) { return QString(); };
    row.channel_placeholder = QStringLiteral("无需通道");
    row.needs_channel = false;
    row.info = [network] {
        return QStringLiteral(
                   "内置模拟驱动器：无需硬件，模拟总线上有%1台驱动器；点击“扫描设备”查看。")
            .arg(network->drive_count());
    };
    row.scan_failure_title = QStringLiteral("模拟驱动器扫描失败");
    row.scan = [network] {
        QStringList details;
        for (size_t i = 0; i < network->drive_count(); ++i)
            network->with_drive(i, [&](SimDrive& drive) {
                details << QStringLiteral("节点%1 UID %2")
                               .arg(drive.node())
                               .arg(QString::fromStdString(drive.uid_text()));
            });
        return AdapterScan{QStringLiteral("内置模拟总线上有%1台模拟驱动器：%2。")
                               .arg(details.size())
                               .arg(details.join(", ")),
                           {}};
    };
    row.open = [network](const QString&, int, int data_bitrate) {
        return std::make_shared<SimBus>(network, data_bitrate);
    };
    return row;
}

AdapterTable adapters_with_simulator(std::shared_ptr<SimNetwork> network) {
    AdapterTable table = adapter_table();
    table.push_back(simulator_adapter(std::move(network)));
    return table;
}

CanWorker::BusOpener make_bus_opener(std::shared_ptr<SimNetwork> network) {
    return [table = adapters_with_simulator(std::move(network))](
               const QString& interface, const QString& channel, int bitrate, int data_bitrate) {
        return open_adapter(table, interface, channel, bitrate, data_bitrate);
    };
}

std::shared_ptr<SimNetwork> make_default_network() {
    return make_network({1});
}

std::optional<std::vector<int>> sim_drive_nodes(int drives, const QString& list, QString* error) {
    auto fail = [&](const QString& text) {
        if (error) *error = text;
        return std::nullopt;
    };
    if (drives < 1 || drives > 16) return fail(QStringLiteral("the number of drives is 1 to 16"));
    std::vector<int> nodes;
    // An empty entry ("1,,2") is a typing slip, not a node to skip.
    const QStringList parts =
        list.trimmed().isEmpty() ? QStringList() : list.split(QLatin1Char(','));
    for (const QString& part : parts) {
        if (part.trimmed().isEmpty()) return fail(QStringLiteral("an empty node ID in the list"));
        bool ok = false;
        const int node = part.trimmed().toInt(&ok);
        if (!ok || node < 0 || node > 254) return fail(QStringLiteral("node IDs are 0 to 254"));
        nodes.push_back(node);
    }
    while (int(nodes.size()) < drives)
        nodes.push_back(nodes.empty() ? 1 : (nodes.back() + 1) % 255);
    nodes.resize(size_t(drives));
    return nodes;
}

std::shared_ptr<SimNetwork> make_network(const std::vector<int>& nodes,
                                         const SimDriveConfig& drive) {
    auto network = std::make_shared<SimNetwork>();
    for (int node : nodes) {
        SimDriveConfig config = drive;
        config.node = node;
        config.uid = {};  // the network gives each drive its own
        network->add_drive(config);
    }
    return network;
}
