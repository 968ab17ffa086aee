// A simulated CAN-FD bus with drives on it. Host ports attach at a data rate; a frame reaches
// every drive and every other port listening at the same rate, as on a real bus where a node
// at another data rate only sees errors. Thread-safe; time is the monotonic clock.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "can/can_bus.h"
#include "sim/sim_drive.h"

// Disturbances of the drives' replies, for tests; the same seed gives the same run.
struct SimFaults {
    double drop = 0.0;       // probability a reply is lost
    double duplicate = 0.0;  // probability a reply arrives twice
    double delay = 0.0;      // every reply arrives this many seconds late
    double jitter = 0.0;     // plus a random extra delay up to this many seconds
    uint32_t seed = 1;
    int function = -1;  // only replies to this request function are disturbed; -1: all
};

// Bus and flash time: replies arrive when a real bus at these rates and a real drive's flash
// would deliver them.
struct SimTiming {
    bool enabled = false;
    int nominal_bitrate = 1000000;
    double program_seconds_per_double_word = 82e-6;  // 8 bytes of flash
    double erase_seconds_per_page = 22e-3;           // 2 KiB
};

// Duration of one CAN-FD frame with extended identifier on the wire, stuff bits included.
double can_fd_frame_seconds(size_t data_length, int nominal_bitrate, int data_bitrate);

class SimNetwork;

// One host's connection to the simulated bus.
class SimPort {
  public:
    SimPort(SimNetwork& network, int data_bitrate)
        : network_(network), data_bitrate_(data_bitrate) {}
    int data_bitrate() const { return data_bitrate_; }
    void transmit(const CanMessage& message);
    // The next frame due by now, waiting up to `timeout`; throws BusError once closed.
    std::optional<CanMessage> receive(double timeout);
    void close();

  private:
    friend class SimNetwork;
    void deliver(CanMessage message, double due);

    SimNetwork& network_;
    const int data_bitrate_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<double, CanMessage>> inbox_;  // ordered by due time
    bool closed_ = false;
};

class SimNetwork {
  public:
    using Clock = std::function<double()>;
    explicit SimNetwork(Clock clock = {});
    ~SimNetwork();

    // Adds a drive; a zero UID gets a unique one made from the drive's index.
    void add_drive(SimDriveConfig config);
    size_t drive_count() const;
    // Runs `visit` on drive `index` with the network locked (tests and tools).
    void with_drive(size_t index, const std::function<void(SimDrive&)>& visit);
    void set_faults(const SimFaults& faults);
    void set_timing(const SimTiming& timing);
    // The bus and flash time modelled so far: the floor any host needs for the same exchange.
    double modelled_seconds() const;
    void power_cycle();

    std::shared_ptr<SimPort> attach(int data_bitrate);
    void detach(SimPort* port);
    double now() const { return clock_(); }

  private:
    friend class SimPort;
    void transmit(SimPort* from, const CanMessage& message);

    Clock clock_;
    mutable std::mutex mutex_;  // drives, ports, faults and the random source
    std::vector<std::unique_ptr<SimDrive>> drives_;
    std::vector<std::weak_ptr<SimPort>> ports_;  // a port may close while a frame is on its way
    SimFaults faults_;
    SimTiming timing_;
    double modelled_seconds_ = 0.0;
    double bus_free_ = 0.0;  // when the modelled bus is idle again
    std::mt19937 random_{1};
};

// The "simulator" bus back end: a port on an in-process network.
class SimBus : public CanBus {
  public:
    SimBus(std::shared_ptr<SimNetwork> network, int data_bitrate);
    ~SimBus() override;
    void send(const CanMessage& message, std::optional<double> timeout = std::nullopt) override;
    std::optional<CanMessage> recv(double timeout) override;
    void shutdown() override;

  private:
    std::shared_ptr<SimNetwork> network_;
    std::shared_ptr<SimPort> port_;
};
