// veltrane-cli: the drive bus from scripts and production benches, on the same back ends as
// the window. Exit statuses: 0 done, 1 a device, bus or file failure, 2 an argument error,
// 130 or 143 interrupted by SIGINT or SIGTERM.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

#include "can/frame_format.h"
#include "cli_diagnostics.h"
#include "cli_output.h"
#include "common/clock.h"
#include "common/numeric_locale.h"
#include "common/qt_text.h"
#include "common/stop_signals.h"
#include "long_options.h"
#include "ota/ota_worker.h"
#include "ota/param_client.h"
#include "params/flash_catalogue.h"
#include "params/param_file.h"
#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "protocol/payloads.h"
#include "recording/candump.h"
#include "sim/sim_backend.h"

namespace {

Q_LOGGING_CATEGORY(lc_cli, "veltrane.cli")

const char* const USAGE =
    "usage: veltrane-cli [--interface NAME] [--channel CHANNEL] [--data-bitrate BPS] [--node N]\n"
    "                    [--timeout SECONDS] [--json] COMMAND [ARGS]\n";

// Help tables are wrapped to this many columns.
constexpr size_t HELP_WIDTH = 100;

struct CommandSpec {
    const char* name;
    std::vector<LongOption> options;  // its own, read after the command word
    std::vector<const char*> synopses;
    const char* description;
};

const std::vector<CommandSpec> COMMANDS = {
    {"scan",
     {},
     {"scan"},
     "Enumerate every drive on the bus: node, UID, version, bootloader or application; drives "
     "that share a node are marked as a conflict."},
    {"status",
     {{"--interval", true}, {"--count", true}},
     {"status [--interval SECONDS] [--count N]"},
     "One status record of --node, or N records (0: until interrupted) every SECONDS (at most "
     "86400), decoded, with the derived output values (the gear ratio is read from the drive). On "
     "a recording (--interface replay): the "
     "recorded status answers of --node with their recorded times, at least SECONDS of recorded "
     "time apart, every one (or the first N) to the end of the file."},
    {"param",
     {},
     {"param get NUMBER...", "param set NUMBER VALUE", "param save", "param factory-reset"},
     "Read, write, save to flash or restore factory parameters of --node. NUMBER is decimal or "
     "0x-hex. A get prints every NUMBER and exits with status 1 when the drive lacks one of "
     "them."},
    {"set-node",
     {{"--uid", true}, {"--node", true}},
     {"set-node --uid UID --node N"},
     "Give the drive with that 24-digit UID the node ID N (sent to every drive)."},
    {"params",
     {{"--force", false}},
     {"params dump FILE", "params restore FILE [--force]"},
     "Every readable catalogue parameter of --node to a JSON file, and back: only writable ones, "
     "each range-checked before anything is written, then saved to flash. A restore prints what "
     "it changed and refuses a file made on another firmware version unless --force is given."},
    {"upgrade",
     {{"--nodes", true}},
     {"upgrade FILE [--nodes N,N,...]"},
     "Put the firmware image FILE into each of the nodes in turn (default: --node) through the "
     "drive's bootloader. Before each upgrade the node's catalogue parameters are saved beside "
     "the image as <name>_node<N>_params.json; afterwards the new version is read back and every "
     "parameter that changed is listed. Ends with one line per node; a node that fails does not "
     "stop the others."},
    {"monitor",
     {{"--duration", true}, {"--format", true}},
     {"monitor [--duration SECONDS]", "monitor [--format text|candump]"},
     "Print every frame on the bus: time, direction, identifier, length, hex data, meaning; or, "
     "with --format candump, as candump log lines that canplayer replays (interface can0, or the "
     "channel of socketcan and virtualcan). Runs until interrupted or for the given time (at most "
     "30 days; 0: until interrupted); on a recording, to its end, with the recorded times and "
     "directions."},
    {"snapshot",
     {},
     {"snapshot"},
     "Read the latched protective-fault snapshot and the runtime diagnostics of --node (75 "
     "parameters, one every 35 ms) and print the diagnosis; with --json every value. Exit "
     "status 1 when the firmware has no snapshot or answers are missing."},
    {"trace",
     {},
     {"trace FILE.csv"},
     "Download the high-speed fault trace the drive froze at its last trigger into FILE.csv, "
     "with its summary beside it as FILE.txt. Nothing on the drive changes."},
    {"calibrate",
     {{"--yes", false}, {"--model", true}},
     {"calibrate --yes [--model phi12_1204|phi16_dual|phi25]"},
     "Run the drive's motor calibration: the motor is energized and turns a little, so it must "
     "be unloaded and free to turn; --yes confirms that. Prints the stages as they pass; exit "
     "status 0 when the calibration completed, 1 with the decoded failure."},
    {"convert",
     {},
     {"convert FILE.csv FILE.log", "convert OUT"},
     "Convert a frame recording (the window's CAN frame CSV) into a candump log, every frame as "
     "an extended CAN-FD frame. Opens no bus. With --interface replay, the recording given as the "
     "channel (a frame CSV or a candump log) is written to OUT: a frame CSV when OUT ends in .csv, "
     "else a candump log; lines "
     "that cannot be read are skipped and counted."},
};

constexpr LongOption GLOBAL_OPTIONS[] = {
    {"--help", false}, {"--interface", true}, {"--channel", true}, {"--data-bitrate", true},
    {"--node", true},  {"--timeout", true},   {"--json", false},
};

struct HelpRow {
    std::vector<std::string> terms;
    std::string description;
};

const std::vector<HelpRow> OPTION_HELP = {
    {{"--interface NAME"},
     "back end: " + adapter_names_text(adapters_with_simulator(nullptr)).toStdString() +
         " (default: simulator)"},
    {{"--channel CHANNEL"},
     "channel of that back end; for replay, the recording (a frame CSV or a candump log), "
     "played as fast as possible"},
    {{"--data-bitrate BPS"}, "1000000 or 5000000 (default 1000000)"},
    {{"--node N"}, "drive node, 0..254 (default 1)"},
    {{"--timeout SECONDS"}, "reply time-out, above 0 and at most 60 (default 1.5)"},
    {{"--json"}, "one JSON object per line"},
    {{"-h, --help"}, "this text; COMMAND --help for one command"},
};

std::string exit_status_help() {
    std::string out;
    for (const std::string& line :
         wrap_words("exit status: 0 done, 1 failed (drive, bus or file), 2 usage error, 130 "
                    "interrupted by Ctrl+C (SIGINT), 143 by SIGTERM; a second Ctrl+C ends the "
                    "program at once",
                    HELP_WIDTH))
        out += line + "\n";
    return out;
}

const char* const OPTIONS_HEADING =
    "options (before or after the command; a long name may be shortened while it stays "
    "unambiguous):\n";

// Terms at two spaces, every description in one column right of the widest term; a row's
// terms and its wrapped description lines run side by side.
std::string help_table(const std::vector<HelpRow>& rows) {
    size_t widest = 0;
    for (const HelpRow& row : rows)
        for (const std::string& term : row.terms) widest = std::max(widest, term.size());
    const size_t column = 2 + widest + 2;
    std::string out;
    for (const HelpRow& row : rows) {
        const std::vector<std::string> text =
            wrap_words(row.description, column + 20 < HELP_WIDTH ? HELP_WIDTH - column : 20);
        for (size_t n = 0; n < std::max(row.terms.size(), text.size()); ++n) {
            std::string line = "  " + (n < row.terms.size() ? row.terms[n] : std::string());
            if (n < text.size()) line += std::string(column - line.size(), ' ') + text[n];
            out += line + "\n";
        }
    }
    return out;
}

void print_help() {
    std::vector<HelpRow> rows;
    for (const CommandSpec& c : COMMANDS)
        rows.push_back({{c.synopses.begin(), c.synopses.end()}, c.description});
    std::cout << USAGE << "\ncommands:\n"
              << help_table(rows) << "\n"
              << OPTIONS_HEADING << help_table(OPTION_HELP) << "\n"
              << exit_status_help();
}

void print_command_help(const CommandSpec& c) {
    for (size_t n = 0; n < c.synopses.size(); ++n)
        std::cout << (n == 0 ? "usage: " : "       ") << "veltrane-cli [options] " << c.synopses[n]
                  << "\n";
    std::cout << "\n";
    for (const std::string& line : wrap_words(c.description, HELP_WIDTH - 2))
        std::cout << "  " << line << "\n";
    std::cout << "\n" << OPTIONS_HEADING << help_table(OPTION_HELP) << "\n" << exit_status_help();
}

struct Options {
    QString interface = INTERFACE_SIMULATOR;
    QString channel;
    int data_bitrate = 1000000;
    int node = 1;
    double timeout = 1.5;
    bool json = false;
    bool help = false;  // the rest of the command line was not read
    const CommandSpec* command = nullptr;
    QStringList operands;                // the command's own arguments
    std::map<std::string, QString> own;  // the command's own options, by full name

