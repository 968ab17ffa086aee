// veltrane-upload: puts one firmware image into one drive through its CAN bootloader.
#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <cstdio>
#include <iostream>
#include <memory>

#include "can/adapter_table.h"
#include "common/numeric_locale.h"
#include "common/stop_signals.h"
#include "long_options.h"
#include "ota/ota_client.h"
#include "protocol/bytes.h"
#include "protocol/payloads.h"
#include "sim/sim_backend.h"

namespace {

Q_LOGGING_CATEGORY(lc_upload, "veltrane.upload")

const char* const USAGE =
    "usage: veltrane-upload [-h] --node NODE [--interface INTERFACE] [--channel CHANNEL] "
    "[--already-in-boot] firmware\n";

// argparse's layout: options at two spaces, descriptions in column 24.
std::string help_text() {
    constexpr size_t COLUMN = 24, WIDTH = 79;
    std::string interface_help;
    for (const std::string& line :
         wrap_words("CAN interface back end (the interface option of the CAN library), e.g. "
                    "pcan, vector, kvaser; here: " +
                        adapter_names_text(adapters_with_simulator(nullptr)).toStdString() +
                        " (default: pcan)",
                    WIDTH - COLUMN))
        interface_help += std::string(COLUMN, ' ') + line + "\n";
    return "Upgrade the motor application over CAN FD/CAN_ORVA\n\n"
           "positional arguments:\n"
           "  firmware              offset-linked DRV_FOC.bin\n\n"
           "options:\n"
           "  -h, --help            show this help message and exit\n"
           "  --node NODE           target node 0..254 (decimal, or with a 0x, 0o or 0b\n"
           "                        prefix)\n"
           "  --interface INTERFACE\n" +
           interface_help +
           "  --channel CHANNEL     channel of that back end (default: PCAN_USBBUS1)\n"
           "  --already-in-boot     the drive already runs its bootloader\n\n"
           "exit status: 0 done, 1 failed, 2 usage error, 130 interrupted by Ctrl+C (SIGINT), "
           "143 by\nSIGTERM; a second Ctrl+C ends the program at once\n";
}

// Decimal, or with a base prefix; a decimal with a leading zero is refused.
std::optional<int> parse_node(const QString& text) {
    static const QRegularExpression form(
        QStringLiteral("^[+-]?(0[xX][0-9a-fA-F]+|0[oO][0-7]+|0[bB][01]+|0|[1-9][0-9]*)$"));
    if (!form.match(text).hasMatch()) return std::nullopt;
    QString digits = text;
    int base = 10;
    const QString lower = text.toLower();
    if (lower.contains(QStringLiteral("0x")))
        base = 16;
    else if (lower.contains(QStringLiteral("0o")))
        base = 8;
    else if (lower.contains(QStringLiteral("0b")))
        base = 2;
    if (base != 10) digits = QString(text).remove(QRegularExpression(QStringLiteral("0[xXoObB]")));
    bool ok = false;
    const long long value = digits.toLongLong(&ok, base);
    if (!ok || value < -2147483648LL || value > 2147483647LL) return std::nullopt;
    return int(value);
}

struct Arguments {
    QString firmware;
    int node = 0;
    QString interface = QStringLiteral("pcan");
    QString channel = QStringLiteral("PCAN_USBBUS1");
    bool already_in_boot = false;
    bool help = false;  // the rest of the command line was not read
};

// In argparse's order, which is the order an ambiguous abbreviation lists its candidates in.
constexpr LongOption OPTIONS[] = {{"--help", false},
                                  {"--node", true},
                                  {"--interface", true},
                                  {"--channel", true},
                                  {"--already-in-boot", false}};

Arguments parse_args(const QStringList& args) {
    Arguments a;
    bool have_node = false;
    bool options_ended = false;  // after "--" every argument is an operand
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (!options_ended && arg == QStringLiteral("--")) {
            options_ended = true;
        } else if (!options_ended && arg == QStringLiteral("-h")) {
            a.help = true;
            return a;
        } else if (!options_ended && is_long_option(arg)) {
            const auto [option, value] = read_long_option(args, i, OPTIONS);
            const std::string_view name = option->name;
            if (name == "--help") {
                a.help = true;
                return a;
            } else if (name == "--node") {
                const auto node = parse_node(value);
                if (!node)
                    throw ArgumentError("argument --node: invalid int value: '" +
                                        value.toStdString() + "'");
                // The node is the low byte of every request; 255 would address every drive.
                if (*node < 0 || *node > 254) throw ArgumentError("--node must be 0..254");
                a.node = *node;
                have_node = true;
            } else if (name == "--interface") {
                a.interface = value;
            } else if (name == "--channel") {
                a.channel = value;
            } else {
                a.already_in_boot = true;
            }
        } else if (!options_ended && looks_like_option(arg)) {
            throw ArgumentError("unrecognized arguments: " + arg.toStdString());
        } else if (a.firmware.isEmpty()) {
            a.firmware = arg;
        } else {
            throw ArgumentError("unrecognized arguments: " + arg.toStdString());
        }
    }
    if (a.firmware.isEmpty() && !have_node)
        throw ArgumentError("the following arguments are required: firmware, --node");
    if (a.firmware.isEmpty()) throw ArgumentError("the following arguments are required: firmware");
    if (!have_node) throw ArgumentError("the following arguments are required: --node");
    return a;
}

