// Pieces the window benchmarks share: a presenter that shows nothing, waiting in a nested
// event loop that blocks for events as the window's own loop does (so timers fire as they
// would for the operator), an application that times the interface thread's events, and a
// bus that stamps one kind of request and its answers.
#pragma once

#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "can/can_bus.h"
#include "protocol/commander.h"

#include "app/main_window.h"
#include "sim/sim_network.h"
#include "ui/message_presenter.h"
#include "ui/plot_widget.h"

struct Silent : MessagePresenter {
    void show(Kind, const QString&, const QString&) override {}
    QString ask_save_path(const QString&, const QString&, const QString&, QString*) override {
        return {};
    }
};

// Shows nothing and answers every question with Yes, as an operator going ahead would.
struct Agreeing : Silent {
    bool ask_yes_no(const QString&, const QString&) override { return true; }
};

// A window for a benchmark: its own log root, no boxes, plots drawn as the program draws them.
inline MainWindowOptions bench_window_options(const QString& log_root) {
    PlotWidget::set_antialiasing(true);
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

inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// An extended CAN-FD frame with the data phase switched.
inline CanMessage fd_frame(uint32_t id, Bytes data) {
    CanMessage m;
    m.arbitration_id = id;
    m.data = std::move(data);
    m.is_extended_id = true;
    m.is_fd = true;
    m.bitrate_switch = true;
    return m;
}

// A host polling `node` for its status and the node answering, each frame 8 bytes long.
inline std::vector<CanMessage> status_traffic(int node) {
    Bytes request(8, 0);  // empty payload, padded
    Bytes answer = {7, 2, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    return {fd_frame(commander_id(CAN_FUNC_STATUS, node), std::move(request)),
            fd_frame(commander_id(CAN_FUNC_STATUS + CAN_RESPONSE_OFFSET, node), std::move(answer))};
}

// The benchmarks draw offscreen unless told otherwise.
inline void default_to_offscreen() {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
}

// With VELTRANE_BENCH_PAINTS set, a benchmark prints at its end how long each kind of widget
// spent painting itself and laying itself out: what a large share of painting is made of. Qt
// sends every widget its own paint event, one after the other, so those times do not overlap.
class PaintLedger {
  public:
    static PaintLedger& instance() {
        static PaintLedger ledger;
        return ledger;
    }
    // Delivers an event, timed when asked for and it is a paint or layout request.
    template <class Deliver>
    bool deliver(const QObject* receiver, const QEvent* event, Deliver deliver) {
        const bool paint = event->type() == QEvent::Paint;
        if (!on_ || (!paint && event->type() != QEvent::LayoutRequest)) return deliver();
        const double start = now_ms();
        const bool handled = deliver();
        Entry& entry = entries_[std::string(paint ? "paint " : "layout ") +
                                receiver->metaObject()->className() + ' ' + name_of(receiver)];
        entry.ms += now_ms() - start;
        ++entry.count;
        return handled;
    }
    ~PaintLedger() {
        if (!on_) return;
        std::printf("painting and layout by widget (ms in all, events):\n");
        for (const auto& [name, entry] : entries_)
            std::printf("%10.1f %7d  %s\n", entry.ms, entry.count, name.c_str());
    }

  private:
    // A label without a name goes by its first words, or by those of the label it holds.
    static std::string name_of(const QObject* receiver) {
        if (!receiver->objectName().isEmpty()) return receiver->objectName().toStdString();
        const auto* label = qobject_cast<const QLabel*>(receiver);
        if (!label)
            label = receiver->findChild<const QLabel*>(QString(), Qt::FindDirectChildrenOnly);
        return label ? label->text().left(6).toStdString() : std::string();
    }
    struct Entry {
        double ms = 0.0;
        int count = 0;
    };
    const bool on_ = qEnvironmentVariableIsSet("VELTRANE_BENCH_PAINTS");
    std::map<std::string, Entry> entries_;
};

// Times every event the interface thread handles, outermost only, by what it is for, and
// keeps them from `restart()` on, so that a late request can be traced to what ran before it.
class AnswerTimedApplication : public QApplication {
  public:
    // ANSWERS: an answer of the measured kind that the window took in.
    enum Share { ANSWERS, PAINT, TIMERS, SIGNALS, OTHER, SHARES };
    static constexpr std::array<const char*, SHARES> SHARE_NAMES = {"answers", "paint", "timers",
                                                                    "signals", "other"};
    struct Span {
        double start_ms, end_ms;
        Share share;
        int tag;  // answers: what the benchmark marked them with
    };

    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool handled = PaintLedger::instance().deliver(
                receiver, event, [&] { return QApplication::notify(receiver, event); });
            --depth_;
            return handled;
        }
        const double start = now_ms();
        event_start_ms_ = start;
        answer_tag_.reset();
        Share share = share_of(event->type());
        const bool handled = PaintLedger::instance().deliver(
            receiver, event, [&] { return QApplication::notify(receiver, event); });
        if (answer_tag_) share = ANSWERS;
        const double end = now_ms();
        busy_ms_[share] += end - start;
        const Span span{start, end, share, answer_tag_.value_or(0)};
        if (keeping_) spans_.push_back(span);
        event_start_ms_ = 0.0;
        --depth_;
        if (share == ANSWERS && on_answer) on_answer(span);
        return handled;
    }

    // The window took in an answer of the measured kind inside the event now running.
    void mark_answer(int tag = 0) { answer_tag_ = tag; }
    // Start of the outermost event now running on the interface thread; 0 outside one.
    double event_start_ms() const { return event_start_ms_; }
    void restart() {
        busy_ms_ = {};
        spans_.clear();
        keeping_ = true;
    }
    double busy_ms(Share share) const { return busy_ms_[share]; }
    const std::vector<Span>& spans() const { return spans_; }
    // Time each kind of event ran within [from, to].
    std::array<double, SHARES> busy_between(double from, double to) const {
        std::array<double, SHARES> sum{};
        // Spans are in time order; skip those that ended before `from`.
        auto it = std::lower_bound(spans_.begin(), spans_.end(), from,
                                   [](const Span& s, double t) { return s.end_ms < t; });
        for (; it != spans_.end() && it->start_ms <= to; ++it)
            sum[it->share] +=
                std::max(0.0, std::min(it->end_ms, to) - std::max(it->start_ms, from));
        return sum;
    }

    // Called at the end of every event that carried a marked answer.
    std::function<void(const Span&)> on_answer;

  private:
    static Share share_of(QEvent::Type type) {
        switch (type) {
            case QEvent::UpdateRequest:
            case QEvent::UpdateLater:
            case QEvent::Paint:
            case QEvent::LayoutRequest:
            case QEvent::Polish:
            case QEvent::PolishRequest:
            case QEvent::StyleChange:
                return PAINT;
            case QEvent::Timer:
                return TIMERS;
            case QEvent::MetaCall:
                return SIGNALS;
            default:
                return OTHER;
        }
    }

    int depth_ = 0;
    std::optional<int> answer_tag_;
    double event_start_ms_ = 0.0;
    std::array<double, SHARES> busy_ms_{};
    std::vector<Span> spans_;
    bool keeping_ = false;
};

