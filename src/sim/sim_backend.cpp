#include "sim/sim_backend.h"

#include "can/bus_factory.h"

CanWorker::BusOpener make_bus_opener(std::shared_ptr<SimNetwork> network) {
    return [network](const QString& interface, const QString& channel, int bitrate,
                     int data_bitrate) -> std::shared_ptr<CanBus> {
        if (interface == INTERFACE_SIMULATOR)
            return std::make_shared<SimBus>(network, data_bitrate);
        return open_bus(interface, channel, bitrate, data_bitrate);
    };
}

std::shared_ptr<SimNetwork> make_default_network() {
    auto network = std::make_shared<SimNetwork>();
    network->add_drive(SimDriveConfig{});
    return network;
}
