// The diagnostic commands of veltrane-cli: fault snapshot, trace download and calibration, run
// by the same classes as the window over a CAN worker of their own.
#pragma once

#include <QString>

#include "can/can_worker.h"

struct DiagnosticCommandOptions {
    QString interface;
    QString channel;
    int data_bitrate = 1000000;
    int node = 1;
    double timeout = 1.5;  // seconds to wait for answers still missing after the read series
    bool json = false;
    CanWorker::BusOpener open_bus;
};

// Each returns the exit status: 0 done, 1 a failure of the drive or the bus (with its text on
// standard error), 2 a refused command line.
int snapshot_command(const DiagnosticCommandOptions& o);
int trace_command(const DiagnosticCommandOptions& o, const QString& file);
int calibrate_command(const DiagnosticCommandOptions& o, const QString& model, bool confirmed);
