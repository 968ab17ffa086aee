// veltrane-sim: serves simulated drives as a serial SLCAN-FD adapter on a pseudo-terminal (the
// device path is the first line of output) or on Qt's virtual CAN bus, until interrupted.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "can/qt_can_bus.h"
#include "can/slcan_fd_bus.h"
#include "common/numeric_locale.h"
#include "sim/sim_backend.h"
#include "sim/sim_network.h"

namespace {

// Bridges a network of simulated drives to an outside host. The options are checked in full before
// the network is filled with drives and passed to one of two serving functions. In both, the
// calling thread carries host frames into the network while background threads carry the drives'
// frames out. All these loops share one stop flag and wait with short timeouts so that they notice
// it. On the way out the network ports are closed and the threads joined before the host side is
// closed.
Q_LOGGING_CATEGORY(lc_sim_tool, "veltrane.sim")

std::atomic<bool> g_stop{false};

// Only stores the flag, since little else is allowed inside a signal handler; the serving loops
// see it and do the closing themselves.
void on_signal(int) {
    g_stop = true;
}

// The values in force come from the defaults in parse()'s option table, which overwrite these. The
// two sets agree, for example on 63 status bytes and 400 trace samples, and should be changed
// together.
struct Options {
    int drives = 1;
    // One ID per drive, in drive order; main() indexes it by drive number. Repeated IDs are
    // allowed.
    std::vector<int> nodes;
    size_t status_bytes = 63;
    int data_bitrate = 1000000;
    bool virtualcan = false;
    QString channel = QStringLiteral("can0");
    SimFaults faults;
    bool timing = false;
    int trace_samples = 400;
    // Empty unless the option was given, so no code value has to stand for "off".
    std::optional<int> calibration_failure;
    bool dyno = false;
};

// Exits without unwinding the stack, which is acceptable because only parse() calls it, before any
// port or thread exists. Being noreturn, it also lets callers use a checked value straight after
// the test.
[[noreturn]] void usage_error(const QString& text) {
    std::cerr << "veltrane-sim: " << text.toStdString() << "\n(see --help)\n";
    std::exit(2);
}

// The timings come from the same default profile that main() gives the drives, so the help follows
// a change there. The figures in the last sentence are plain text and have to be edited by hand.
// Each arg() fills the lowest marker left, so the calls must keep the order %1 to %5.
QString dyno_help() {
    const SimDynoProfile d;
    return QStringLiteral(
               "A dynamometer on every drive's output plays a load test from each enable in "
               "direct-current mode until the next disable: %1 s free run, a %2 s load ramp to "
               "%3 N·m (a stall), a %4 s hold with a %5 s current collapse, then the load is let "
               "go. About 10 s at 2 A and a 6.8 rad/s current-mode speed limit.")
        .arg(d.free_seconds)
        .arg(d.ramp_seconds)
        .arg(d.load_nm)
        .arg(d.hold_seconds)
        .arg(d.collapse_seconds);
}

Options parse(const QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Simulated CAN-FD servo drives. By default one drive at node 1 behind a serial SLCAN-FD\n"
        "adapter on a pseudo-terminal; the first line of output is its device path, to be used\n"
        "as the channel of the \"ORVA SLCAN-FD\" interface. Runs until interrupted (Ctrl+C).\n"
        "Exit status: 0 when ended by Ctrl+C or SIGTERM (its normal end), 1 failed, 2 usage "
        "error.");
    parser.addHelpOption();
    parser.addOptions({
        {"drives", "Number of drives (1 to 16).", "count", "1"},
        {"nodes",
         "Comma-separated node IDs, one per drive; missing ones continue after the last "
         "(default 1, 2, ...). Repeat a node to show an ID conflict.",
         "list"},
        {"status-bytes", "Length of the status reply: 15, 31 or 63.", "bytes", "63"},
        {"data-bitrate", "Data phase the drives start at: 1000000 or 5000000.", "bps", "1000000"},
        {"virtualcan",
         "Serve on Qt's virtual CAN bus instead of a pseudo-terminal; frames with the "
         "bit-rate switch are taken as the 5 Mbit/s data phase."},
        {"channel", "Virtual CAN channel name.", "name", "can0"},
        {"drop", "Probability that a reply is lost (0 to 1).", "p", "0"},
        {"duplicate", "Probability that a reply arrives twice (0 to 1).", "p", "0"},
        {"delay-ms", "Delay of every reply, in milliseconds.", "ms", "0"},
        {"jitter-ms", "Random extra delay of a reply, up to this many milliseconds.", "ms", "0"},
        {"seed", "Seed of the fault injection.", "n", "1"},
        {"trace-samples",
         "Samples the high-speed recorder freezes around a protective stop (1 to 65535).", "n",
         "400"},
        {"calibration-failure",
         "Make every calibration fail with this detail code (1 to 255), at the stage that would "
         "detect it.",
         "code"},
        {"dyno", dyno_help()},
        {"timing",
         "Model bus time at the configured rates and flash program and erase times, so that\n"
         "exchanges such as a firmware upload take as long as on a real drive."},
    });
    // Ends the program itself for --help and for unknown options.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        usage_error("unexpected argument " + parser.positionalArguments().first());

