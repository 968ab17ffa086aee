#include "cli_diagnostics.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <cstdio>
#include <iostream>

#include "cli_output.h"
#include "common/hex_text.h"
#include "common/stop_signals.h"
#include "diagnostics/calibration.h"
#include "diagnostics/diag_trace.h"
#include "diagnostics/fault_snapshot.h"
#include "diagnostics/worker_link.h"
#include "ota/ota_errors.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"

namespace {

void print_line(const QString& text) {
    std::cout << text.toStdString() << std::endl;
}

void print_error(const QString& text) {
    std::cerr << "veltrane-cli: " << text.toStdString() << std::endl;
}

// Opens the link; false (with the reason printed) when the bus cannot be opened.
bool open_link(WorkerLink& link, const DiagnosticCommandOptions& o) {
    QString failure;
    QObject::connect(&link.worker(), &CanWorker::error_occurred, &link,
                     [&failure](const QString& text) { failure = text; });
    if (link.open(o.interface, o.channel.trimmed(), o.data_bitrate, o.node)) return true;
    print_error(failure.isEmpty() ? QStringLiteral("cannot open the bus") : failure);
    return false;
}

// Runs the event loop until `done` is called; Ctrl+C or SIGTERM ends it with OtaInterrupted,
// which closes the link on its way out.
class Runner {
  public:
    Runner() {
        QObject::connect(&stop_check_, &QTimer::timeout, &loop_, [this] {
            if (stop_requested()) finish(1);
        });
        stop_check_.start(50);
    }
    void finish(int status) {
        status_ = status;
        loop_.quit();
    }
    int exec() {
        loop_.exec();
        if (stop_requested()) throw OtaInterrupted();
        return status_;
    }
    QEventLoop& loop() { return loop_; }

  private:
    QEventLoop loop_;
    QTimer stop_check_;
    int status_ = 1;
};

// Journal events of the diagnostics go to standard error, warnings and errors only.
void report_events(WorkerLink& link) {
    QObject::connect(
        &link, &WorkerLink::event_recorded, &link, [](const QString& message, EventLevel level) {
            if (level != EventLevel::Info)
                std::cerr << level_name(level) << ": " << message.toStdString() << std::endl;
        });
}

QJsonObject json_values(const std::map<int, double>& values) {
    QJsonObject object;
    for (const auto& [number, value] : values) object[QString::number(number)] = value;
    return object;
}

}  // namespace

int snapshot_command(const DiagnosticCommandOptions& o) {
    WorkerLink link(o.open_bus);
    if (!open_link(link, o)) return 1;
    report_events(link);
    FaultSnapshot snapshot(link);
    QObject::connect(&link.worker(), &CanWorker::param_received, &snapshot,
                     &FaultSnapshot::take_reply);
    QString text;
    QObject::connect(&snapshot, &FaultSnapshot::text_changed,
                     [&text](const QString& shown, const QString&, bool) { text = shown; });
    snapshot.read_fault_snapshot();
    // The whole series goes out first; answers still missing then get the time-out.
    Runner runner;
    const int series_ms =
        int(FaultSnapshot::runtime_numbers().size() + FaultSnapshot::snapshot_numbers().size()) *
        FaultSnapshot::READ_SPACING_MS;
    QTimer::singleShot(series_ms + int(o.timeout * 1000), &runner.loop(),
                       [&runner] { runner.finish(0); });
    if (runner.exec() != 0) return 1;
    link.close();

    std::vector<int> missing(snapshot.fault_snapshot_pending.begin(),
                             snapshot.fault_snapshot_pending.end());
    const bool failed = !missing.empty() || text.startsWith(QStringLiteral("❌"));
    if (!missing.empty()) {
        QStringList numbers;
        for (int n : missing)
            numbers << QStringLiteral("0x") + QString::fromStdString(hex_word(uint32_t(n), 4));
        text = QStringLiteral("no answer for %1 parameter(s): %2")
                   .arg(missing.size())
                   .arg(numbers.join(QStringLiteral(", ")));
    }
    if (o.json) {
        QJsonObject out{{"node", o.node},
                        {"ok", !failed},
                        {"text", text},
                        {"fault_snapshot", json_values(snapshot.fault_snapshot_values)},
                        {"runtime_diagnostics", json_values(snapshot.runtime_diag_values)}};
        print_json(out);
    } else if (failed) {
        print_error(text);
    } else {
        print_line(text);
    }
    return failed ? 1 : 0;
}

