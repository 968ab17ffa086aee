// A bus whose far side is the test: frames pushed by the test are received, sent frames and
// the shutdown are recorded in order, and send or receive failures can be switched on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "can/can_bus.h"
#include "protocol/commander.h"

// Plays the far side of a CAN bus from memory, so a test can feed frames to the code that reads
// the bus and inspect what that code sent. Frames given to push() queue up until recv() takes them
// in order, while send() and shutdown() append to one shared event list, which therefore shows how
// sends and the closing followed each other. One mutex guards all of this state, and a condition
// variable wakes a waiting recv() on a new frame, a receive error or the shutdown.
class ScriptedBus : public CanBus {
  public:
    struct Event {
        bool shutdown = false;
        CanMessage message;
        std::chrono::steady_clock::time_point when;
    };

    void push(CanMessage m) {
        {
            std::lock_guard lock(mutex_);
            inbound_.push_back(std::move(m));
        }
        cv_.notify_all();
    }
    // A Commander response from `node` to `function` with the given payload.
    void push_response(int function, int node, const Bytes& payload) {
        CanMessage m;
        m.arbitration_id = commander_id(function + CAN_RESPONSE_OFFSET, node);
        m.data = pack_commander(payload);
        m.is_extended_id = true;
        m.is_fd = true;
        push(std::move(m));
    }

    void set_send_error(std::string text) {
        std::lock_guard lock(mutex_);
        send_error_ = std::move(text);
    }
    void set_recv_error(std::string text) {
        {
            std::lock_guard lock(mutex_);
            recv_error_ = std::move(text);
        }
        cv_.notify_all();
    }
    void set_send_delay(std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        send_delay_ = delay;
    }

    void send(const CanMessage& message, std::optional<double>) override {
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex_);
            // A failing send throws before the delay and leaves no event, so events_ holds
            // successful sends only.
            if (!send_error_.empty()) throw BusError(send_error_);
            delay = send_delay_;
        }
        // Sleeps without the mutex, so push(), recv() and shutdown() can still run meanwhile. The
        // event is recorded afterwards, so its time marks the end of the send.
        if (delay.count()) std::this_thread::sleep_for(delay);
        std::lock_guard lock(mutex_);
        events_.push_back({false, message, std::chrono::steady_clock::now()});
    }

    std::optional<CanMessage> recv(double timeout) override {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::duration<double>(timeout),
                     [this] { return !inbound_.empty() || closed_ || !recv_error_.empty(); });
        // A set error wins over closing, and closing wins over queued frames: whatever is still in
        // inbound_ after shutdown() is not handed out.
        if (!recv_error_.empty()) throw BusError(recv_error_);
        if (closed_) throw BusError("bus closed");
        if (inbound_.empty()) return std::nullopt;
        CanMessage m = std::move(inbound_.front());
        inbound_.pop_front();
        return m;
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            // A repeated shutdown adds no second event.
            if (closed_) return;
            closed_ = true;
            events_.push_back({true, {}, std::chrono::steady_clock::now()});
        }
        cv_.notify_all();
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<CanMessage> sent() const {
        std::vector<CanMessage> out;
        // events() takes the non-recursive mutex itself and returns a copy, so this method must
        // not hold the lock.
        for (const auto& e : events())
            if (!e.shutdown) out.push_back(e.message);
        return out;
    }
    bool is_shut_down() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<CanMessage> inbound_;
    std::vector<Event> events_;
    std::string send_error_;
    std::string recv_error_;
    std::chrono::milliseconds send_delay_{0};
    bool closed_ = false;
};
