// The log root choice and the event journal: line format, levels, rotation, null sink.
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "recording/event_journal.h"

namespace {
QStringList lines_of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}
}  // namespace

class TestEventJournal : public QObject {
    Q_OBJECT
  private slots:
    void log_root_choice() {
        QTemporaryDir dir;
        QFile blocker(dir.filePath("file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString unwritable = dir.filePath("file/运行日志");  // a folder below a file
        const QString fallback = dir.filePath("Documents/ORVA电机上位机日志");
        QCOMPARE(choose_log_root({unwritable, fallback}), fallback);
        QVERIFY(QFileInfo(fallback).isDir());
        QVERIFY(!QFileInfo::exists(fallback + "/.write_test"));
        QCOMPARE(choose_log_root({dir.filePath("first"), fallback}), dir.filePath("first"));
        // Neither writable: the fallback path anyway, unmade.
        QCOMPARE(choose_log_root({unwritable, dir.filePath("file/other")}),
                 dir.filePath("file/other"));
    }

    void lines_and_levels() {
        QTemporaryDir dir;
        EventJournal journal(dir.path());
        QCOMPARE(journal.path(), dir.filePath("程序事件/Veltrane.log"));
        journal.write(EventLevel::Info, "程序启动；版本=1");
        journal.write(EventLevel::Warning, "总线扫描完成；CAN ID冲突=1");
        journal.write(EventLevel::Error, "连接失败: x");
        const QStringList lines = lines_of(journal.path());  // flushed line by line
        QCOMPARE(lines.size(), 3);
        const QRegularExpression format(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(INFO|WARNING|ERROR)\] .+$)");
        for (const QString& line : lines) QVERIFY2(format.match(line).hasMatch(), qPrintable(line));
        QVERIFY(lines[0].endsWith("[INFO] 程序启动；版本=1"));
        QVERIFY(lines[1].contains("[WARNING] "));
        QVERIFY(lines[2].endsWith("[ERROR] 连接失败: x"));
    }

    void appends_across_runs() {
        QTemporaryDir dir;
        EventJournal(dir.path()).write(EventLevel::Info, "first");
        EventJournal(dir.path()).write(EventLevel::Info, "second");
        QCOMPARE(lines_of(dir.filePath("程序事件/Veltrane.log")).size(), 2);
    }

    void rotation() {
        QTemporaryDir dir;
        const qint64 limit = 1000;
        EventJournal journal(dir.path(), limit);
        const QString message(40, QChar('x'));  // a line of 23 + 7 + 1 + 40 + 1 bytes
        for (int i = 0; i < 200; ++i) journal.write(EventLevel::Info, message);
        const QString base = journal.path();
        for (int i = 1; i <= 5; ++i) QVERIFY(QFileInfo::exists(base + QString(".%1").arg(i)));
        QVERIFY(!QFileInfo::exists(base + ".6"));
        QVERIFY(QFileInfo(base).size() < limit);
        for (int i = 1; i <= 5; ++i)
            QVERIFY(QFileInfo(base + QString(".%1").arg(i)).size() < limit);
        QCOMPARE(QDir(QFileInfo(base).absolutePath()).entryList(QDir::Files).size(), 6);
    }

    // A journal grown by earlier runs to just below 10 MiB: the line that would bring it to
    // exactly 10,485,760 bytes goes into a fresh file; one byte less still fits.
    void rotation_at_the_limit_data() {
        QTest::addColumn<qint64>("existing");
        QTest::addColumn<int>("line_bytes");
        QTest::addColumn<bool>("rotated");
        QTest::newRow("reaches the limit") << qint64(10485760 - 100) << 100 << true;
        QTest::newRow("one byte below") << qint64(10485760 - 100) << 99 << false;
        QTest::newRow("already past a smaller line") << qint64(10485760 - 10) << 40 << true;
    }
    void rotation_at_the_limit() {
        QFETCH(qint64, existing);
        QFETCH(int, line_bytes);
        QFETCH(bool, rotated);
        QTemporaryDir dir;
        const QString base = dir.filePath("程序事件/Veltrane.log");
        QVERIFY(QDir().mkpath(QFileInfo(base).absolutePath()));
        {
            QFile earlier(base);
            QVERIFY(earlier.open(QIODevice::WriteOnly));
            QVERIFY(earlier.resize(existing));  // sparse: no 10 MiB written
        }
        EventJournal journal(dir.path());
        // "YYYY-MM-DD HH:MM:SS.mmm [INFO] " is 31 bytes, the line end one more.
        journal.write(EventLevel::Info, QString(line_bytes - 32, QChar('x')));
        if (rotated) {
            QCOMPARE(QFileInfo(base + ".1").size(), existing);
            QCOMPARE(QFileInfo(base).size(), qint64(line_bytes));
        } else {
            QVERIFY(!QFileInfo::exists(base + ".1"));
            QCOMPARE(QFileInfo(base).size(), existing + line_bytes);
        }
    }

    void unwritable_root_discards_silently() {
        QTemporaryDir dir;
        QFile blocker(dir.filePath("file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        EventJournal journal(dir.filePath("file"));
        QVERIFY(journal.is_null_sink());
        journal.write(EventLevel::Error, "lost");
        QVERIFY(!QFileInfo::exists(journal.path()));
    }
};

QTEST_GUILESS_MAIN(TestEventJournal)
#include "test_event_journal.moc"