int trace_command(const DiagnosticCommandOptions& o, const QString& file) {
    const QFileInfo target(file);
    WorkerLink link(o.open_bus);
    if (!open_link(link, o)) return 1;
    report_events(link);
    DiagTraceContext context;
    context.folder = [&target] { return target.absolutePath(); };
    DiagTrace trace(link, context);
    QObject::connect(&link.worker(), &CanWorker::command_received, &trace,
                     &DiagTrace::handle_command_result);
    Runner runner;
    DiagTraceResult outcome;
    QObject::connect(&trace, &DiagTrace::text_changed,
                     [&o](const QString& text, const QString&, bool) {
                         if (!o.json && text.startsWith(QStringLiteral("⏳"))) print_line(text);
                     });
    QObject::connect(&trace, &DiagTrace::finished, [&](const DiagTraceResult& result) {
        outcome = result;
        runner.finish(result.ok ? 0 : 1);
    });
    trace.read_diag_trace();
    if (runner.exec() != 0 && !outcome.reason.isEmpty()) {
        if (o.json)
            print_json({{"node", o.node}, {"ok", false}, {"error", outcome.reason}});
        else
            print_error(outcome.reason);
        return 1;
    }
    if (!outcome.ok) return 1;
    link.close();
    // The download names its files by protocol and time; the operator named the CSV.
    const QString summary = target.absoluteDir().filePath(target.completeBaseName() + ".txt");
    for (const auto& [from, to] : {std::pair{outcome.csv_path, target.absoluteFilePath()},
                                   std::pair{outcome.summary_path, summary}}) {
        if (QFileInfo(from).absoluteFilePath() == QFileInfo(to).absoluteFilePath()) continue;
        QFile::remove(to);
        if (!QFile::rename(from, to)) {
            print_error(QStringLiteral("cannot move %1 to %2").arg(from, to));
            return 1;
        }
    }
    if (o.json)
        print_json({{"node", o.node},
                    {"ok", true},
                    {"samples", outcome.rows},
                    {"trigger", outcome.trigger_text},
                    {"csv", target.absoluteFilePath()},
                    {"summary", summary}});
    else
        print_line(QStringLiteral("%1 samples, trigger %2: %3, summary %4")
                       .arg(outcome.rows)
                       .arg(outcome.trigger_text, target.absoluteFilePath(), summary));
    return 0;
}

int calibrate_command(const DiagnosticCommandOptions& o, const QString& model, bool confirmed) {
    WorkerLink link(o.open_bus);
    if (!open_link(link, o)) return 1;
    report_events(link);
    Runner runner;
    bool refused = false;
    QString last_text;
    CalibrationContext context;
    context.broadcast_motion = [] { return false; };
    context.warn = [](const QString& title, const QString& text) {
        print_error(title + QStringLiteral(": ") + text);
    };
    context.confirm = [&](const QString&, const QString& text) {
        if (confirmed) return true;
        std::cerr << text.toStdString() << "\n\nveltrane-cli: calibrate: check the above, then "
                  << "run again with --yes" << std::endl;
        refused = true;
        return false;
    };
    context.english = [] { return false; };
    context.model_key = [&model] { return model; };
    context.status_poll_running = [] { return false; };
    context.heartbeat_on = [] { return false; };
    // The drive is commanded to standby first, as the window does before a calibration.
    context.stop_motion = [&link] {
        const Bytes framed = pack_motion_command(CAN_FUNC_VELOCITY, false, 0.0);
        link.send_commander(CAN_FUNC_VELOCITY, Bytes(framed.begin() + 1, framed.end()));
    };
    context.restart_status_poll = [] {};
    context.set_button_enabled = [](bool) {};
    context.show_result = [&](const QString& text, const QString&) {
        if (text == last_text) return;
        last_text = text;
        if (o.json)
            print_json({{"node", o.node}, {"status", text}});
        else
            print_line(text);
    };
    Calibration calibration(link, context);
    QObject::connect(&link.worker(), &CanWorker::command_received, &calibration,
                     &Calibration::handle_command_result);
    QObject::connect(&calibration, &Calibration::finished,
                     [&](bool success, const QString&) { runner.finish(success ? 0 : 1); });
    calibration.start_calibration_from_pc();
    if (refused) return 2;
    const int status = runner.exec();
    calibration.stop_timers();
    return status;
}