    std::optional<QString> own_option(const std::string& name) const {
        const auto it = own.find(name);
        if (it == own.end()) return std::nullopt;
        return it->second;
    }
};

int parse_int(const QString& text, const char* what) {
    bool ok = false;
    const bool hex = text.startsWith("0x", Qt::CaseInsensitive);
    // A sign belongs before the prefix, not after it: "0x-1" is no number.
    const bool signed_digits = hex && (text.mid(2).startsWith('-') || text.mid(2).startsWith('+'));
    const int value = hex ? text.mid(2).toInt(&ok, 16) : text.toInt(&ok, 10);
    if (!ok || signed_digits)
        throw ArgumentError(std::string(what) + ": not a whole number: " + text.toStdString());
    return value;
}

// A parameter number: it goes out as 16 bits, and a larger one would address another parameter.
int parse_param_number(const QString& text) {
    const int number = parse_int(text, "NUMBER");
    if (number < 0 || number > 0xFFFF)
        throw ArgumentError("NUMBER must be 0..0xFFFF, not " + text.toStdString());
    return number;
}

// The catalogue decides what `param set` may send: a writable entry, and a value within its
// range. Anything else is refused before the drive is asked.
void check_param_write(int number, double value) {
    char text[160];
    const FlashParamCfg* cfg = find_flash_param(uint16_t(number));
    if (!cfg)
        std::snprintf(text, sizeof text,
                      "param set: 0x%04X is not in the parameter catalogue; nothing was written",
                      number);
    else if (!cfg->writable || !cfg->min || !cfg->max)
        std::snprintf(text, sizeof text, "param set: 0x%04X is read-only; nothing was written",
                      number);
    else if (!param_value_within_range(value, *cfg->min, *cfg->max))
        std::snprintf(text, sizeof text,
                      "param set: 0x%04X: value out of range %g..%g; nothing was written", number,
                      *cfg->min, *cfg->max);
    else
        return;
    throw ArgumentError(text);
}

enum class MonitorFormat { Text, Candump };

// The replay control of --interface when it plays a recording back; null otherwise.
ReplayControl* replay_control(const Options& o) {
    const AdapterSpec* row = find_adapter(adapter_table(), o.interface);
    return row ? row->replay.get() : nullptr;
}

// Read before the bus is opened, so that a wrong value costs no connection.
MonitorFormat monitor_format(const Options& o) {
    const QString format = o.own_option("--format").value_or("text");
    if (format != "text" && format != "candump")
        throw ArgumentError("monitor: --format must be text or candump, not " +
                            format.toStdString());
    if (format == "candump" && o.json)
        throw ArgumentError("monitor: --json and --format candump exclude each other");
    return format == "candump" ? MonitorFormat::Candump : MonitorFormat::Text;
}

// candump names the interface a frame came from. A socketcan or virtualcan channel is such a
// name already (can1, vcan0); a serial or USB adapter's channel is a device path or a serial
// number, so those logs say can0, the name canplayer maps by default.
std::string candump_interface(const Options& o) {
    const bool named = o.interface == "socketcan" || o.interface == "virtualcan";
    const bool usable = !o.channel.isEmpty() &&
                        std::none_of(o.channel.begin(), o.channel.end(),
                                     [](QChar c) { return c.isSpace() || c == '(' || c == ')'; });
    return named && usable ? o.channel.toStdString() : "can0";
}

double parse_real(const QString& text, const char* what) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        throw ArgumentError(std::string(what) + ": not a number: " + text.toStdString());
    return value;
}

