// veltrane-upload: puts one firmware image into one drive through its CAN bootloader.
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <cstdio>
#include <iostream>

#include "can/bus_factory.h"
#include "ota/ota_client.h"
#include "protocol/bytes.h"
#include "sim/sim_backend.h"

namespace {

const char* const USAGE =
    "usage: veltrane-upload [-h] --node NODE [--interface INTERFACE] [--channel CHANNEL] "
    "[--already-in-boot] firmware\n";

const char* const HELP =
    "Upgrade the motor application over CAN FD/CAN_ORVA\n\n"
    "positional arguments:\n"
    "  firmware              offset-linked DRV_FOC.bin\n\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --node NODE           target node (decimal, or with a 0x, 0o or 0b prefix)\n"
    "  --interface INTERFACE CAN interface back end (the interface option of the CAN library), "
    "e.g. pcan,\n"
    "                        vector, kvaser; also socketcan, virtualcan, \"ORVA SLCAN-FD\",\n"
    "                        \"canable2 / gs_usb FD\" and simulator (default: pcan)\n"
    "  --channel CHANNEL     channel of that back end (default: PCAN_USBBUS1)\n"
    "  --already-in-boot     the drive already runs its bootloader\n";

[[noreturn]] void argument_error(const std::string& complaint) {
    std::cerr << USAGE << "veltrane-upload: error: " << complaint << "\n";
    std::exit(2);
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
};

Arguments parse_args(const QStringList& args) {
    Arguments a;
    bool have_node = false;
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        auto value = [&](const char* name) {
            if (i + 1 >= args.size())
                argument_error(std::string("argument ") + name + ": expected one argument");
            return args[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::cout << USAGE << "\n" << HELP;
            std::exit(0);
        } else if (arg == "--node") {
            const QString text = value("--node");
            const auto node = parse_node(text);
            if (!node)
                argument_error("argument --node: invalid int value: '" + text.toStdString() + "'");
            a.node = *node;
            have_node = true;
        } else if (arg == "--interface") {
            a.interface = value("--interface");
        } else if (arg == "--channel") {
            a.channel = value("--channel");
        } else if (arg == "--already-in-boot") {
            a.already_in_boot = true;
        } else if (arg.startsWith('-') && arg.size() > 1) {
            argument_error("unrecognized arguments: " + arg.toStdString());
        } else if (a.firmware.isEmpty()) {
            a.firmware = arg;
        } else {
            argument_error("unrecognized arguments: " + arg.toStdString());
        }
    }
    if (a.firmware.isEmpty() && !have_node)
        argument_error("the following arguments are required: firmware, --node");
    if (a.firmware.isEmpty()) argument_error("the following arguments are required: firmware");
    if (!have_node) argument_error("the following arguments are required: --node");
    return a;
}

[[noreturn]] void fail(const std::string& text) {
    std::cerr << text << "\n";
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const Arguments args = parse_args(app.arguments());

    QFile file(args.firmware);
    if (!file.open(QIODevice::ReadOnly))
        fail("cannot read " + args.firmware.toStdString() + ": " +
             file.errorString().toStdString());
    const QByteArray content = file.readAll();
    Bytes image(content.begin(), content.end());
    image.resize((image.size() + 7) / 8 * 8, 0xFF);
    if (image.size() > OtaClient::APP_END - OtaClient::APP_BASE)
        fail("image is too large: " + std::to_string(image.size()) + " bytes");
    if (image.size() < 8) fail("image is too small to contain an ARM vector table");

    std::shared_ptr<CanBus> bus;
    try {
        bus =
            make_bus_opener(make_default_network())(args.interface, args.channel, 1000000, 1000000);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    struct Shutdown {
        std::shared_ptr<CanBus> bus;
        ~Shutdown() {
            try {
                bus->shutdown();
            } catch (...) {
            }
        }
    } shutdown{bus};

    try {
        OtaClient client(bus, args.node & 0xFF);
        if (!args.already_in_boot) {
            std::printf("requesting bootloader...\n");
            std::fflush(stdout);
            client.enter_bootloader();
        }
        const Bytes identity = client.probe(1.5);
        std::printf("bootloader 0x%08X, node %d\n", le::u32(identity, 4), identity[26]);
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
    } catch (const OtaError& e) {
        std::fflush(stdout);
        fail(e.what());
    } catch (const std::exception& e) {
        std::fflush(stdout);
        fail(e.what());
    }
    return 0;
}
