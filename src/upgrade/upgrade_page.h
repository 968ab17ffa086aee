// The "OTA 升级" tab: the image file, the target node and the bootloader check box, the start
// button, progress, status line and log. Starting hands the bus to an upgrade worker on a
// thread of its own; the window quiets itself first and reconnects and rescans afterwards.
#pragma once

#include <QPointer>
#include <QThread>
#include <QWidget>
#include <functional>
#include <optional>

#include "ota/ota_worker.h"
#include "protocol/payloads.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class WindowServices;

// What the upgrade needs of the window around it.
struct UpgradeContext {
    std::function<bool()> motor_stopped;  // reported mode 0 and the operator's enable off
    std::function<QString()> interface;   // the connection bar's current settings
    std::function<QString()> channel;
    std::function<int()> data_bitrate;
    // The discovered record of the selected list entry, if any.
    std::function<std::optional<DeviceInfo>()> selected_device;
    // Stops every timer and request that uses the bus, closes it, shows the window
    // disconnected.
    std::function<void()> release_bus;
    std::function<void()> connect_bus;  // with the connection bar's settings, when disconnected
    std::function<void()> scan_bus;
    std::function<void()> rate_to_1m;  // the rate selector back to the bootloader's 1M/1M
    OtaWorkerOptions::OpenBus open_bus;
};

class UpgradePage : public QWidget {
    Q_OBJECT
  public:
    static constexpr int RECONNECT_AFTER_SUCCESS_MS = 1000;
    static constexpr int RECONNECT_AFTER_FAILURE_MS = 800;
    static constexpr int SCAN_AFTER_RECONNECT_MS = 250;
    static constexpr int RELEASE_WAIT_MS = 200;
    static constexpr int CLOSE_WAIT_MS = 2000;
    // The refusal while the connection plays a recording back.
    static inline const QString TEXT_DURING_REPLAY =
        QStringLiteral("记录回放期间不能升级固件；请先断开回放，再连接驱动器。");

    UpgradePage(WindowServices& window, UpgradeContext context, QWidget* parent = nullptr);
    ~UpgradePage() override;

    void select_ota_file();
    void start_ota();
    void on_ota_status(const QString& text);
    void on_ota_finished(bool ok, const QString& text);
    void reconnect_and_scan_after_ota();
    // Closing the window: asks a running upgrade to stop and waits for it a while.
    void stop_for_close();
    bool running() const { return ota_thread != nullptr; }

    QLineEdit* edit_ota_file;
    QPushButton* btn_ota_browse;
    QSpinBox* spin_ota_node;
    QCheckBox* chk_ota_boot;
    QPushButton* btn_ota_start;
    QProgressBar* progress_ota;
    QLabel* lbl_ota_status;
    QPlainTextEdit* text_ota_log;

    QPointer<QThread> ota_thread;
    QPointer<OtaWorker> ota_worker;

  private:
    void log(const QString& line);
    // Why an upgrade of the file at `path` cannot start now; empty when it can.
    QString start_refusal(const QString& path) const;

    WindowServices& window_;
    UpgradeContext context_;
};