// A time in seconds from `min` to `max`; with `above_min`, `min` itself is refused.
double parse_seconds(const QString& text, const char* what, double min, double max,
                     bool above_min = false) {
    const double value = parse_real(text, what);
    if (value < min || (above_min && value == min) || value > max) {
        char range[112];
        std::snprintf(range, sizeof range, ": must be %s %.10g and at most %.10g seconds, not ",
                      above_min ? "above" : "at least", min, max);
        throw ArgumentError(what + std::string(range) + text.toStdString());
    }
    return value;
}

// Longest reply time-out, status interval and monitor duration: beyond these a value is a
// mistake (and a sleep of 1e20 s overflows the clock).
constexpr double TIMEOUT_MAX_S = 60;
constexpr double INTERVAL_MAX_S = 86400;
constexpr double DURATION_MAX_S = 30 * 86400;

bool owns(const CommandSpec* command, std::string_view name) {
    if (!command) return false;
    return std::any_of(command->options.begin(), command->options.end(),
                       [&](const LongOption& o) { return name == o.name; });
}

// Before the command word only the global options; after it the command's own as well, which
// take the place of a global one of the same name (set-node's --node is the new node).
std::vector<LongOption> known_options(const CommandSpec* command) {
    std::vector<LongOption> known;
    for (const LongOption& o : GLOBAL_OPTIONS)
        if (!owns(command, o.name)) known.push_back(o);
    if (command) known.insert(known.end(), command->options.begin(), command->options.end());
    return known;
}

void apply_global(Options& o, std::string_view name, const QString& value) {
    if (name == "--help") {
        o.help = true;
    } else if (name == "--interface") {
        o.interface = value;
    } else if (name == "--channel") {
        o.channel = value;
    } else if (name == "--data-bitrate") {
        o.data_bitrate = parse_int(value, "--data-bitrate");
        if (o.data_bitrate != 1000000 && o.data_bitrate != 5000000)
            throw ArgumentError("--data-bitrate must be 1000000 or 5000000");
    } else if (name == "--node") {
        o.node = parse_int(value, "--node");
        if (o.node < 0 || o.node > 254) throw ArgumentError("--node must be 0..254");
    } else if (name == "--timeout") {
        o.timeout = parse_seconds(value, "--timeout", 0, TIMEOUT_MAX_S, true);
    } else if (name == "--json") {
        o.json = true;
    }
}

Options parse(const QStringList& args) {
    Options o;
    bool options_ended = false;  // after "--" every argument is an operand
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (!options_ended && a == QStringLiteral("--")) {
            options_ended = true;
        } else if (!options_ended && a == QStringLiteral("-h")) {
            o.help = true;
        } else if (!options_ended && is_long_option(a)) {
            const std::vector<LongOption> known = known_options(o.command);
            const auto [option, value] = read_long_option(args, i, known);
            if (owns(o.command, option->name))
                o.own[option->name] = value;
            else
                apply_global(o, option->name, value);
        } else if (!o.command) {
            const auto spec = std::find_if(COMMANDS.begin(), COMMANDS.end(),
                                           [&](const CommandSpec& c) { return a == c.name; });
            if (spec == COMMANDS.end()) throw ArgumentError("unknown command " + a.toStdString());
            o.command = &*spec;
        } else {
            o.operands << a;
        }
        // Help is given for what was read so far, as argparse does.
        if (o.help) return o;
    }
    return o;
}

std::string fixed(std::optional<double> v, int decimals) {
    if (!v) return "--";
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, *v);
    return text;
}

QJsonValue json_number(std::optional<double> v) {
    return v ? QJsonValue(*v) : QJsonValue();
}

struct ParamsCommand;

// One bus to one drive for the length of a command.
class Session {
  public:
    Session(const Options& o, const CanWorker::BusOpener& open_bus, int node)
        : options_(o), node_(node) {
        bus_ = open_bus(o.interface, o.channel, 1000000, o.data_bitrate);
        client_ = std::make_unique<ParamClient>(bus_, node, o.timeout);
        client_->transport().bitrate_switch = o.data_bitrate > 1000000;
    }
    ~Session() {
        try {
            bus_->shutdown();
        } catch (const std::exception& e) {
            qCWarning(lc_cli) << "closing the bus failed:" << e.what();
        }
    }

    int scan();
    int status(const QStringList& args);
    // The status answers of a recording played back.
    int recorded_status(double interval, int count);
    void print_status(const StatusRecord& record, std::optional<double> ratio,
                      const LocalStamp& stamp);
    int param(QStringList args);
    int set_node(const QStringList& args);
    int monitor(const QStringList& args, MonitorFormat format);
    void print_frame(const CanMessage& m, bool recorded, MonitorFormat format,
                     const std::string& interface);
    int params(const ParamsCommand& command);

    DeviceInfo identity() {
        const Bytes reply = client_->transport().request(FC_READ_VERSION);
        const auto device = unpack_device_info(reply);
        if (!device) throw OtaRuntimeError("the drive did not identify itself");
        return *device;
    }
    // Every catalogue parameter the drive knows, with the drive's identity.
    ParamFile read_catalogue(const DeviceInfo& device);

