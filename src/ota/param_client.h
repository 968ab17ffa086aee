// A blocking client for the application's parameter and debug services, for scripts and tools
// that open their own bus.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ota/ota_client.h"
#include "protocol/debug_payloads.h"

struct ParamDef {
    uint16_t number;
    std::string_view name;
    std::string_view unit = {};
};

extern const std::array<ParamDef, 38> PARAM_DEFS;

class ParamClient {
  public:
    ParamClient(std::shared_ptr<CanBus> bus, int node, double timeout = 1.5);

    // (value, attribute); attribute 255 means the firmware does not know the number.
    std::pair<double, int> read_param(int number);
    void write_param(int number, double value);
    void save_params();
    void factory_reset();
    DebugStatus debug_command(std::optional<uint8_t> command = std::nullopt);
    DebugStatus send_debug_command(std::optional<uint8_t> command, const std::string& action);
    void reset_from_debug_bridge();

    OtaClient& transport() { return client_; }

  private:
    OtaClient client_;
};