    // NaN fails both comparisons, so the range is checked as "within", not "not outside".
    auto number = [&](const char* name, double lo, double hi) {
        bool ok = false;
        // Exponent forms are accepted too: 1e6 is read as 1000000.
        const double v = parser.value(name).toDouble(&ok);
        // Ten significant digits let the message show the seed limit as 4294967295, not as
        // 4.29497e+09.
        if (!ok || !(v >= lo && v <= hi))
            usage_error(QStringLiteral("--%1 must be a number from %2 to %3")
                            .arg(name)
                            .arg(lo, 0, 'g', 10)
                            .arg(hi, 0, 'g', 10));
        return v;
    };
    // The range is checked first, so the callers' casts to integer types cannot overflow. A double
    // holds whole numbers of this size exactly.
    auto whole = [&](const char* name, double lo, double hi) {
        const double v = number(name, lo, hi);
        if (v != std::floor(v))
            usage_error(QStringLiteral("--%1 must be a whole number").arg(name));
        return v;
    };
    Options o;
    o.drives = int(whole("drives", 1, 16));
    QString error;
    const auto nodes = sim_drive_nodes(o.drives, parser.value("nodes"), &error);
    if (!nodes) usage_error("--nodes: " + error);
    o.nodes = *nodes;
    o.status_bytes = size_t(whole("status-bytes", 15, 63));
    // The range alone would let 20 through; only these three lengths are accepted.
    if (o.status_bytes != 15 && o.status_bytes != 31 && o.status_bytes != 63)
        usage_error("--status-bytes must be 15, 31 or 63");
    o.data_bitrate = int(whole("data-bitrate", 1000000, 5000000));
    if (o.data_bitrate != 1000000 && o.data_bitrate != 5000000)
        usage_error("--data-bitrate must be 1000000 or 5000000");
    o.virtualcan = parser.isSet("virtualcan");
    o.channel = parser.value("channel");
    o.faults.drop = number("drop", 0, 1);
    o.faults.duplicate = number("duplicate", 0, 1);
    // Given in milliseconds, kept in seconds: 250 becomes 0.25.
    o.faults.delay = number("delay-ms", 0, 60000) / 1000.0;
    o.faults.jitter = number("jitter-ms", 0, 60000) / 1000.0;
    o.faults.seed = uint32_t(whole("seed", 0, 4294967295.0));
    o.timing = parser.isSet("timing");
    o.dyno = parser.isSet("dyno");
    o.trace_samples = int(whole("trace-samples", 1, 65535));
    // This option has no default, so reading it when absent would give an empty text and a usage
    // error.
    if (parser.isSet("calibration-failure"))
        o.calibration_failure = int(whole("calibration-failure", 1, 255));
    return o;
}

// The adapter side of a pseudo-terminal: the host opens the slave as its serial port.
int serve_pty(SimNetwork& network) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave cannot be opened until both grantpt() and unlockpt() have succeeded.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("veltrane-sim: pseudo-terminal");
        return 1;
    }
    const std::string path = ::ptsname(master);
    // Holding the slave open keeps the master readable between host sessions, and raw mode
    // keeps CR bytes as they are until the host sets its own mode.
    const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave >= 0 && ::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    // Printed after raw mode is set, so a host that opens the path at once finds it ready. The
    // flush matters when the output is a pipe.
    std::cout << path << std::endl;

    auto port = network.attach(1000000);  // the adapter runs 1M / 1M
    // Both threads write to the master: this one acknowledges commands, the other sends frames.
    // The lock keeps each text in one piece.
    std::mutex write_mutex;
    std::atomic<bool> channel_open{false};
    auto write_all = [&](const std::string& text) {
        std::lock_guard lock(write_mutex);
        size_t done = 0;
        while (done < text.size()) {
            // A write may take only part of the text, so the loop continues from there; on an
            // error the rest is dropped.
            const ssize_t n = ::write(master, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += size_t(n);
        }
    };

    std::thread to_host([&] {
        while (!g_stop) {
            std::optional<CanMessage> m;
            try {
                m = port->receive(0.1);
            } catch (const BusError& e) {
                qCDebug(lc_sim_tool) << "the simulated bus port closed:" << e.what();
                return;
            }
            // Frames that arrive while the channel is closed are still taken from the port and
            // dropped, so no backlog reaches the host when it opens.
            if (m && channel_open) write_all(SlcanFdBus::encode_message(*m));
        }
    });

    // Keeps an unfinished line between reads, as a command may arrive in pieces.
    std::string buffer;
    while (!g_stop) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0) {
            // poll() returns at once on a hang-up, so without this pause a failing read would
            // spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        buffer.append(chunk, size_t(n));
        // One read can bring several commands: "O\rC\r" gives two passes, and text after the last
        // CR stays in the buffer.
        for (size_t cr; (cr = buffer.find('\r')) != std::string::npos;) {
            const std::string line = buffer.substr(0, cr);
            buffer.erase(0, cr + 1);
            if (line.empty()) continue;
            switch (line[0]) {
                case 'O':
                    // Set before the acknowledgement, so frames are already being forwarded when
                    // the host sees it.
                    channel_open = true;
                    write_all("\r");
                    break;
                case 'C':
                    channel_open = false;
                    write_all("\r");
                    break;
                // Acknowledged without effect: the port keeps the rate it was attached with.
                case 'S':
                case 'Y':
                    write_all("\r");
                    break;
                default:
                    // Everything else is tried as a frame. Text that does not decode, or a frame
                    // sent while the channel is closed, is dropped without an answer.
                    if (auto m = SlcanFdBus::decode_line(line); m && channel_open)
                        port->transmit(*m);
            }
        }
    }
    port->close();
    // The thread writes to the master and uses locals of this function, so it must end before the
    // descriptors are closed and the function returns.
    to_host.join();
    if (slave >= 0) ::close(slave);
    ::close(master);
    return 0;
}