  private:
    // The next frame before `deadline`, or none when it passed; the wait is cut in short
    // slices so that Ctrl+C ends it.
    std::optional<CanMessage> receive_until(double deadline) {
        for (double left; (left = deadline - monotonic_seconds()) > 0;) {
            throw_if_interrupted();
            if (auto m = bus_->recv(std::min(left, OtaClient::POLL_S))) return m;
        }
        return std::nullopt;
    }
    void send(int function, int node, const Bytes& payload) {
        CanMessage m;
        m.arbitration_id = commander_id(function, node);
        m.data = pack_commander(payload);
        m.is_extended_id = m.is_fd = true;
        m.bitrate_switch = options_.data_bitrate > 1000000;
        bus_->send(m, options_.timeout);
    }

    const Options& options_;
    int node_;
    std::shared_ptr<CanBus> bus_;
    std::unique_ptr<ParamClient> client_;
};

int Session::scan() {
    send(CAN_FUNC_ENUMERATE, CAN_NODE_BROADCAST, {});
    std::map<std::string, DeviceInfo> devices;
    const double deadline = monotonic_seconds() + options_.timeout;
    while (const auto m = receive_until(deadline)) {
        const auto frame = decode_commander_frame(m->arbitration_id, m->is_extended_id, m->data);
        if (!frame || frame->function != CAN_FUNC_ENUMERATE) continue;
        if (auto device = unpack_device_info(frame->payload)) devices[device->uid] = *device;
    }
    std::map<int, int> per_node;
    for (const auto& [uid, d] : devices) ++per_node[d.node];
    std::vector<DeviceInfo> sorted;
    for (const auto& [uid, d] : devices) sorted.push_back(d);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return std::tie(a.node, a.uid) < std::tie(b.node, b.uid);
    });
    for (const DeviceInfo& d : sorted) {
        const bool conflict = per_node[d.node] > 1;
        const char* kind = d.in_bootloader ? "bootloader" : "application";
        if (options_.json)
            print_json({{"node", d.node},
                        {"uid", QString::fromStdString(d.uid)},
                        {"version", QString::fromStdString(d.version)},
                        {"kind", kind},
                        {"conflict", conflict}});
        else
            std::printf("node %3d  UID %s  %s  %s%s\n", d.node, d.uid.c_str(), d.version.c_str(),
                        kind, conflict ? "  [ID conflict]" : "");
    }
    if (!options_.json) std::printf("%zu drive(s)\n", sorted.size());
    return 0;
}

int Session::status(const QStringList& args) {
    const double interval = parse_seconds(options_.own_option("--interval").value_or("0"),
                                          "--interval", 0, INTERVAL_MAX_S);
    const int count =
        parse_int(options_.own_option("--count").value_or(interval > 0 ? "0" : "1"), "--count");
    if (!args.isEmpty())
        throw ArgumentError("status: unexpected argument " + args.first().toStdString());
    if (count < 0) throw ArgumentError("status: --count must not be negative");
    if (bus_->plays_recording())
        return recorded_status(interval, options_.own_option("--count") ? count : 0);
    std::optional<double> ratio;
    if (const auto [value, attribute] = client_->read_param(PARAM_GEAR_RATIO);
        attribute != PARAM_ATTR_MISSING)
        ratio = value;
    for (int n = 0; count == 0 || n < count; ++n) {
        if (n > 0) interruptible_pause(interval);
        const Bytes payload = client_->transport().request(CAN_FUNC_STATUS);
        const auto record = decode_status_reply(payload);
        if (!record)
            throw OtaRuntimeError("status reply too short: " + std::to_string(payload.size()) +
                                  " bytes");
        print_status(*record, ratio, local_stamp_now());
    }
    return 0;
}

