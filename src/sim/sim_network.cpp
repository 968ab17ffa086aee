#include "sim/sim_network.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "protocol/commander.h"

double can_fd_frame_seconds(size_t data_length, int nominal_bitrate, int data_bitrate) {
    // SOF, 29-bit identifier with SRR/IDE, RRS, FDF, res, BRS in the arbitration phase; ESI,
    // DLC, data, stuff count, CRC and its delimiter in the data phase; ACK, EOF and the
    // interframe space back at the nominal rate. About one stuff bit in ten.
    const size_t padded = fd_padded_length(data_length).value_or(64);
    const double arbitration = 36 * 1.1 + 12;
    const double data = (1 + 4 + 8.0 * double(padded) + 4 + (padded > 16 ? 21 : 17) + 1) * 1.1;
    return arbitration / nominal_bitrate + data / data_bitrate;
}

void SimPort::transmit(const CanMessage& message) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw BusError("模拟总线已关闭");
    }
    network_.transmit(this, message);
}

void SimPort::deliver(CanMessage message, double due) {
    // Stamped with the network time it reaches this port, as an adapter stamps what it receives.
    message.timestamp = due;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        auto at = std::upper_bound(inbox_.begin(), inbox_.end(), due,
                                   [](double t, const auto& entry) { return t < entry.first; });
        inbox_.insert(at, {due, std::move(message)});
    }
    cv_.notify_all();
}

std::optional<CanMessage> SimPort::receive(double timeout) {
    const double deadline = network_.now() + std::max(0.0, timeout);
    std::unique_lock lock(mutex_);
    while (true) {
        if (closed_) throw BusError("模拟总线已关闭");
        const double now = network_.now();
        if (!inbox_.empty() && inbox_.front().first <= now) {
            CanMessage m = std::move(inbox_.front().second);
            inbox_.pop_front();
            return m;
        }
        if (now >= deadline) return std::nullopt;
        double wake = deadline;
        if (!inbox_.empty()) wake = std::min(wake, inbox_.front().first);
        // Timed waits overshoot by tens of microseconds, which modelled bus time would pay on
        // every frame: the last fraction of a millisecond is spent yielding instead. Waits stay
        // bounded, since the network clock may be a test's own.
        const double left = wake - now;
        if (left > 0.0003) {
            cv_.wait_for(lock, std::chrono::duration<double>(std::min(left - 0.0002, 0.02)));
        } else {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
    }
}

void SimPort::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        inbox_.clear();
    }
    cv_.notify_all();
    network_.detach(this);
}

SimNetwork::SimNetwork(Clock clock) : clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

SimNetwork::~SimNetwork() = default;

