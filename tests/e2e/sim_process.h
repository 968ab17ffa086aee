// veltrane-sim as a child process; the first line it prints is where to connect.
#pragma once

#include <QProcess>
#include <QStringList>
#include <csignal>

#include "program_path.h"

struct SimProcess {
    QProcess process;
    QString path;

    explicit SimProcess(const QStringList& args) {
        process.start(program_path("veltrane-sim"), args);
        if (process.waitForStarted(5000) && process.waitForReadyRead(5000))
            path = QString::fromUtf8(process.readLine()).trimmed();
    }
    ~SimProcess() {
        if (process.state() == QProcess::NotRunning) return;
        ::kill(pid_t(process.processId()), SIGINT);
        if (!process.waitForFinished(3000)) process.kill();
    }
    // Interrupts the program as Ctrl+C does; true when it ended cleanly.
    bool interrupt() {
        ::kill(pid_t(process.processId()), SIGINT);
        return process.waitForFinished(5000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }
};
