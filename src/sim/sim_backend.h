// The built-in simulator as one more row of the adapter table.
#pragma once

#include <QString>
#include <memory>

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