void SimNetwork::add_drive(SimDriveConfig config) {
    std::lock_guard lock(mutex_);
    if (std::all_of(config.uid.begin(), config.uid.end(), [](uint8_t b) { return b == 0; })) {
        // A recognisable pattern with the drive's index in the last bytes.
        config.uid = {0x20, 0x4D, 0x56, 0x53, 0x49, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        const size_t index = drives_.size() + 1;
        config.uid[10] = uint8_t(index >> 8);
        config.uid[11] = uint8_t(index);
    }
    drives_.push_back(std::make_unique<SimDrive>(config, clock_()));
}

size_t SimNetwork::drive_count() const {
    std::lock_guard lock(mutex_);
    return drives_.size();
}

void SimNetwork::with_drive(size_t index, const std::function<void(SimDrive&)>& visit) {
    std::lock_guard lock(mutex_);
    SimDrive& drive = *drives_.at(index);
    drive.advance(clock_());
    visit(drive);
}

void SimNetwork::set_faults(const SimFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
    random_.seed(faults.seed);
}

void SimNetwork::set_timing(const SimTiming& timing) {
    std::lock_guard lock(mutex_);
    timing_ = timing;
}

double SimNetwork::modelled_seconds() const {
    std::lock_guard lock(mutex_);
    return modelled_seconds_;
}

void SimNetwork::power_cycle() {
    std::lock_guard lock(mutex_);
    for (auto& drive : drives_) drive->power_cycle(clock_());
}

std::shared_ptr<SimPort> SimNetwork::attach(int data_bitrate) {
    auto port = std::make_shared<SimPort>(*this, data_bitrate);
    std::lock_guard lock(mutex_);
    ports_.push_back(port);
    return port;
}

void SimNetwork::detach(SimPort* port) {
    std::lock_guard lock(mutex_);
    ports_.erase(std::remove_if(ports_.begin(), ports_.end(),
                                [port](const std::weak_ptr<SimPort>& p) {
                                    const auto held = p.lock();
                                    return !held || held.get() == port;
                                }),
                 ports_.end());
}

void SimNetwork::transmit(SimPort* from, const CanMessage& message) {
    const int rate = from->data_bitrate();
    // Ports are held until their frames are delivered, outside the network lock.
    std::vector<std::pair<std::shared_ptr<SimPort>, std::pair<CanMessage, double>>> deliveries;
    {
        std::lock_guard lock(mutex_);
        const double now = clock_();
        std::vector<std::shared_ptr<SimPort>> ports;
        for (const auto& weak : ports_)
            if (auto port = weak.lock()) ports.push_back(std::move(port));
        // Other hosts at this rate see the frame too.
        for (const auto& port : ports)
            if (port.get() != from && port->data_bitrate() == rate)
                deliveries.push_back({port, {message, now}});

        const auto frame =
            decode_commander_frame(message.arbitration_id, message.is_extended_id, message.data);
        const int code = int(message.arbitration_id >> 8);
        const int data_rate = message.bitrate_switch ? rate : timing_.nominal_bitrate;
        // With timing on, the bus is busy with the request, then the drive works, then replies.
        double bus_time = timing_.enabled ? std::max(now, bus_free_) : now;
        if (timing_.enabled)
            bus_time +=
                can_fd_frame_seconds(message.data.size(), timing_.nominal_bitrate, data_rate);
        if (frame && code < 0x200) {  // a request
            std::uniform_real_distribution<double> chance(0.0, 1.0);
            for (auto& drive : drives_) {
                if (drive->data_bitrate() != rate) continue;  // heard only as errors
                for (SimReply& reply : drive->handle(code, frame->node, frame->payload, now)) {
                    if (timing_.enabled) {
                        if (code == FC_WRITE)
                            bus_time += timing_.program_seconds_per_double_word *
                                        double((frame->payload.size() + 6) / 8);
                        else if (code == FC_ERASE)
                            bus_time += timing_.erase_seconds_per_page;
                        bus_time +=
                            can_fd_frame_seconds(reply.payload.size() + 1, timing_.nominal_bitrate,
                                                 rate > 1000000 ? rate : timing_.nominal_bitrate);
                    }
                    const bool disturbed =
                        faults_.function < 0 || faults_.function == reply.function;
                    if (disturbed && faults_.drop > 0 && chance(random_) < faults_.drop) continue;
                    CanMessage out;
                    out.arbitration_id =
                        commander_id(reply.function + CAN_RESPONSE_OFFSET, reply.node);
                    out.data = pack_commander(reply.payload);
                    out.is_extended_id = true;
                    out.is_fd = true;
                    out.bitrate_switch = rate > 1000000;
                    const int copies =
                        disturbed && faults_.duplicate > 0 && chance(random_) < faults_.duplicate
                            ? 2
                            : 1;
                    for (int i = 0; i < copies; ++i) {
                        const double due =
                            bus_time +
                            (disturbed
                                 ? faults_.delay +
                                       (faults_.jitter > 0 ? chance(random_) * faults_.jitter : 0.0)
                                 : 0.0);
                        for (const auto& port : ports)
                            if (port->data_bitrate() == rate)
                                deliveries.push_back({port, {out, due}});
                    }
                }
            }
        }
        if (timing_.enabled) {
            modelled_seconds_ += bus_time - std::max(now, bus_free_);
            bus_free_ = bus_time;
        }
    }
    // Ports are only told outside the network lock; a port never calls back in while holding its
    // own.
    for (auto& [port, entry] : deliveries) port->deliver(std::move(entry.first), entry.second);
}

SimBus::SimBus(std::shared_ptr<SimNetwork> network, int data_bitrate)
    : network_(std::move(network)), port_(network_->attach(data_bitrate)) {}

SimBus::~SimBus() {
    shutdown();
}

void SimBus::send(const CanMessage& message, std::optional<double>) {
    if (message.data.size() > 64) throw BusError("CAN-FD数据不能超过64字节。");
    port_->transmit(message);
}

std::optional<CanMessage> SimBus::recv(double timeout) {
    return port_->receive(timeout);
}

void SimBus::shutdown() {
    port_->close();
}
