// A host's view of a simulated network with a hand-moved clock: send one request, collect the
// replies that are due.
#pragma once

#include <memory>

#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "sim/sim_network.h"

struct SimHost {
    double now = 100.0;
    std::shared_ptr<SimNetwork> network = std::make_shared<SimNetwork>([this] { return now; });
    std::shared_ptr<SimPort> port;

    explicit SimHost(int drives = 1, size_t status_bytes = 63) {
        for (int i = 0; i < drives; ++i) {
            SimDriveConfig config;
            config.status_bytes = status_bytes;
            network->add_drive(config);
        }
        port = network->attach(1000000);
    }
    // One drive configured as given.
    explicit SimHost(const SimDriveConfig& config) : SimHost(0) { network->add_drive(config); }

    // Sends a request and returns the payloads of the replies due now.
    std::vector<std::pair<int, Bytes>> request(int function, const Bytes& payload, int node = 1) {
        CanMessage m;
        m.arbitration_id = commander_id(function, node);
        m.data = pack_commander(payload);
        m.is_extended_id = true;
        m.is_fd = true;
        port->transmit(m);
        std::vector<std::pair<int, Bytes>> replies;
        while (auto reply = port->receive(0)) {
            auto frame = decode_commander_frame(reply->arbitration_id, true, reply->data);
            replies.push_back({frame->node, Bytes(frame->payload.begin(), frame->payload.end())});
        }
        return replies;
    }
    Bytes one(int function, const Bytes& payload = {}, int node = 1) {
        auto replies = request(function, payload, node);
        return replies.size() == 1 ? replies[0].second : Bytes{0xEE, 0xEE};
    }
    int result(int function, const Bytes& payload = {}) {
        return last_byte_result(one(function, payload));
    }

    StatusRecord status() {
        const Bytes p = one(CAN_FUNC_STATUS);
        StatusRecord r = *unpack_status_payload(p);
        if (p.size() >= STATUS_EXTENSION_A_MIN_PAYLOAD)
            add_encoder_extension(r, p, STATUS_BASE_SIZE);
        return r;
    }
    ParamReply read(int number) {
        return *unpack_param_reply(one(CAN_FUNC_READ_PARAM, param_read_payload(number)));
    }
    int write(int number, double value) {
        return result(CAN_FUNC_WRITE_PARAM, param_write_payload(number, value));
    }
    void run(double seconds) { now += seconds; }
};
