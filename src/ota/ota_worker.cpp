// The upgrade as one straight sequence on the upgrade thread: every wait is a sleep of this
// thread that a request to stop cuts short, every failure an exception that `run` turns into
// the one `finished(false, text)`.
#include "ota/ota_worker.h"

#include <QFile>
#include <QLoggingCategory>
#include <algorithm>

#include "can/adapter_table.h"
#include "common/clock.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "sim/sim_backend.h"

Q_DECLARE_LOGGING_CATEGORY(lc_ota)

namespace {

constexpr int NOMINAL_BITRATE = 1000000;
constexpr int BOOTLOADER_DATA_BITRATE = 1000000;  // the bootloader always runs 1M/1M
constexpr size_t IMAGE_ALIGN = 8;
constexpr size_t IMAGE_MIN = 8;
constexpr uint8_t FILL_BYTE = 0xFF;

// Waits of the sequence, in seconds.
constexpr double CLIENT_TIMEOUT_S = 1.5;  // send time-out and default reply wait
constexpr double RETRIGGER_WAIT_S = 0.2;
constexpr double PROBE_RETRY_WAIT_S = 0.1;
constexpr double PROBE_WAIT_S = 0.35;
constexpr double RELEASE_WAIT_S = 0.35;  // after the bootloader bus, before the application bus
constexpr double CONFIRM_READ_WAIT_S = 0.35;
constexpr double CONFIRM_DISCOVER_WAIT_S = 0.5;
constexpr double CONFIRM_RETRY_WAIT_S = 0.15;
constexpr double OPEN_RETRY_WAIT_S = 0.2;

const QString TEXT_IMAGE_SIZE =
    QStringLiteral("固件BIN大小不在应用区范围内，请使用偏移链接的 DRV_FOC.bin");
const QString TEXT_UNSUPPORTED_INTERFACE = QStringLiteral("OTA当前只支持candle/gs_usb CAN-FD接口");
const QString TEXT_SWITCHING = QStringLiteral("切换到 Bootloader 1M/1M...");
const QString TEXT_REQUESTING = QStringLiteral("正在请求应用进入 Bootloader...");
const QString TEXT_RETRIGGER = QStringLiteral("仍检测到应用，重发进入 Bootloader 命令...");
const QString TEXT_FALLBACK =
    QStringLiteral("设备未处于 Bootloader，自动改为从应用程序请求进入...");
const QString TEXT_CONNECTED = QStringLiteral("Bootloader 已连接，节点 %1");
const QString TEXT_LEGACY = QStringLiteral("检测到旧版 Bootloader；使用兼容写入模式");
const QString TEXT_VERIFYING = QStringLiteral("正在校验 CRC 并启动应用...");
const QString TEXT_REOPEN_APP =
    QStringLiteral("固件校验和 GO 已成功；重新打开应用总线并确认实际节点...");
const QString TEXT_NOT_CONFIRMED =
    QStringLiteral("固件 CRC 和 GO 均成功，但重新打开总线后仍未确认应用身份");
const QString TEXT_HANDSHAKE_FAILED = QStringLiteral("4秒内未等到 CAN Bootloader：%1");
const QString TEXT_WAIT_RELEASE = QStringLiteral("等待 CAN-FD 设备释放...");
const QString TEXT_STILL_BUSY = QStringLiteral("CAN-FD设备仍被占用，无法打开: %1");
const QString TEXT_DONE = QStringLiteral("OTA升级完成，应用已确认启动：v%1.%2.%3 build %4");
const QString TEXT_UNREADABLE = QStringLiteral("无法读取固件BIN文件：%1（%2）");
const QString TEXT_INTERRUPTED = QStringLiteral("升级已中断：程序正在关闭");
const QString STAGE_ERASE = QStringLiteral("擦除");
const QString STAGE_WRITE = QStringLiteral("写入");

// verify_and_go's text when GO was accepted but no application answered on its bus.
constexpr const char* GO_ACKNOWLEDGED = "GO was acknowledged";
// A bus error text that means the adapter is still held by the bus closed before.
constexpr const char* ADAPTER_BUSY = "open device";

std::string utf8(const QString& text) {
    return text.toStdString();
}

}  // namespace

OtaWorker::OtaWorker(OtaWorkerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), node_(options_.node) {}

std::optional<Bytes> OtaWorker::load_image(const QByteArray& content) {
    Bytes image(content.begin(), content.end());
    image.resize((image.size() + IMAGE_ALIGN - 1) / IMAGE_ALIGN * IMAGE_ALIGN, FILL_BYTE);
    if (image.size() < IMAGE_MIN || image.size() > IMAGE_MAX) return std::nullopt;
    return image;
}

