// The log root and the always-on event journal: one line per operator action or significant
// event, rotated by size, flushed line by line.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>

enum class EventLevel { Info, Warning, Error };

const char* level_name(EventLevel level);

// The folder every file of the program goes into: the first candidate in which a folder and a
// probe file can be made, else the last candidate unmade.
QString choose_log_root(const QStringList& candidates);
// The program's own candidates: "运行日志" beside the executable, then
// ~/Documents/ORVA电机上位机日志.
QStringList default_log_root_candidates();
QString runtime_log_root();

// Creates log_root/folder (with parents) and returns "<prefix>_<stamp>.csv" in it, the stamp
// the local time as "%Y%m%d_%H%M%S_" plus milliseconds: CAN_20260928_140307_042.csv. The
// folder is left as it is when it cannot be made; opening the file then reports the failure.
QString dated_csv_path(const QString& log_root, const QString& folder, const QString& prefix,
                       const QDateTime& when = QDateTime::currentDateTime());

// "2026-09-28 14:03:07.042 [INFO] message"
QString journal_line(const QString& time_text, EventLevel level, const QString& message);

class EventJournal {
  public:
    static constexpr qint64 DEFAULT_MAX_BYTES = 10485760;
    static constexpr int BACKUP_COUNT = 5;

    // Opens (appending) log root/程序事件/Veltrane.log; a folder or file that cannot be made
    // leaves a journal that discards every line.
    explicit EventJournal(const QString& log_root, qint64 max_bytes = DEFAULT_MAX_BYTES);
    ~EventJournal();

    const QString& path() const { return path_; }
    bool is_null_sink() const { return file_ == nullptr; }
    void write(EventLevel level, const QString& message);
    void close();

  private:
    void rotate();

    QString path_;
    qint64 max_bytes_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    qint64 size_ = 0;
};