// Holds the bus for the rest of the run; leaving the scope by any path, an error included,
// shuts it down, so an adapter is always closed before the program ends.
class HeldBus {
  public:
    explicit HeldBus(std::shared_ptr<CanBus> bus) : bus_(std::move(bus)) {}
    HeldBus(const HeldBus&) = delete;
    HeldBus& operator=(const HeldBus&) = delete;
    ~HeldBus() {
        try {
            bus_->shutdown();
        } catch (const std::exception& e) {
            qCWarning(lc_upload) << "closing the bus failed:" << e.what();
        }
    }
    const std::shared_ptr<CanBus>& get() const { return bus_; }

  private:
    std::shared_ptr<CanBus> bus_;
};

// The whole upload; every failure is an exception whose text is shown as it is.
void upload(const Arguments& args) {
    QFile file(args.firmware);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + args.firmware.toStdString() + ": " +
                                 file.errorString().toStdString());
    // A larger file than the application area holds is refused before it is read, and of a pipe
    // at most one byte more is read: neither is held in memory.
    constexpr qint64 area = qint64(OtaClient::APP_END - OtaClient::APP_BASE);
    auto too_large = [](qint64 bytes) {
        return std::runtime_error("image is too large: " + std::to_string((bytes + 7) / 8 * 8) +
                                  " bytes");
    };
    if (!file.isSequential() && file.size() > area) throw too_large(file.size());
    const QByteArray content = file.read(area + 1);
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error("cannot read " + args.firmware.toStdString() + ": " +
                                 file.errorString().toStdString());
    Bytes image(content.begin(), content.end());
    image.resize((image.size() + 7) / 8 * 8, 0xFF);
    if (image.size() > size_t(area)) throw too_large(qint64(image.size()));
    if (image.size() < 8)
        throw std::runtime_error("image is too small to contain an ARM vector table");

    const HeldBus bus(
        make_bus_opener(make_default_network())(args.interface, args.channel, 1000000, 1000000));
    OtaClient client(bus.get(), args.node);
    if (!args.already_in_boot) {
        std::printf("requesting bootloader...\n");
        std::fflush(stdout);
        client.enter_bootloader();
    }
    // probe() returns only a complete bootloader identity.
    const DeviceInfo identity = *unpack_device_info(client.probe(1.5));
    std::printf("bootloader 0x%08X, node %d\n", identity.bootloader_version_raw, identity.node);
    const int pages = int((image.size() + OtaClient::PAGE_SIZE - 1) / OtaClient::PAGE_SIZE);
    client.erase(pages, [](int done, int total) {
        std::printf("\rerasing pages: %d/%d", done, total);
        std::fflush(stdout);
    });
    std::printf("\n");
    client.set_manifest(image);
    client.write(image, [](int done, int total) {
        std::printf("\rwriting: %d/%d (%d%%)", done, total, int(100LL * done / total));
        std::fflush(stdout);
    });
    std::printf("\n");
    std::printf("verifying CRC32 and vector table...\n");
    std::fflush(stdout);
    const uint32_t version = client.verify_and_go();
    std::printf("OTA complete; application started, version 0x%08X\n", version);
}

}  // namespace

// Nothing here ends the process early: the status is returned, so the bus held inside
// upload() is always shut down first.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    use_point_decimals();
    install_stop_signals("veltrane-upload");
    Arguments args;
    try {
        args = parse_args(app.arguments());
    } catch (const ArgumentError& e) {
        std::cerr << USAGE << "veltrane-upload: error: " << e.what() << "\n";
        return 2;
    }
    if (args.help) {
        std::cout << USAGE << "\n" << help_text();
        return 0;
    }
    try {
        upload(args);
        return 0;
    } catch (const OtaInterrupted&) {
        std::printf("\n");
        std::fflush(stdout);
        return report_interrupted();
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::cerr << e.what() << "\n";
        return 1;
    }
}
