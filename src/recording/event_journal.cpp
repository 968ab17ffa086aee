#include "recording/event_journal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

#include "common/clock.h"

const char* level_name(EventLevel level) {
    switch (level) {
        case EventLevel::Warning:
            return "WARNING";
        case EventLevel::Error:
            return "ERROR";
        default:
            return "INFO";
    }
}

QString choose_log_root(const QStringList& candidates) {
    for (const QString& candidate : candidates) {
        QDir dir(candidate);
        if (!dir.mkpath(QStringLiteral("."))) continue;
        const QString probe = dir.filePath(QStringLiteral(".write_test"));
        QFile file(probe);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) continue;
        file.close();
        if (!QFile::remove(probe) && QFileInfo::exists(probe)) continue;
        return QDir(candidate).absolutePath();
    }
    return candidates.isEmpty() ? QString() : QDir(candidates.last()).absolutePath();
}

QStringList default_log_root_candidates() {
    const QString exe_dir =
        QFileInfo(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath())
            .absolutePath();
    return {QDir(exe_dir).filePath(QStringLiteral("运行日志")),
            QDir(QDir::homePath()).filePath(QStringLiteral("Documents/ORVA电机上位机日志"))};
}

QString runtime_log_root() {
    return choose_log_root(default_log_root_candidates());
}

QString dated_csv_path(const QString& log_root, const QString& folder, const QString& prefix,
                       const QDateTime& when) {
    const QString dir = QDir(log_root).filePath(folder);
    QDir().mkpath(dir);
    return QDir(dir).filePath(prefix + QStringLiteral("_") +
                              when.toString(QStringLiteral("yyyyMMdd_HHmmss_zzz")) +
                              QStringLiteral(".csv"));
}

QString journal_line(const QString& time_text, EventLevel level, const QString& message) {
    return time_text + QStringLiteral(" [") + QLatin1String(level_name(level)) +
           QStringLiteral("] ") + message;
}

EventJournal::EventJournal(const QString& log_root, qint64 max_bytes)
    : path_(QDir(log_root).filePath(QStringLiteral("程序事件/Veltrane.log"))),
      max_bytes_(max_bytes) {
    if (!QDir().mkpath(QFileInfo(path_).absolutePath())) return;
    file_ = std::fopen(QFile::encodeName(path_).constData(), "ab");
    if (file_) size_ = QFileInfo(path_).size();
}

EventJournal::~EventJournal() {
    close();
}

void EventJournal::close() {
    std::lock_guard lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

void EventJournal::rotate() {
    std::fclose(file_);
    file_ = nullptr;
    QFile::remove(path_ + QStringLiteral(".%1").arg(BACKUP_COUNT));
    for (int i = BACKUP_COUNT - 1; i >= 1; --i)
        QFile::rename(path_ + QStringLiteral(".%1").arg(i),
                      path_ + QStringLiteral(".%1").arg(i + 1));
    QFile::rename(path_, path_ + QStringLiteral(".1"));
    file_ = std::fopen(QFile::encodeName(path_).constData(), "ab");
    size_ = 0;
}

void EventJournal::write(EventLevel level, const QString& message) {
    const QByteArray line =
        (journal_line(QString::fromStdString(local_stamp_now().date_time), level, message) +
         QLatin1Char('\n'))
            .toUtf8();
    std::lock_guard lock(mutex_);
    if (!file_) return;
    if (size_ > 0 && size_ + line.size() >= max_bytes_) rotate();
    if (!file_) return;
    if (std::fwrite(line.constData(), 1, size_t(line.size()), file_) == size_t(line.size()))
        size_ += line.size();
    std::fflush(file_);
}
