// Opening buses when the built-in simulator is one of the choices.
#pragma once

#include <QString>
#include <memory>

#include "can/can_worker.h"
#include "sim/sim_network.h"

inline const QString INTERFACE_SIMULATOR = QStringLiteral("simulator");

// Opens "simulator" as a port on `network` and every other interface as open_bus does.
CanWorker::BusOpener make_bus_opener(std::shared_ptr<SimNetwork> network);

// A network with one drive at node 1, as the program offers it without hardware.
std::shared_ptr<SimNetwork> make_default_network();
