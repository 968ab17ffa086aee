// The blocking bus contract every back end fulfils: one thread may be in recv while another
// is in send.
#pragma once

#include <optional>
#include <stdexcept>

#include "can/can_message.h"

// Any failure of a bus; the text is shown to the operator unchanged.
class BusError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class CanBus {
  public:
    virtual ~CanBus() = default;
    // Transmits or throws BusError. No timeout means the bus's own default.
    virtual void send(const CanMessage& message, std::optional<double> timeout = std::nullopt) = 0;
    // The next frame, or nothing once `timeout` seconds have passed (0 polls). Throws BusError
    // when the adapter fails or the bus has been shut down.
    virtual std::optional<CanMessage> recv(double timeout) = 0;
    // Releases the adapter; a second call does nothing.
    virtual void shutdown() = 0;
    // True for a bus that accepts no transmissions at all (a recording played back): its send
    // always throws, so callers may drop their frames before trying.
    virtual bool read_only() const { return false; }
};
