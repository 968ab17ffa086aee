// The built-in simulator as one more row of the adapter table.
#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "can/adapter_table.h"
#include "can/can_worker.h"
#include "sim/sim_network.h"

inline const QString INTERFACE_SIMULATOR = QStringLiteral("simulator");
// Its entry in the connection bar's interface list.
inline const QString SIMULATOR_ENTRY = QStringLiteral("内置模拟驱动器");

// The simulator's row: "simulator" opens a port on `network`; no channel, nothing to scan but
// the simulated drives. Without a network the row only names the interface (for help texts).
AdapterSpec simulator_adapter(std::shared_ptr<SimNetwork> network);
// The standard table with the simulator's row at its end.
AdapterTable adapters_with_simulator(std::shared_ptr<SimNetwork> network);

// Opens "simulator" as a port on `network` and every other interface as open_bus does.
CanWorker::BusOpener make_bus_opener(std::shared_ptr<SimNetwork> network);

// A network with one drive at node 1, as the program offers it without hardware.
std::shared_ptr<SimNetwork> make_default_network();

// The nodes of `drives` simulated drives from a comma-separated list: missing ones continue
// after the last (1, 2, ... without a list), a repeated node makes an ID conflict. None, with
// `error` set, for a count outside 1..16 or a node outside 0..254.
std::optional<std::vector<int>> sim_drive_nodes(int drives, const QString& list,
                                                QString* error = nullptr);
// A network of drives at those nodes, each with its own UID, otherwise configured as `drive`
// (its node and UID are not used), for example with a dynamometer on every output.
std::shared_ptr<SimNetwork> make_network(const std::vector<int>& nodes,
                                         const SimDriveConfig& drive = {});
