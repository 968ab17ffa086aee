// One firmware upgrade over CAN, run on a thread of its own: bring the drive into its
// bootloader, erase, write, verify and start the new application, and confirm it on the
// application bus. Opens and closes its own buses; reports progress, status lines and the
// result as signals, which reach the window queued.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "can/can_bus.h"
#include "ota/ota_client.h"
#include "protocol/bytes.h"

struct OtaWorkerOptions {
    using OpenBus = std::function<std::shared_ptr<CanBus>(
        const QString& interface, const QString& channel, int bitrate, int data_bitrate)>;

    QString firmware;   // path of the image file
    QString interface;  // the connection bar's interface name
    QString channel;    // trimmed
    int node = 1;
    int app_data_bitrate = 1000000;  // the application's data rate: 1M or 5M
    bool already_in_boot = false;
    // Opens a bus (interface, channel, nominal rate, data rate); throws on failure with the
    // adapter's error text. The window passes its adapter table with the simulator.
    OpenBus open_bus;
};

class OtaWorker : public QObject {
    Q_OBJECT
  public:
    static constexpr size_t IMAGE_MAX = 106496;
    static constexpr double BOOT_SWITCH_WAIT_S = 0.6;
    static constexpr double HANDSHAKE_S = 4.0;
    static constexpr double CONFIRM_S = 12.0;
    static constexpr int OPEN_ATTEMPTS = 30;
    // The status line when the application came up on another node than the one asked; %1 is
    // that node, where the drive is to be addressed from now on.
    static inline const QString STATUS_APP_ON_NODE = QStringLiteral("应用已在实际节点 %1 上线");

    explicit OtaWorker(OtaWorkerOptions options, QObject* parent = nullptr);

    // The image file's bytes filled up with 0xFF to a multiple of 8; none when the result does
    // not fit the application area (8 to 106,496 bytes).
    static std::optional<Bytes> load_image(const QByteArray& content);
    // The interfaces an upgrade can open its buses on.
    static bool supports_interface(const QString& interface);

  public slots:
    // The whole upgrade; ends with exactly one `finished`.
    void run();

  signals:
    void progress(int percent);
    void status(const QString& text);
    void finished(bool ok, const QString& text);

  private:
    // The sequence of `run`; returns the started application's version, throws on failure.
    uint32_t upgrade();
    // Opens the application bus, asks the application to enter its bootloader, closes the bus.
    void request_app_enter_boot();
    // Opens the bootloader bus at 1M/1M after the switch-over wait, with a client for the node.
    void open_bootloader();
    // Waits for the bootloader's identity, retriggering the application at most once when
    // allowed and looking for the bootloader on any node; throws OtaRuntimeError after 4 s.
    Bytes handshake_bootloader(bool allow_app_retrigger);
    // After GO without an answer on the bootloader bus: the application on its own bus, on
    // the node or, by broadcast, on any other.
    uint32_t confirm_on_app_bus();
    // Opens a bus, waiting for an adapter still held by the bus closed before.
    std::shared_ptr<CanBus> open(int data_bitrate);
    std::shared_ptr<CanBus> open_once(int data_bitrate);
    // Progress of a stage (erase, write): the bar per percent, a status line per fifth.
    void stage(const QString& name, int done, int total);
    // Shuts the bus down, errors only logged, and forgets it.
    void shut(std::shared_ptr<CanBus>& bus);

    OtaWorkerOptions options_;
    int node_;  // where the bootloader or the application was last found
    std::shared_ptr<CanBus> app_bus_, boot_bus_;
    std::unique_ptr<OtaClient> boot_client_;
    std::optional<QString> stage_name_;
    int stage_percent_ = -1;
    int stage_text_percent_ = -5;
};