void OtaWorker::run() {
    // The window asks a running upgrade to end when it closes: every send and wait checks for
    // it, and the upgrade ends at once, sending nothing more; its buses are shut below.
    try {
        const uint32_t version = upgrade();
        emit progress(100);
        emit finished(true, TEXT_DONE.arg(version >> 24)
                                .arg((version >> 16) & 0xFF)
                                .arg((version >> 8) & 0xFF)
                                .arg(version & 0xFF));
    } catch (const OtaInterrupted&) {
        emit finished(false, TEXT_INTERRUPTED);
    } catch (const std::exception& e) {
        emit finished(false, QString::fromUtf8(e.what()));
    }
    boot_client_.reset();
    shut(boot_bus_);
    shut(app_bus_);
}

uint32_t OtaWorker::upgrade() {
    QFile file(options_.firmware);
    if (!file.open(QIODevice::ReadOnly))
        throw OtaRuntimeError(utf8(TEXT_UNREADABLE.arg(options_.firmware, file.errorString())));
    const std::optional<Bytes> image = load_image(file.readAll());
    if (!image) throw OtaRuntimeError(utf8(TEXT_IMAGE_SIZE));

    if (!options_.already_in_boot) request_app_enter_boot();
    open_bootloader();
    Bytes identity;
    try {
        identity = handshake_bootloader(true);
    } catch (const OtaRuntimeError& e) {
        if (!options_.already_in_boot) throw;
        // Taken to be in its bootloader, the drive still runs its application (at a rate the
        // bootloader bus cannot hear, or ignoring the retrigger): ask the application instead.
        qCInfo(lc_ota) << "no bootloader after the handshake, asking the application:" << e.what();
        emit status(TEXT_FALLBACK);
        boot_client_.reset();
        shut(boot_bus_);
        request_app_enter_boot();
        open_bootloader();
        identity = handshake_bootloader(false);
    }
    // A probe only returns a complete identity.
    emit status(TEXT_CONNECTED.arg(unpack_device_info(identity)->node));

    const int pages = int((image->size() + OtaClient::PAGE_SIZE - 1) / OtaClient::PAGE_SIZE);
    boot_client_->erase(pages, [this](int done, int total) { stage(STAGE_ERASE, done, total); });
    boot_client_->set_manifest(*image);
    if (boot_client_->legacy_manifest) emit status(TEXT_LEGACY);
    boot_client_->write(*image, [this](int done, int total) { stage(STAGE_WRITE, done, total); });

    emit status(TEXT_VERIFYING);
    try {
        return boot_client_->verify_and_go();
    } catch (const OtaRuntimeError& e) {
        if (std::string(e.what()).find(GO_ACKNOWLEDGED) == std::string::npos) throw;
        qCInfo(lc_ota) << "no application on the bootloader bus after GO:" << e.what();
    }
    return confirm_on_app_bus();
}

void OtaWorker::request_app_enter_boot() {
    app_bus_ = open(options_.app_data_bitrate);
    OtaClient client(app_bus_, node_, CLIENT_TIMEOUT_S,
                     options_.app_data_bitrate > NOMINAL_BITRATE);
    emit status(TEXT_REQUESTING);
    client.enter_bootloader();
    shut(app_bus_);
}

void OtaWorker::open_bootloader() {
    emit status(TEXT_SWITCHING);
    interruptible_pause(BOOT_SWITCH_WAIT_S);
    boot_bus_ = open(BOOTLOADER_DATA_BITRATE);
    boot_client_ = std::make_unique<OtaClient>(boot_bus_, node_, CLIENT_TIMEOUT_S, false);
}

Bytes OtaWorker::handshake_bootloader(bool allow_app_retrigger) {
    OtaClient& client = *boot_client_;
    const double deadline = monotonic_seconds() + HANDSHAKE_S;
    bool retriggered = false;
    QString last_error;
    while (monotonic_seconds() < deadline) {
        try {
            return client.probe(PROBE_WAIT_S);
        } catch (const OtaRuntimeError& e) {
            // Something that is no bootloader answered: mostly the application, still running.
            last_error = QString::fromUtf8(e.what());
            if (allow_app_retrigger && !retriggered) {
                emit status(TEXT_RETRIGGER);
                client.send_only(FC_ENTER_BOOT);
                retriggered = true;
                interruptible_pause(RETRIGGER_WAIT_S);
            } else {
                interruptible_pause(PROBE_RETRY_WAIT_S);
            }
            continue;
        } catch (const OtaTimeoutError& e) {
            last_error = QString::fromUtf8(e.what());
        }
        // Silence on the node: the bootloader may answer on another one.
        try {
            Bytes identity = client.probe_any(PROBE_WAIT_S);
            node_ = client.node;
            return identity;
        } catch (const OtaTimeoutError& e) {
            last_error = QString::fromUtf8(e.what());
        }
    }
    throw OtaRuntimeError(utf8(TEXT_HANDSHAKE_FAILED.arg(last_error)));
}

