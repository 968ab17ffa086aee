// Pieces the window benchmarks share: a presenter that shows nothing, and waiting in a nested
// event loop that blocks for events as the window's own loop does, so timers fire as they
// would for the operator.
#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

#include "app/main_window.h"
#include "sim/sim_network.h"
#include "ui/message_presenter.h"

struct Silent : MessagePresenter {
    void show(Kind, const QString&, const QString&) override {}
    QString ask_save_path(const QString&, const QString&, const QString&, QString*) override {
        return {};
    }
};

// A window for a benchmark: its own log root, no boxes.
inline MainWindowOptions bench_window_options(const QString& log_root) {
    MainWindowOptions options;
    options.log_root = log_root;
    options.presenter = std::make_shared<Silent>();
    return options;
}

// One simulated drive answering with the time a real bus and flash take.
inline std::shared_ptr<SimNetwork> timed_network() {
    auto network = std::make_shared<SimNetwork>();
    network->add_drive({});
    SimTiming timing;
    timing.enabled = true;
    network->set_timing(timing);
    return network;
}

inline double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ends on `finish()` or after a time-out.
class Waiter {
  public:
    void finish() {
        finished_ = true;
        loop_.quit();
    }
    // True when finished rather than timed out.
    bool wait(int timeout_ms) {
        if (finished_) return true;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop_, &QEventLoop::quit);
        guard.start(timeout_ms);
        loop_.exec();
        return finished_;
    }

  private:
    QEventLoop loop_;
    bool finished_ = false;
};

// Lets the window run for `ms` with nothing to wait for.
inline void run_for(int ms) {
    Waiter idle;
    idle.wait(ms);
}

// Waits for `done` to hold, looking every 20 ms (only outside the measured parts).
inline bool poll_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer wall;
    wall.start();
    while (!done()) {
        if (wall.elapsed() >= timeout_ms) return false;
        run_for(20);
    }
    return true;
}
