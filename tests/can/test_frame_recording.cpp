// The frame log: monitor rows and the frame CSV recording with its format, flush rule and
// failure handling.
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

#include "can/display_rows.h"
#include "can/frame_format.h"
#include "common/errors.h"
#include "common/file_size_limit.h"
#include "worker_fixture.h"

namespace {

// Opened without text mode, so the CRLF line ends arrive unchanged for the checks. A file that
// cannot be opened gives the same empty result as an empty file.
QByteArray read_all(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// Splits at the line feed, so each row keeps its carriage return, and drops the empty piece after
// the last one: "a\r\nb\r\n" gives two rows. A row cut off without a line end would still be
// counted.
QList<QByteArray> rows_of(const QByteArray& content) {
    QList<QByteArray> rows = content.split('\n');
    if (!rows.isEmpty() && rows.last().isEmpty()) rows.removeLast();
    return rows;
}

}  // namespace

// Sent frames are logged before send_msg returns, so tests check them directly; received frames
// arrive later and need QTRY_COMPARE. Time comes from the fixture and moves with advance, so the
// flush tests need no sleeping.
class TestFrameRecording : public QObject {
    Q_OBJECT
  private slots:
    void recording_rows() {
        QTemporaryDir dir;
        const QString path = dir.filePath("deep/folder/CAN_test.csv");
        WorkerFixture f;
        QCOMPARE(f.worker.start_frame_recording(path), path);  // folders are created
        QVERIFY(f.connect(1, 5000000));
        f.worker.send_msg(0x12001, pack_commander({}));
        CanMessage standard;  // any identifier type and node is recorded
        standard.arbitration_id = 0x123;
        standard.data = {0xDE, 0xAD};
        // Both copies differ from the standard frame in one flag only, so their absence from the
        // log can only come from that flag.
        CanMessage echo = standard, error = standard;
        echo.is_rx = false;
        error.is_error_frame = true;
        f.bus->push(echo);
        f.bus->push(error);
        f.bus->push(standard);
        Bytes status(31, 0x11);
        f.bus->push_response(CAN_FUNC_STATUS, 1, status);
        // Three rows are expected from five frames: the request sent, the standard frame and the
        // status response. The echo and the error frame are left out. Waiting is needed before the
        // stop, or late frames would be missing.
        QTRY_COMPARE(f.worker.frame_log_count(), 3);
        const FrameRecordingResult result = f.worker.stop_frame_recording();
        QCOMPARE(result.path.value_or(""), path);
        QCOMPARE(result.count, 3);
        // Stopping resets the live count, so the number of rows must be taken from the returned
        // result.
        QCOMPARE(f.worker.frame_log_count(), 0);

        const QByteArray content = read_all(path);
        QVERIFY(content.startsWith("\xEF\xBB\xBF"));
        // Skips the three bytes of the UTF-8 byte order mark, which would otherwise stick to the
        // first header field.
        const QList<QByteArray> rows = rows_of(content.mid(3));
        QCOMPARE(rows.size(), 4);
        for (const auto& row : rows) QVERIFY(row.endsWith('\r'));
        QCOMPARE(QString::fromUtf8(rows[0]),
                 QString("时间,方向,CAN ID,DLC,HEX 数据,协议解析与含义\r"));
        // An empty command is still one byte on the bus, the length byte 00, hence DLC 1 beside
        // Payload:0B. The meaning contains commas and is therefore quoted in the CSV. BRS is 1
        // because the data rate of 5 Mbit/s is above the nominal one.
        const QRegularExpression tx(
            R"re(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3},TX,0x00012001,1,00,"读取状态请求 \(Node:1, Payload:0B, BRS:1\)"\r$)re");
        QVERIFY2(tx.match(QString::fromUtf8(rows[1])).hasMatch(), rows[1].constData());
        QVERIFY2(rows[2].contains(",RX,0x00000123,2,DE AD,非 Commander 报文\r"),
                 rows[2].constData());
        // The 31 status bytes follow their length byte 1F, so the DLC column shows 32 while the
        // payload is 31B.
        QVERIFY2(
            rows[3].contains(
                QString(",RX,0x00022001,32,1F %1,\"读取状态响应 (Node:1, Payload:31B, BRS:0)\"")
                    .arg(QString("11 ").repeated(31).trimmed())
                    .toUtf8()),
            rows[3].constData());
    }