int Session::recorded_status(double interval, int count) {
    std::optional<double> ratio;  // from a recorded answer to a gear-ratio read
    std::optional<double> last_printed;
    int printed = 0;
    try {
        while (count == 0 || printed < count) {
            throw_if_interrupted();
            const auto m = bus_->recv(OtaClient::POLL_S);
            if (!m || !m->is_rx || m->is_error_frame) continue;
            const auto frame =
                decode_commander_frame(m->arbitration_id, m->is_extended_id, m->data);
            if (!frame || frame->node != node_) continue;
            if (frame->function == CAN_FUNC_READ_PARAM) {
                const auto reply = unpack_param_reply(frame->payload);
                if (reply && reply->number == PARAM_GEAR_RATIO &&
                    reply->attribute != PARAM_ATTR_MISSING)
                    ratio = reply->value;
                continue;
            }
            if (frame->function != CAN_FUNC_STATUS) continue;
            const auto record = decode_status_reply(frame->payload);
            if (!record || (last_printed && m->timestamp - *last_printed < interval)) continue;
            last_printed = m->timestamp;
            print_status(*record, ratio, local_stamp_at(m->timestamp));
            ++printed;
        }
    } catch (const ReplayFinished& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 0;
}

void Session::print_status(const StatusRecord& r, std::optional<double> ratio,
                           const LocalStamp& stamp) {
    const StatusDiagnostics d = build_status_diagnostics(r, ratio);
    if (options_.json) {
        print_json({{"time", QString::fromStdString(stamp.date_time)},
                    {"node", node_},
                    {"mode", r.mode},
                    {"err", r.err},
                    {"sw", r.sw},
                    {"pos", r.pos},
                    {"vel", r.vel},
                    {"torq", r.torq},
                    {"temperature", json_number(r.temperature)},
                    {"rec", r.rec},
                    {"tec", r.tec},
                    {"motor_encoder_pos", json_number(r.motor_encoder_pos)},
                    {"gearbox_encoder_pos", json_number(r.gearbox_encoder_pos)},
                    {"iq_actual", json_number(r.iq_actual)},
                    {"iq_target", json_number(r.iq_target)},
                    {"gear_ratio", json_number(d.gear_ratio)},
                    {"output_position_deg", json_number(d.output_position_deg)},
                    {"motor_velocity_rad_s", json_number(d.motor_velocity_rad_s)},
                    {"iq_error_a", json_number(d.iq_error_a)}});
    } else {
        std::printf(
            "%s node %d mode %d err 0x%04X pos %s rad (%s deg) vel %s rad/s torq %s N·m temp "
            "%s °C "
            "iq %s/%s A motor %s rad/s\n",
            stamp.time_of_day.c_str(), node_, r.mode, r.err, fixed(r.pos, 3).c_str(),
            fixed(d.output_position_deg, 2).c_str(), fixed(r.vel, 3).c_str(),
            fixed(r.torq, 3).c_str(), fixed(r.temperature, 1).c_str(),
            fixed(r.iq_actual, 3).c_str(), fixed(r.iq_target, 3).c_str(),
            fixed(d.motor_velocity_rad_s, 3).c_str());
    }
    std::fflush(stdout);
}

int Session::param(QStringList args) {
    if (args.isEmpty()) throw ArgumentError("param: get, set, save or factory-reset");
    const QString action = args.takeFirst();
    if (action == "get") {
        if (args.isEmpty()) throw ArgumentError("param get: at least one NUMBER");
        std::vector<int> numbers;
        for (const QString& a : args) numbers.push_back(parse_param_number(a));
        int status = 0;
        for (int number : numbers) {
            const auto [value, attribute] = client_->read_param(number);
            if (attribute == PARAM_ATTR_MISSING) status = 1;
            const char* access = attribute == PARAM_ATTR_WRITABLE  ? "writable"
                                 : attribute == PARAM_ATTR_MISSING ? "missing"
                                                                   : "read-only";
            if (options_.json)
                print_json({{"number", number},
                            {"value", value},
                            {"attribute", attribute},
                            {"access", access}});
            else
                std::printf("0x%04X = %.7g (%s, attribute 0x%02X)\n", number, value, access,
                            attribute);
        }
        return status;
    } else if (action == "set") {
        if (args.size() != 2) throw ArgumentError("param set: NUMBER VALUE");
        const int number = parse_param_number(args[0]);
        const double value = parse_real(args[1], "VALUE");
        check_param_write(number, value);
        client_->write_param(number, value);
        if (options_.json)
            print_json({{"number", number}, {"value", value}, {"written", true}});
        else
            std::printf("0x%04X written\n", number);
    } else if (action == "save" && args.isEmpty()) {
        client_->save_params();
        if (options_.json)
            print_json({{"saved", true}});
        else
            std::printf("saved to flash\n");
    } else if (action == "factory-reset" && args.isEmpty()) {
        client_->factory_reset();
        if (options_.json)
            print_json({{"factory_reset", true}});
        else
            std::printf("factory parameters restored\n");
    } else {
        throw ArgumentError("param: unknown action " + action.toStdString());
    }
    return 0;
}

int Session::set_node(const QStringList& args) {
    const auto uid = options_.own_option("--uid");
    const auto node_text = options_.own_option("--node");
    if (!uid || !node_text || !args.isEmpty()) throw ArgumentError("set-node: --uid UID --node N");
    const int node = parse_int(*node_text, "--node");
    if (node < 0 || node > 254) throw ArgumentError("set-node: --node must be 0..254");
    Bytes payload;
    try {
        payload = assign_uid_payload(uid->toStdString(), node);
    } catch (const std::exception& e) {
        throw ArgumentError(e.what());
    }
    send(CAN_FUNC_ASSIGN_UID, CAN_NODE_BROADCAST, payload);
    const double deadline = monotonic_seconds() + options_.timeout;
    while (const auto m = receive_until(deadline)) {
        const auto frame = decode_commander_frame(m->arbitration_id, m->is_extended_id, m->data);
        if (!frame || frame->function != CAN_FUNC_ASSIGN_UID) continue;
        const int result = unpack_result_reply(frame->payload).value_or(255);
        if (options_.json)
            print_json({{"uid", *uid}, {"node", frame->node}, {"result", result}});
        else
            std::printf("UID %s: node %d, result %d\n", qPrintable(*uid), frame->node, result);
        if (result != 0)
            throw OtaRuntimeError("node change refused, result " + std::to_string(result));
        return 0;
    }
    throw OtaTimeoutError("no answer to the node change");
}

ParamFile Session::read_catalogue(const DeviceInfo& device) {
    ParamFile dump{
        QString::fromStdString(device.version), QString::fromStdString(device.uid), node_, {}};
    for (const FlashParamCfg& cfg : FLASH_PARAM_CATALOGUE) {
        const auto [value, attribute] = client_->read_param(cfg.number);
        if (attribute == PARAM_ATTR_MISSING) continue;
        dump.parameters.push_back({cfg.number, qtext(cfg.name), value, attribute});
    }
    return dump;
}

void write_param_file(const QString& path, const ParamFile& dump) {
    QString error;
    if (!save_param_file(path, dump, &error))
        throw OtaRuntimeError("cannot write " + path.toStdString() + ": " + error.toStdString());
}

// `params dump FILE` or `params restore FILE`; a restore's file is read and checked before the
// bus opens, so a bad file (or a FIFO nobody writes) never holds the bus.
struct ParamsCommand {
    bool restore = false;
    bool force = false;
    QString path;
    ParamFileRead read;  // of a restore
};

ParamsCommand params_command(const Options& o) {
    const QStringList& args = o.operands;
    ParamsCommand c;
    c.force = o.own_option("--force").has_value();
    if (args.size() != 2 || (args[0] != "dump" && args[0] != "restore"))
        throw ArgumentError("params: dump FILE | restore FILE [--force]");
    c.restore = args[0] == "restore";
    c.path = args[1];
    if (!c.restore) {
        if (c.force) throw ArgumentError("params dump: --force belongs to restore");
        return c;
    }
    const std::string path = c.path.toStdString();
    QFile file(c.path);
    if (!file.open(QIODevice::ReadOnly))
        throw OtaRuntimeError("cannot read " + path + ": " + file.errorString().toStdString());
    // Read one byte beyond the limit, so a pipe that never ends is refused as well.
    const QByteArray bytes = file.read(PARAM_FILE_MAX_BYTES + 1);
    if (file.error() != QFileDevice::NoError)
        throw OtaRuntimeError("cannot read " + path + ": " + file.errorString().toStdString());
    if (bytes.size() > PARAM_FILE_MAX_BYTES)
        throw OtaRuntimeError("not a parameter file: " + path + " (larger than " +
                              std::to_string(PARAM_FILE_MAX_BYTES) + " bytes)");
    c.read = read_param_file(bytes);
    if (!c.read.file)
        throw OtaRuntimeError("not a parameter file: " + path + " (" +
                              c.read.problem->detail.toStdString() + ")");
    // Everything is checked before the first write, so a bad file changes nothing.
    if (c.read.problem)
        throw OtaRuntimeError("cannot restore " + path + ", nothing was written:\n  " +
                              c.read.problem->entries.join("\n  ").toStdString());
    return c;
}

int Session::params(const ParamsCommand& command) {
    const QString& path = command.path;
    const DeviceInfo device = identity();
    if (!command.restore) {
        const ParamFile dump = read_catalogue(device);
        write_param_file(path, dump);
        const auto count = static_cast<long long>(dump.parameters.size());
        if (options_.json)
            print_json({{"file", path}, {"parameters", count}});
        else
            std::printf("%lld parameters written to %s\n", count, qPrintable(path));
        return 0;
    }
    const ParamFileRead& read = command.read;
    const QString version = read.file->version;
    if (version != QString::fromStdString(device.version) && !command.force)
        throw OtaRuntimeError("the file was made on firmware " + version.toStdString() +
                              ", the drive runs " + device.version +
                              "; use --force to restore anyway");
    int changed = 0;
    for (const auto& [cfg, value] : read.values) {
        const double current = client_->read_param(cfg->number).first;
        if (float(current) == float(value)) continue;
        client_->write_param(cfg->number, value);
        ++changed;
        if (options_.json)
            print_json({{"number", cfg->number},
                        {"name", QString::fromUtf8(cfg->name.data(), qsizetype(cfg->name.size()))},
                        {"old", current},
                        {"new", value}});
        else
            std::printf("0x%04X %.*s: %.7g -> %.7g\n", cfg->number, int(cfg->name.size()),
                        cfg->name.data(), current, value);
    }
    client_->save_params();
    if (!options_.json) std::printf("%d parameter(s) changed; saved to flash\n", changed);
    return 0;
}

int Session::monitor(const QStringList& args, MonitorFormat format) {
    const double duration = parse_seconds(options_.own_option("--duration").value_or("0"),
                                          "--duration", 0, DURATION_MAX_S);
    if (!args.isEmpty())
        throw ArgumentError("monitor: unexpected argument " + args.first().toStdString());
    const std::string interface = candump_interface(options_);
    const double end = duration > 0 ? monotonic_seconds() + duration : 0;
    // A recording keeps its own times and shows its own transmissions.
    const bool recorded = bus_->plays_recording();
    try {
        while (end == 0 || monotonic_seconds() < end) {
            throw_if_interrupted();
            const auto m = bus_->recv(OtaClient::POLL_S);
            if (m && !m->is_error_frame && (m->is_rx || recorded))
                print_frame(*m, recorded, format, interface);
        }
    } catch (const ReplayFinished& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 0;
}

void Session::print_frame(const CanMessage& m, bool recorded, MonitorFormat format,
                          const std::string& interface) {
    if (format == MonitorFormat::Candump) {
        using namespace std::chrono;
        const auto since_epoch = system_clock::now().time_since_epoch();
        CandumpFrame frame;
        frame.seconds =
            recorded ? m.timestamp : double(duration_cast<microseconds>(since_epoch).count()) / 1e6;
        frame.id = m.arbitration_id;
        frame.extended = m.is_extended_id;
        frame.fd = m.is_fd;
        frame.brs = m.bitrate_switch;
        frame.esi = m.error_state_indicator;
        frame.data = m.data;
        std::printf("%s\n", candump_line(frame, interface).c_str());
        std::fflush(stdout);
        return;
    }
    const std::string time =
        (recorded ? local_stamp_at(m.timestamp) : local_stamp_now()).time_of_day;
    const std::string id = format_can_id(m.arbitration_id), hex = format_hex(m.data),
                      meaning = frame_meaning(m.arbitration_id, m.data, m.bitrate_switch);
    const char* direction = m.is_rx ? "RX" : "TX";
    if (options_.json)
        print_json({{"time", QString::fromStdString(time)},
                    {"direction", direction},
                    {"id", QString::fromStdString(id)},
                    {"length", int(m.data.size())},
                    {"data", QString::fromStdString(hex)},
                    {"meaning", QString::fromStdString(meaning)}});
    else
        std::printf("%s %s %s %2zu %s  %s\n", time.c_str(), direction, id.c_str(), m.data.size(),
                    hex.c_str(), meaning.c_str());
    std::fflush(stdout);
}

// The nodes of `upgrade`: --nodes as a comma-separated list, else the global --node.
std::vector<int> upgrade_nodes(const Options& o) {
    const auto list = o.own_option("--nodes");
    if (!list) return {o.node};
    std::vector<int> nodes;
    for (const QString& part : list->split(QLatin1Char(','))) {
        const int node = parse_int(part.trimmed(), "--nodes");
        if (node < 0 || node > 254) throw ArgumentError("upgrade: --nodes must be 0..254 each");
        // A second pass would replace the first pass's parameter backup with values read
        // after the first upgrade.
        if (std::find(nodes.begin(), nodes.end(), node) != nodes.end())
            throw ArgumentError("upgrade: --nodes names node " + std::to_string(node) + " twice");
        nodes.push_back(node);
    }
    return nodes;
}

// As the upgrade reports the started application's version.
QString upgrade_version_text(uint32_t v) {
    return QStringLiteral("v%1.%2.%3 build %4")
        .arg(v >> 24)
        .arg((v >> 16) & 0xFF)
        .arg((v >> 8) & 0xFF)
        .arg(v & 0xFF);
}

// Prints every parameter whose value or access differs after the upgrade; returns how many.
int report_changed_params(const Options& o, int node, const ParamFile& before,
                          const ParamFile& after) {
    std::map<int, const ParamFileEntry*> old_entries, new_entries;
    for (const ParamFileEntry& e : before.parameters) old_entries[e.number] = &e;
    for (const ParamFileEntry& e : after.parameters) new_entries[e.number] = &e;
    int changed = 0;
    for (const FlashParamCfg& cfg : FLASH_PARAM_CATALOGUE) {
        const auto was = old_entries.find(cfg.number), is = new_entries.find(cfg.number);
        const ParamFileEntry* a = was == old_entries.end() ? nullptr : was->second;
        const ParamFileEntry* b = is == new_entries.end() ? nullptr : is->second;
        if (!a && !b) continue;
        if (a && b && float(a->value) == float(b->value) && a->attribute == b->attribute) continue;
        ++changed;
        auto text = [](const ParamFileEntry* e) {
            if (!e) return std::string("(missing)");
            char value[48];
            std::snprintf(value, sizeof value, "%.7g", e->value);
            return std::string(value) + (e->attribute == PARAM_ATTR_WRITABLE ? "" : " (read-only)");
        };
        const QString name = qtext(cfg.name);
        if (o.json)
            print_json({{"node", node},
                        {"number", cfg.number},
                        {"name", name},
                        {"old", a ? QJsonValue(a->value) : QJsonValue()},
                        {"new", b ? QJsonValue(b->value) : QJsonValue()}});
        else
            std::printf("node %d: 0x%04X %s: %s -> %s\n", node, cfg.number, qPrintable(name),
                        text(a).c_str(), text(b).c_str());
    }
    return changed;
}

struct UpgradeResult {
    bool ok;
    QString line;      // the version, the parameter file and the changes, or the failure
    QJsonObject json;  // the same with --json
};

void print_results(const Options& o, const std::vector<UpgradeResult>& results) {
    for (const UpgradeResult& r : results) {
        if (o.json)
            print_json(r.json);
        else
            std::printf("%s\n", qPrintable(r.line));
    }
    std::fflush(stdout);
}

// Each node in turn: its parameters saved beside the image, the upgrade, the new version read
// back and the parameters compared. A failing node is reported and the next one is done.
int upgrade(const Options& o, const CanWorker::BusOpener& open_bus) {
    if (o.operands.size() != 1) throw ArgumentError("upgrade: FILE [--nodes N,N,...]");
    const std::vector<int> nodes = upgrade_nodes(o);
    const QFileInfo image(o.operands[0]);
    QFile file(image.filePath());
    if (!file.open(QIODevice::ReadOnly))
        throw OtaRuntimeError("cannot read " + image.filePath().toStdString() + ": " +
                              file.errorString().toStdString());
    // At most one byte more than an image may have is read: a larger file is refused without
    // being held in memory.
    if (!OtaWorker::load_image(file.read(qint64(OtaWorker::IMAGE_MAX) + 1)))
        throw OtaRuntimeError("the image does not fit the application area (8 to " +
                              std::to_string(OtaWorker::IMAGE_MAX) + " bytes)");
    file.close();
    // The application's status line when it came up on another node.
    const QRegularExpression moved(
        "^" +
        QRegularExpression::escape(OtaWorker::STATUS_APP_ON_NODE.arg(QStringLiteral("NODE")))
            .replace(QStringLiteral("NODE"), QStringLiteral("(\\d+)")) +
        "$");

    std::vector<UpgradeResult> results;
    for (const int node : nodes) {
        std::string step = "saving parameters";
        try {
            const QString params_path = image.absoluteDir().filePath(
                QStringLiteral("%1_node%2_params.json")
                    .arg(image.completeBaseName(), QString::number(node)));
            ParamFile before;
            {
                Session session(o, open_bus, node);  // closed before the upgrade opens its own
                before = session.read_catalogue(session.identity());
            }
            write_param_file(params_path, before);

            step = "upgrade";
            OtaWorkerOptions w;
            w.firmware = image.filePath();
            w.interface = o.interface;
            w.channel = o.channel.trimmed();
            w.node = node;
            w.app_data_bitrate = o.data_bitrate;
            w.open_bus = open_bus;
            OtaWorker worker(w);
            int app_node = node;
            bool ok = false;
            QString outcome;
            QObject::connect(&worker, &OtaWorker::status, [&](const QString& text) {
                if (const auto m = moved.match(text); m.hasMatch())
                    app_node = m.captured(1).toInt();
                if (o.json)
                    print_json({{"node", node}, {"status", text}});
                else
                    std::printf("node %d: %s\n", node, qPrintable(text));
                std::fflush(stdout);
            });
            QObject::connect(&worker, &OtaWorker::finished, [&](bool success, const QString& text) {
                ok = success;
                outcome = text;
            });
            worker.run();
            throw_if_interrupted();  // the worker reports a stop as a failure of this node
            if (!ok) throw OtaRuntimeError(outcome.toStdString());

            step = "checking the new version";
            Session session(o, open_bus, app_node);
            const DeviceInfo device = session.identity();
            if (device.in_bootloader) throw OtaRuntimeError("the drive is still in its bootloader");
            const QString version = upgrade_version_text(device.version_raw);
            if (!outcome.endsWith(version))
                throw OtaRuntimeError("the drive reports " + version.toStdString() +
                                      ", the upgrade reported: " + outcome.toStdString());
            step = "reading parameters";
            const int changed =
                report_changed_params(o, node, before, session.read_catalogue(device));
            const QString version_text = QString::fromStdString(device.version);
            // One arg() for all fields: the image's name may itself hold "%1".
            QString line = QStringLiteral(
                               "node %1: OK %2; parameters saved to %3; %4 parameter(s) "
                               "changed")
                               .arg(QString::number(node), version_text, params_path,
                                    QString::number(changed));
            if (app_node != node) line += QStringLiteral("; now at node %1").arg(app_node);
            results.push_back({true,
                               line,
                               {{"node", node},
                                {"ok", true},
                                {"version", version_text},
                                {"params_file", params_path},
                                {"changed", changed},
                                {"app_node", app_node}}});
        } catch (const OtaInterrupted&) {
            print_results(o, results);
            throw;
        } catch (const std::exception& e) {
            const QString error =
                QStringLiteral("%1: %2").arg(QString::fromStdString(step), e.what());
            results.push_back({false,
                               QStringLiteral("node %1: FAILED %2").arg(node).arg(error),
                               {{"node", node}, {"ok", false}, {"error", error}}});
        }
    }
    print_results(o, results);
    return std::all_of(results.begin(), results.end(), [](const UpgradeResult& r) { return r.ok; })
               ? 0
               : 1;
}

int diagnostic_command(const Options& o, const CanWorker::BusOpener& open_bus) {
    const std::string name = o.command->name;
    const DiagnosticCommandOptions d{o.interface, o.channel, o.data_bitrate, o.node,
                                     o.timeout,   o.json,    open_bus};
    if (name == "snapshot") {
        if (!o.operands.isEmpty())
            throw ArgumentError("snapshot: unexpected argument " +
                                o.operands.first().toStdString());
        return snapshot_command(d);
    }
    if (name == "trace") {
        if (o.operands.size() != 1) throw ArgumentError("trace: FILE.csv");
        return trace_command(d, o.operands[0]);
    }
    if (!o.operands.isEmpty())
        throw ArgumentError("calibrate: unexpected argument " + o.operands.first().toStdString());
    const QString model = o.own_option("--model").value_or(QStringLiteral("phi16_dual"));
    if (model != "phi12_1204" && model != "phi16_dual" && model != "phi25")
        throw ArgumentError("calibrate: --model must be phi12_1204, phi16_dual or phi25");
    return calibrate_command(d, model, o.own_option("--yes").has_value());
}

int convert(const Options& o) {
    if (replay_control(o)) {
        if (o.operands.size() != 1) throw ArgumentError("convert: with a recording, only OUT");
        const RecordingConversion done = convert_recording(o.channel, o.operands[0]);
        if (o.json)
            print_json({{"file", o.operands[0]},
                        {"frames", qint64(done.frames)},
                        {"skipped", qint64(done.skipped)}});
        else
            std::printf("%llu frames written to %s; %llu unreadable lines skipped\n",
                        static_cast<unsigned long long>(done.frames), qPrintable(o.operands[0]),
                        static_cast<unsigned long long>(done.skipped));
        return 0;
    }
    if (o.operands.size() != 2) throw ArgumentError("convert: FILE.csv FILE.log");
    const int frames = convert_frame_csv_to_candump(o.operands[0], o.operands[1]);
    if (o.json)
        print_json({{"file", o.operands[1]}, {"frames", frames}});
    else
        std::printf("%d frames written to %s\n", frames, qPrintable(o.operands[1]));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    use_point_decimals();
    install_stop_signals("veltrane-cli");
    Options options;
    try {
        options = parse(app.arguments());
        if (options.help) {
            if (options.command)
                print_command_help(*options.command);
            else
                print_help();
            return 0;
        }
        if (!options.command) throw ArgumentError("a COMMAND is required; --help lists them");
        const std::string name = options.command->name;
        const QStringList& operands = options.operands;
        if (name == "convert") return convert(options);  // a file command: no bus
        if (ReplayControl* replay = replay_control(options)) {
            if (name != "status" && name != "monitor")
                throw ArgumentError(name +
                                    ": a recording (--interface replay) runs only status, "
                                    "monitor and convert");
            replay->speed = 0.0;  // as fast as possible: the recorded times are printed
        }
        const MonitorFormat format =
            name == "monitor" ? monitor_format(options) : MonitorFormat::Text;
        // One simulated bus for the whole run: an upgrade reopens it several times.
        const CanWorker::BusOpener open_bus = make_bus_opener(make_default_network());
        if (name == "upgrade") return upgrade(options, open_bus);
        if (name == "snapshot" || name == "trace" || name == "calibrate")
            return diagnostic_command(options, open_bus);
        const auto params =
            name == "params" ? std::optional(params_command(options)) : std::nullopt;
        Session session(options, open_bus, options.node);
        if (name == "scan") {
            if (!operands.isEmpty())
                throw ArgumentError("scan: unexpected argument " + operands.first().toStdString());
            return session.scan();
        }
        if (name == "status") return session.status(operands);
        if (name == "param") return session.param(operands);
        if (name == "set-node") return session.set_node(operands);
        if (params) return session.params(*params);
        return session.monitor(operands, format);
    } catch (const ArgumentError& e) {
        std::cerr << USAGE << "veltrane-cli: error: " << e.what() << "\n";
        return 2;
    } catch (const OtaInterrupted&) {
        // The bus is shut by now: the session that held it is gone.
        std::fflush(stdout);
        return report_interrupted();
    } catch (const std::exception& e) {
        std::cerr << "veltrane-cli: " << e.what() << "\n";
        return 1;
    }
}