// Qt's virtual bus has no data rate, so the bit-rate switch flag stands for the 5M data phase.
int serve_virtualcan(SimNetwork& network, const QString& channel) {
    std::shared_ptr<CanBus> bus;
    try {
        bus = std::make_shared<QtCanBus>(QStringLiteral("virtualcan"), channel, 1000000, 5000000);
    } catch (const BusError& e) {
        std::cerr << "veltrane-sim: " << e.what() << "\n";
        return 1;
    }
    std::cout << "virtualcan:" << channel.toStdString() << std::endl;
    // One port for each data rate. Host frames go to one of them, while both are pumped for
    // replies.
    auto slow = network.attach(1000000), fast = network.attach(5000000);
    std::vector<std::thread> pumps;
    for (auto port : {slow, fast})
        pumps.emplace_back([port, bus] {
            bool failing = false;  // reported once per run of failures
            while (!g_stop) {
                try {
                    // A frame whose sending fails is not tried again; the next pass takes a new
                    // one.
                    if (auto m = port->receive(0.1)) bus->send(*m);
                    // A quiet wait clears this as well, so a failure after a pause is reported
                    // again.
                    failing = false;
                } catch (const BusError& e) {
                    // Errors while stopping are expected, as the ports are being closed, and are
                    // not reported.
                    if (g_stop) return;
                    if (!failing)
                        qCWarning(lc_sim_tool)
                            << "forwarding frames to the virtual bus fails:" << e.what();
                    failing = true;
                }
            }
        });
    while (!g_stop) {
        try {
            // Frames not marked as received are skipped; an echo of a drive's own reply would
            // otherwise be fed back into the network.
            if (auto m = bus->recv(0.1); m && m->is_rx)
                (m->bitrate_switch ? fast : slow)->transmit(*m);
        } catch (const BusError& e) {
            std::cerr << "veltrane-sim: " << e.what() << "\n";
            // Stops the pumps as well as this loop, so the joins below can finish.
            g_stop = true;
        }
    }
    slow->close();
    fast->close();
    for (auto& t : pumps) t.join();
    // Comes after the joins because the pumps send on this bus until they end.
    bus->shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    use_point_decimals();
    QCoreApplication::setApplicationName("veltrane-sim");
    const Options options = parse(app);

    // The flags stay 0, without SA_RESTART, so a blocked read or write in the thread that takes
    // the signal returns instead of resuming.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A script may read the path and close the pipe; later output then fails with an error instead
    // of killing the program.
    std::signal(SIGPIPE, SIG_IGN);

    SimNetwork network;
    for (int i = 0; i < options.drives; ++i) {
        SimDriveConfig config;
        config.node = options.nodes[size_t(i)];
        config.status_bytes = options.status_bytes;
        config.data_bitrate = options.data_bitrate;
        config.trace_samples = options.trace_samples;
        config.calibration_failure = options.calibration_failure;
        if (options.dyno) config.dyno = SimDynoProfile{};
        network.add_drive(config);
    }
    // Faults and timing are set before a serving function attaches its ports, so they hold from
    // the first frame.
    network.set_faults(options.faults);
    network.set_timing({options.timing});
    return options.virtualcan ? serve_virtualcan(network, options.channel) : serve_pty(network);
}