    // Rows are held in memory until 50 have gathered or a second has passed since the last flush.
    // The file on disk therefore lags behind the count, and a crash could lose the rows held.
    void flush_rule() {
        QTemporaryDir dir;
        const QString path = dir.filePath("flush.csv");
        WorkerFixture f;
        f.worker.start_frame_recording(path);
        const qint64 header_size = QFileInfo(path).size();
        QVERIFY(header_size > 0);  // the header is flushed at once
        QVERIFY(f.connect());
        for (int i = 0; i < 49; ++i) f.worker.send_msg(0x12001, pack_commander({}));
        // The clock has not moved and 49 rows are one short of the limit, so the file must still
        // have its header size.
        QCOMPARE(QFileInfo(path).size(), header_size);
        f.worker.send_msg(0x12001, pack_commander({}));  // the 50th row flushes within the second
        // The header and 50 rows.
        QCOMPARE(rows_of(read_all(path)).size(), 51);
        f.worker.send_msg(0x12001, pack_commander({}));
        // The 51st row starts a new batch and stays in memory.
        QCOMPARE(rows_of(read_all(path)).size(), 51);
        f.advance(1.0);
        f.worker.send_msg(0x12001, pack_commander({}));  // a second after the last flush
        // The flush writes the held row together with the new one: header + 52 rows = 53.
        QCOMPARE(rows_of(read_all(path)).size(), 53);
        f.worker.send_msg(0x12001, pack_commander({}));
        // 49 + 1 + 1 + 1 + 1 = 53 rows; the count leaves out the header, so the file has 54 lines.
        QCOMPARE(f.worker.stop_frame_recording().count, 53);
        QCOMPARE(rows_of(read_all(path)).size(), 54);  // stop flushes the rest
    }

    void recording_without_a_connection() {
        QTemporaryDir dir;
        WorkerFixture f;
        const QString path = dir.filePath("idle.csv");
        f.worker.start_frame_recording(path);
        const auto result = f.worker.stop_frame_recording();
        QCOMPARE(result.path.value_or(""), path);
        // A recording without frames is still a valid one: the path comes back with a count of 0.
        // A stop with nothing running is told apart by the absent path.
        QCOMPARE(result.count, 0);
        QVERIFY(!f.worker.stop_frame_recording().path);  // nothing runs any more
    }

    void starting_again_replaces_the_recording() {
        QTemporaryDir dir;
        WorkerFixture f;
        QVERIFY(f.connect());
        f.worker.start_frame_recording(dir.filePath("a.csv"));
        f.worker.send_msg(0x12001, pack_commander({}));
        f.worker.start_frame_recording(dir.filePath("b.csv"));
        // One row is far below the flush limit, so it is on disk only because starting the second
        // recording closed the first.
        QCOMPARE(rows_of(read_all(dir.filePath("a.csv"))).size(), 2);  // closed and complete
        QCOMPARE(f.worker.frame_log_count(), 0);
    }

