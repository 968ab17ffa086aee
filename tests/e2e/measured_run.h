// One run of a program with its exit status, its standard error and the largest resident size
// it reached, to show that a large input is not held in memory.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

struct MeasuredRun {
    int status = -1;    // the exit status; -1 when it did not start or did not exit
    long peak_kb = -1;  // largest resident size in kilobytes
    QString err;
};

inline MeasuredRun measured_run(const QString& program, const QStringList& args) {
    std::vector<std::string> words{program.toStdString()};
    for (const QString& a : args) words.push_back(a.toStdString());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Under AddressSanitizer freed blocks are held back; without that they are used again, as
    // in the normal build.
    std::vector<std::string> variables;
    bool asan_options = false;
    for (char** v = environ; *v; ++v) {
        variables.emplace_back(*v);
        if (variables.back().starts_with("ASAN_OPTIONS=")) {
            variables.back() += ":quarantine_size_mb=0";
            asan_options = true;
        }
    }
    if (!asan_options) variables.emplace_back("ASAN_OPTIONS=quarantine_size_mb=0");
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    QTemporaryFile err_file;
    MeasuredRun run;
    if (!err_file.open()) return run;
    const std::string err_path = err_file.fileName().toStdString();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_TRUNC, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return run;
    run.status = WEXITSTATUS(status);
    run.peak_kb = usage.ru_maxrss;
    run.err = QString::fromUtf8(err_file.readAll());
    return run;
}