uint32_t OtaWorker::confirm_on_app_bus() {
    emit status(TEXT_REOPEN_APP);
    boot_client_.reset();
    shut(boot_bus_);
    interruptible_pause(RELEASE_WAIT_S);
    app_bus_ = open(options_.app_data_bitrate);
    OtaClient client(app_bus_, node_, CLIENT_TIMEOUT_S,
                     options_.app_data_bitrate > NOMINAL_BITRATE);
    const double deadline = monotonic_seconds() + CONFIRM_S;
    while (monotonic_seconds() < deadline) {
        try {
            return client.read_app_version(CONFIRM_READ_WAIT_S);
        } catch (const OtaError& e) {
            qCDebug(lc_ota) << "no application on node" << node_ << ":" << e.what();
        }
        try {
            const uint32_t version = client.read_app_version_any(CONFIRM_DISCOVER_WAIT_S);
            node_ = client.node;
            emit status(STATUS_APP_ON_NODE.arg(node_));
            return version;
        } catch (const OtaError& e) {
            qCDebug(lc_ota) << "no application on any node:" << e.what();
        }
        interruptible_pause(CONFIRM_RETRY_WAIT_S);
    }
    throw OtaRuntimeError(utf8(TEXT_NOT_CONFIRMED));
}

std::shared_ptr<CanBus> OtaWorker::open(int data_bitrate) {
    QString last_error;
    for (int attempt = 1; attempt <= OPEN_ATTEMPTS; ++attempt) {
        throw_if_interrupted();
        try {
            return open_once(data_bitrate);
        } catch (const std::exception& e) {
            last_error = QString::fromUtf8(e.what());
            if (!last_error.toLower().contains(QLatin1String(ADAPTER_BUSY))) throw;
            qCInfo(lc_ota) << "adapter still busy, attempt" << attempt << ":" << e.what();
            if (attempt == 1) emit status(TEXT_WAIT_RELEASE);
            // The closed buses were dropped when they were shut; what is left is the
            // adapter's own release, which only time brings.
            if (attempt < OPEN_ATTEMPTS) interruptible_pause(OPEN_RETRY_WAIT_S);
        }
    }
    throw OtaRuntimeError(utf8(TEXT_STILL_BUSY.arg(last_error)));
}

bool OtaWorker::supports_interface(const QString& interface) {
    return interface == INTERFACE_CANDLE || interface == INTERFACE_GS_USB ||
           interface == INTERFACE_SLCAN_FD || interface == INTERFACE_SIMULATOR;
}

std::shared_ptr<CanBus> OtaWorker::open_once(int data_bitrate) {
    const QString& interface = options_.interface;
    if (!supports_interface(interface)) throw OtaRuntimeError(utf8(TEXT_UNSUPPORTED_INTERFACE));
    QString channel = options_.channel;
    // A USB CAN-FD adapter is named by serial number and channel; the first channel by default.
    if (interface == INTERFACE_CANDLE && !channel.contains(QLatin1Char(':')))
        channel += QStringLiteral(":0");
    if (!options_.open_bus) throw std::logic_error("OtaWorker: no bus opener given");
    return options_.open_bus(interface, channel, NOMINAL_BITRATE, data_bitrate);
}

void OtaWorker::stage(const QString& name, int done, int total) {
    throw_if_interrupted();
    const int percent = int(std::min<long long>(99, 100LL * done / std::max(1, total)));
    if (stage_name_ != name) {
        stage_name_ = name;
        stage_percent_ = -1;
        stage_text_percent_ = -5;
    }
    if (percent != stage_percent_) {
        stage_percent_ = percent;
        emit progress(percent);
    }
    if (done == total || percent >= stage_text_percent_ + 5) {
        emit status(QStringLiteral("%1: %2/%3").arg(name).arg(done).arg(total));
        stage_text_percent_ = percent;
    }
}

void OtaWorker::shut(std::shared_ptr<CanBus>& bus) {
    if (!bus) return;
    try {
        bus->shutdown();
    } catch (const std::exception& e) {
        qCWarning(lc_ota) << "closing an upgrade bus failed:" << e.what();
    }
    bus.reset();
}