    void file_that_cannot_be_created() {
        QTemporaryDir dir;
        // A plain file stands where a folder is needed, so creating the path fails whatever rights
        // the test runs with.
        QFile blocker(dir.filePath("not_a_folder"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        WorkerFixture f;
        QVERIFY_THROWS_EXCEPTION(
            FileError, f.worker.start_frame_recording(dir.filePath("not_a_folder/x.csv")));
        // The failed start must leave no half-open recording behind.
        QVERIFY(!f.worker.stop_frame_recording().path);
    }

    void write_failure_detaches_and_reports_once() {
        QTemporaryDir dir;
        const QString path = dir.filePath("full.csv");
        WorkerFixture f;
        QSignalSpy errors(&f.worker, &CanWorker::error_occurred);
        QVERIFY(f.connect());
        f.worker.start_frame_recording(path);
        // Exactly 50 rows trigger a flush, so the size read for the limit below covers the header
        // and all of them.
        for (int i = 0; i < 50; ++i) f.worker.send_msg(0x12001, pack_commander({}));  // on disk
        {
            // 500 bytes have room for a few rows but not for a batch of 50, whose time fields
            // alone take 50 × 23 = 1150 bytes. The write thus fails part-way, which is the hard
            // case for keeping the file whole.
            FileSizeLimit limit(QFileInfo(path).size() + 500);
            // Three batches' worth of rows: the first failing flush must detach the file, or the
            // later ones would report again.
            for (int i = 0; i < 150; ++i) f.worker.send_msg(0x12001, pack_commander({}));
        }
        QCOMPARE(errors.count(), 1);
        const QString text = errors.at(0).at(0).toString();
        QVERIFY2(text.startsWith("CAN报文日志写入失败: "), qPrintable(text));
        QCOMPARE(f.worker.frame_log_count(), 50);        // rows that reached the disk
        // The size limit has ended with its block, so a write would succeed now; the count staying
        // at 50 shows that the recording itself has stopped.
        f.worker.send_msg(0x12001, pack_commander({}));  // detached: nothing more is written
        QCOMPARE(f.worker.frame_log_count(), 50);
        QCOMPARE(errors.count(), 1);
        const auto result = f.worker.stop_frame_recording();
        QCOMPARE(result.path.value_or(""), path);
        QCOMPARE(result.count, 50);
        const QByteArray content = read_all(path);
        // Whatever part of the failed batch got onto the disk must be cut off again, or there
        // would be more than 51 line ends.
        QCOMPARE(content.count("\r\n"), 51);  // header and 50 complete rows survive
        QVERIFY(f.worker.is_running());       // a file failure never costs the connection
    }

    // The disk fills just before the stop: the rows still held are lost, and the count and the
    // reason say so.
    void a_failed_last_flush_counts_the_rows_kept() {
        QTemporaryDir dir;
        const QString path = dir.filePath("last.csv");
        WorkerFixture f;
        QSignalSpy errors(&f.worker, &CanWorker::error_occurred);
        QVERIFY(f.connect());
        f.worker.start_frame_recording(path);
        for (int i = 0; i < 57; ++i) f.worker.send_msg(0x12001, pack_commander({}));
        QCOMPARE(f.worker.frame_log_count(), 57);  // 50 on disk, 7 held back
        FrameRecordingResult result;
        {
            // The limit equals the current size, so not one byte of the seven held rows can be
            // added.
            FileSizeLimit limit(QFileInfo(path).size());
            result = f.worker.stop_frame_recording();
        }
        QCOMPARE(result.path.value_or(""), path);
        // The live count of 57 included the held rows; the result counts only the 50 that are in
        // the file.
        QCOMPARE(result.count, 50);
        QVERIFY(result.last_flush_error && !result.last_flush_error->isEmpty());
        QCOMPARE(read_all(path).count("\r\n"), 51);
        QCOMPARE(errors.count(), 0);  // the stop's caller reports it

        // A last flush that works keeps every row and names no failure.
        f.worker.start_frame_recording(path);
        for (int i = 0; i < 3; ++i) f.worker.send_msg(0x12001, pack_commander({}));
        result = f.worker.stop_frame_recording();
        QCOMPARE(result.count, 3);
        QVERIFY(!result.last_flush_error);
        // Recording to the same path replaces the old file: a header and three rows, with none of
        // the earlier 51 lines left.
        QCOMPARE(read_all(path).count("\r\n"), 4);
    }

    void monitor_rows() {
        WorkerFixture f;
        DisplayRows log(f.worker);
        QVERIFY(f.connect(1, 1000000));
        f.worker.send_msg(0x12001, pack_commander({}));
        QCOMPARE(log.deliver(), 0);  // monitor hidden, no recording
        // Only frames from here on are queued, so rows[0] below is the second send and not the
        // first.
        f.worker.set_logging_enabled(true);
        f.worker.send_msg(0x12001, pack_commander({}));
        f.bus->push_response(CAN_FUNC_CLEAR_ALARM, 3, Bytes{});
        // deliver returns the total of rows collected so far, not the size of the last batch, so
        // it can be called again and again until the response has arrived.
        QTRY_COMPARE(log.deliver(), 2);
        const FrameRow& tx = log.rows[0];
        // The monitor shows the time of day alone, while the CSV rows also carry the date.
        QVERIFY(QRegularExpression(R"(^\d\d:\d\d:\d\d\.\d{3}$)").match(tx.time).hasMatch());
        QCOMPARE(tx.direction, QString("TX"));
        QCOMPARE(tx.identifier, QString("0x00012001"));
        QCOMPARE(tx.length, 1);
        QCOMPARE(tx.hex, QString("00"));
        // With the data rate equal to the nominal 1 Mbit/s there is no bit rate switch, so BRS is
        // 0 here.
        QCOMPARE(tx.meaning, QString("读取状态请求 (Node:1, Payload:0B, BRS:0)"));
        const FrameRow& rx = log.rows[1];
        QCOMPARE(rx.direction, QString("RX"));
        QCOMPARE(rx.identifier, QString("0x00022103"));  // logged before the node filter
        QCOMPARE(rx.meaning, QString("清除故障响应 (Node:3, Payload:0B, BRS:0)"));
    }

    // However fast frames come, the window takes them in one batch per refresh, and a window
    // that falls behind gets the newest rows with a count of the ones left out.
    void monitor_rows_come_in_batches() {
        WorkerFixture f;
        DisplayRows log(f.worker);
        QVERIFY(f.connect(1, 1000000));
        f.worker.set_logging_enabled(true);
        // Twenty more than the queue holds, so exactly the frames 0 to 19 must be pushed out.
        const int sent = CanWorker::DISPLAY_QUEUE_LIMIT + 20;
        for (int i = 0; i < sent; ++i)
            f.worker.send_msg(0x12001, pack_commander(Bytes{uint8_t(i)}));
        QCOMPARE(log.count(), 0);  // nothing before the window asks
        QCOMPARE(log.deliver(), CanWorker::DISPLAY_QUEUE_LIMIT);
        QCOMPARE(log.batches, 1);
        QCOMPARE(log.dropped, quint64(20));
        // Each payload carries its frame number modulo 256, so the first row kept must show 20 and
        // the last one sent - 1.
        QCOMPARE(log.rows.front().hex,
                 QString::fromStdString(format_hex(pack_commander(Bytes{20}))));
        QCOMPARE(log.rows.back().hex,
                 QString::fromStdString(format_hex(pack_commander(Bytes{uint8_t(sent - 1)}))));

        // The total is unchanged because nothing new was queued.
        QCOMPARE(log.deliver(), CanWorker::DISPLAY_QUEUE_LIMIT);
        QCOMPARE(log.batches, 1);  // nothing queued, nothing handed over
        f.worker.send_msg(0x12001, pack_commander({}));
        // The queue was emptied by the first delivery, so one more frame fits without dropping
        // any.
        QCOMPARE(log.deliver(), CanWorker::DISPLAY_QUEUE_LIMIT + 1);
        QCOMPARE(log.batches, 2);
        QCOMPARE(log.dropped, quint64(20));  // counted once
    }
};

QTEST_GUILESS_MAIN(TestFrameRecording)
#include "test_frame_recording.moc"
