// A main window on a temporary log root and its own simulated network, with message boxes
// recorded instead of shown.
#pragma once

#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/main_window.h"
#include "can/display_rows.h"
#include "control/motion_control.h"
#include "control/motion_panel.h"
#include "protocol/commander.h"
#include "sim/sim_network.h"

struct RecordingPresenter : MessagePresenter {
    struct Box {
        Kind kind;
        QString title, text;
    };
    QList<Box> boxes;
    void show(Kind kind, const QString& title, const QString& text) override {
        boxes << Box{kind, title, text};
    }
    // What the next save dialog answers: the path (empty: cancelled) and the chosen filter.
    QString save_path, save_filter;
    QString offered_path, offered_filters;
    QString ask_save_path(const QString&, const QString& default_path, const QString& filters,
                          QString* selected_filter) override {
        offered_path = default_path;
        offered_filters = filters;
        if (selected_filter && !save_filter.isEmpty()) *selected_filter = save_filter;
        return save_path;
    }
    // What the next open dialog answers (empty: cancelled).
    QString open_path;
    QString ask_open_path(const QString&, const QString&, const QString&) override {
        return open_path;
    }
    // Every question asked, and the answer each gets.
    QList<Box> questions;
    bool answer_yes = true;
    bool ask_yes_no(const QString& title, const QString& text) override {
        questions << Box{Kind::Information, title, text};
        return answer_yes;
    }
};

// A second host on the simulated bus that only listens, as a bus analyser would: it sees every
// frame the window sends and every reply the drive gives.
class BusMonitor {
  public:
    explicit BusMonitor(SimNetwork& network) : port_(network.attach(1000000)) {}
    ~BusMonitor() { port_->close(); }
    BusMonitor(const BusMonitor&) = delete;
    BusMonitor& operator=(const BusMonitor&) = delete;

    // Every frame seen so far, in the order the bus carried them.
    const std::vector<CanMessage>& frames() {
        while (auto message = port_->receive(0.0)) frames_.push_back(*message);
        return frames_;
    }
    // The application's requests use functions 0x100 to 0x1FF; the drive answers each at
    // function + 0x100.
    static bool is_request(const CanMessage& m) {
        return int(m.arbitration_id >> 8) < 2 * CAN_RESPONSE_OFFSET;
    }
    int count(size_t from, bool requests) {
        const auto& all = frames();
        return int(std::count_if(all.begin() + qsizetype(from), all.end(),
                                 [&](const CanMessage& m) { return is_request(m) == requests; }));
    }
    // Parameter reads sent from frame `from` on, by number.
    std::vector<int> parameter_reads(size_t from) {
        std::vector<int> numbers;
        const auto& all = frames();
        for (size_t i = from; i < all.size(); ++i) {
            const CanMessage& m = all[i];
            if (int(m.arbitration_id >> 8) == CAN_FUNC_READ_PARAM && m.data.size() >= 3)
                numbers.push_back(m.data[1] | (m.data[2] << 8));
        }
        return numbers;
    }
    int function_count(size_t from, int function) {
        const auto& all = frames();
        return int(std::count_if(
            all.begin() + qsizetype(from), all.end(),
            [&](const CanMessage& m) { return int(m.arbitration_id >> 8) == function; }));
    }

  private:
    std::shared_ptr<SimPort> port_;
    std::vector<CanMessage> frames_;
};

// The window has logged every frame the monitor saw, and nothing is on its way: the counts of
// the frame display (kept while the monitor tab shows) equal the monitor's.
inline bool bus_quiet(MainWindow& w, BusMonitor& monitor) {
    const BusCounts counts = w.can_worker->bus_counts();
    return int(counts.tx) == monitor.count(0, true) && int(counts.rx) == monitor.count(0, false);
}

struct WindowFixture {
    QTemporaryDir dir;
    std::shared_ptr<SimNetwork> network = std::make_shared<SimNetwork>();
    std::shared_ptr<RecordingPresenter> boxes = std::make_shared<RecordingPresenter>();
    std::unique_ptr<MainWindow> window;

    explicit WindowFixture(bool simulator = true, SimDriveConfig drive = {},
                           std::function<double()> clock = {}) {
        network->add_drive(drive);
        MainWindowOptions options;
        options.log_root = dir.path();
        options.network = network;
        options.presenter = boxes;
        options.start_with_simulator = simulator;
        options.clock = std::move(clock);
        options.bct_folder = QDir(dir.path()).filePath(QStringLiteral("BCT采集数据"));
        window = std::make_unique<MainWindow>(options);
    }
    // Connects and waits for the reads that follow a connect, so that their answers no longer
    // change the result line: the motion defaults, the firmware version, whose identity makes
    // the drive the current list entry, and the defaults read again for that selection, which
    // end with the motor zero offset.
    void connect_and_settle() {
        window->connection_bar->toggle_connection();
        QVERIFY(window->connection_bar->is_connected);
        settle();
    }
    void settle() {
        QTRY_VERIFY(window->motion_panel->lbl_firmware_version->text().startsWith("✅"));
        QTRY_VERIFY(window->motion_panel->lbl_sdo_result->text().startsWith("✅ 参数 0x010B"));
    }
    QStringList journal() const {
        QFile file(window->event_log_path);
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    int journal_count(const QString& text) const {
        int n = 0;
        for (const QString& line : journal()) n += line.contains(text);
        return n;
    }
    // The operator asks for more current than the drive's limit: the drive stops protectively
    // on over-current, which freezes a trace.
    void provoke_over_current() {
        MainWindow& w = *window;
        w.motion_panel->combo_mode->setCurrentIndex(1);  // direct current
        w.motion_panel->edit_current->setText(QStringLiteral("2.6"));
        QTest::mouseClick(w.motion_panel->btn_enable, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                int fault = 0;
                network->with_drive(0, [&](SimDrive& d) { fault = d.fault(); });
                return fault == SimDrive::FAULT_OVER_CURRENT;
            }(),
            3000);
        w.motion_control->motor_disable();
    }
};
