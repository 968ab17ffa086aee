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
    // True for a recording played back. Such a bus accepts no transmissions (its send always
    // throws, so callers drop their frames before trying), its frames carry the wall-clock time
    // they were recorded at (seconds since the Unix epoch), and its frames with is_rx false are
    // the transmissions of the recorded session.
    virtual bool plays_recording() const { return false; }
};