inline AnswerTimedApplication& timed_app() {
    return *static_cast<AnswerTimedApplication*>(QCoreApplication::instance());
}

// A bus with a note of when each request of one function goes out (inside the send, with the
// start of the interface-thread event that sent it) and when each of its answers comes off the
// bus (the receive thread, before the worker decodes it).
class StampedBus : public CanBus {
  public:
    struct Stamp {
        double at_ms;
        bool request;
        int key;
        double event_start_ms;  // requests: the event they were sent from
    };
    // What pairs a request with its answer (a parameter number, a sample index); none for a
    // frame that is not measured.
    using Key = std::function<std::optional<int>(bool request, ByteView payload)>;

    StampedBus(std::shared_ptr<CanBus> inner, int function, Key key)
        : inner_(std::move(inner)), function_(function), key_(std::move(key)) {}

    void send(const CanMessage& message, std::optional<double> timeout) override {
        const double at = now_ms();
        inner_->send(message, timeout);
        note(message, at);
    }
    std::optional<CanMessage> recv(double timeout) override {
        auto message = inner_->recv(timeout);
        if (message) note(*message, now_ms());
        return message;
    }
    void shutdown() override { inner_->shutdown(); }

    std::vector<Stamp> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(stamps_, {});
    }

  private:
    void note(const CanMessage& message, double at) {
        const int code = int(message.arbitration_id >> 8);
        const bool request = code == function_;
        if (!request && code != function_ + CAN_RESPONSE_OFFSET) return;
        const auto frame =
            decode_commander_frame(message.arbitration_id, message.is_extended_id, message.data);
        if (!frame) return;
        const std::optional<int> key = key_(request, frame->payload);
        if (!key) return;
        const bool interface_thread = QThread::currentThread() == qApp->thread();
        const double event_start = request && interface_thread ? timed_app().event_start_ms() : 0;
        std::lock_guard lock(mutex_);
        stamps_.push_back({at, request, *key, event_start});
    }

    std::shared_ptr<CanBus> inner_;
    const int function_;
    const Key key_;
    std::mutex mutex_;
    std::vector<Stamp> stamps_;
};

// Mean time from a request until its answer came off the bus.
inline double bus_part_ms(const std::vector<StampedBus::Stamp>& stamps) {
    double sum = 0.0;
    int count = 0;
    for (size_t i = 0; i + 1 < stamps.size(); ++i)
        if (stamps[i].request && !stamps[i + 1].request && stamps[i].key == stamps[i + 1].key) {
            sum += stamps[i + 1].at_ms - stamps[i].at_ms;
            ++count;
        }
    return count ? sum / count : 0.0;
}
