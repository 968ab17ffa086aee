// The build's programs under test: every executable of the build lands in one folder, the
// tests' own among them.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QString>

inline QString program_path(const char* name) {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromUtf8(name));
}
