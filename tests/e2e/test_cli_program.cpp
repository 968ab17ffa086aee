// veltrane-cli as a process against veltrane-sim on its pseudo-terminal through the serial
// adapter: output lines and exit statuses.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include "common/file_size_limit.h"
#include "measured_run.h"
#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "protocol/payloads.h"
#include "recording/candump.h"
#include "sim_process.h"

namespace {

using Sim = SimProcess;

// Outcome of one finished process. Standard output is split into lines with empty ones dropped, so
// tests can index and count lines whatever blank lines the program prints; standard error stays
// one string and is searched with contains().
struct Run {
    int status;
    QStringList lines;
    QString err;
};

// Without an interface the program talks to its built-in simulator: one drive at node 1.
Run cli(const QStringList& args,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    // Runs the program to its end and returns everything it printed. The environment parameter
    // lets a test fix TZ for the child alone, since recorded and printed times depend on the time
    // zone.
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(program_path("veltrane-cli"), args);
    p.waitForFinished(30000);
    return {p.exitCode(),
            QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
            QString::fromUtf8(p.readAllStandardError())};
}

// Puts the options that reach the given simulator before the command's own arguments. A path such
// as "virtualcan:can0" becomes channel "can0", the part after the first colon; any other path is
// taken as the serial device of the adapter.
Run cli(const Sim& sim, const QStringList& args) {
    if (sim.path.startsWith("virtualcan:"))
        return cli(QStringList{"--interface", "virtualcan", "--channel", sim.path.section(':', 1)} +
                   args);
    return cli(QStringList{"--interface", "ORVA SLCAN-FD", "--channel", sim.path} + args);
}

// A line that is no JSON object gives an empty object, whose fields read as 0, false or an empty
// string. A check for false therefore proves little alone, and tests pair it with a check of a
// field that must be present.
QJsonObject json(const QString& line) {
    return QJsonDocument::fromJson(line.toUtf8()).object();
}

// A frame recording as the window writes it: byte-order mark, header, CR LF row ends.
const QByteArray RECORDING =
    "\xEF\xBB\xBF时间,方向,CAN ID,DLC,HEX 数据,协议解析与含义\r\n"
    "2024-03-05 10:20:30.456,TX,0x0001A001,2,06 01,\"读取参数请求 (Node:1, Payload:2B, BRS:1)\"\r\n"
    "2024-03-05 10:20:30.458,RX,0x0002A001,3,06 01 04,\"读取参数响应 (Node:1, Payload:7B, "
    "BRS:0)\"\r\n";

// The largest resident size of one run of veltrane-cli, in kilobytes; -1 when it failed.
long peak_resident_kb(const QStringList& args) {
    // A failed run may stop early and use little memory, so its size is not comparable. It returns
    // -1, which the callers' check for a value above 0 catches before any difference is taken.
    const MeasuredRun run = measured_run(program_path("veltrane-cli"), args);
    return run.status == 0 ? run.peak_kb : -1;
}

}  // namespace

// QtTest calls the private slots in the order they are declared; a slot ending in _data fills a
// table, and the slot of the same name then runs once per row. Locals therefore last for one row,
// while the members below carry a simulator and its input over all rows of two tables. Those rows
// share drive state, so each must leave the drive as it found it.
class TestCliProgram : public QObject {
    Q_OBJECT
    std::unique_ptr<SimProcess> wrong_target_sim_;
    // Holds fw.bin for all rows of the wrong-target table; a folder local to the slot would be
    // deleted after the first row.
    QTemporaryDir wrong_target_dir_;
    // Created by the first row that needs it, like the simulator above, and reused by the later
    // rows.
    std::unique_ptr<SimProcess> bad_file_sim_;
    // The drive's dump as parsed by the first row. It is kept in memory because the file it came
    // from lies in that row's own temporary folder.
    QJsonObject bad_file_dump_;

  private slots:
    // Two drives answer as node 1, so a node number cannot tell them apart. Moving one of them to
    // node 9 goes by its UID, and a second scan shows that the conflict is gone and no drive was
    // lost.
    void scan_marks_conflicts_and_set_node_resolves_them() {
        Sim sim({"--drives", "3", "--nodes", "1,1,2"});
        Run run = cli(sim, {"--json", "--timeout", "0.5", "scan"});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.lines.size(), 3);
        QCOMPARE(json(run.lines[0])["node"].toInt(), 1);
        QVERIFY(json(run.lines[0])["conflict"].toBool());
        QVERIFY(json(run.lines[1])["conflict"].toBool());
        QVERIFY(!json(run.lines[2])["conflict"].toBool());
        QCOMPARE(json(run.lines[2])["kind"].toString(), QString("application"));
        // Either of the two conflicting drives would do; this is the second one listed.
        const QString uid = json(run.lines[1])["uid"].toString();

        run = cli(sim, {"set-node", "--uid", uid, "--node", "9"});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.lines[0], QString("UID %1: node 9, result 0").arg(uid));
        // Text output this time, because the conflict mark and the closing count are part of the
        // text form.
        run = cli(sim, {"--timeout", "0.5", "scan"});
        QVERIFY(!run.lines.join('\n').contains("[ID conflict]"));
        QCOMPARE(run.lines.last(), QString("3 drive(s)"));
    }

    // The steps build on each other on one drive: 0x0104 is set to 3.5, read back, saved and then
    // reset. The final value 6 shows that a factory reset also undoes a value that had been saved.
    void status_and_parameters() {
        Sim sim({});
        Run run = cli(sim, {"--json", "status", "--interval", "0.05", "--count", "3"});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.lines.size(), 3);
        const QJsonObject status = json(run.lines[0]);
        QCOMPARE(status["gear_ratio"].toDouble(), 36.0);
        QVERIFY(status.contains("motor_encoder_pos") && status["temperature"].toDouble() > 0);

        run = cli(sim, {"param", "set", "0x0104", "3.5"});
        QCOMPARE(run.status, 0);
        // Numbers may be given in decimal and are printed in hexadecimal: 260 is 0x0104 and 4242
        // is 0x1092.
        run = cli(sim, {"param", "get", "260", "4242"});
        QCOMPARE(run.status, 1);  // every number is printed; the missing one fails the run
        QCOMPARE(run.lines, (QStringList{"0x0104 = 3.5 (writable, attribute 0x04)",
                                         "0x1092 = 0 (missing, attribute 0xFF)"}));
        QCOMPARE(cli(sim, {"param", "save"}).lines, QStringList{"saved to flash"});
        QCOMPARE(cli(sim, {"param", "factory-reset"}).status, 0);
        QCOMPARE(cli(sim, {"param", "get", "260"}).lines,
                 QStringList{"0x0104 = 6 (writable, attribute 0x04)"});

        // Outside the catalogue's range: refused here, before the drive is asked.
        run = cli(sim, {"param", "set", "262", "-5"});
        // Status 2 stands for a refused command line, status 1 for a command that was accepted and
        // then failed. The argument -5 is read as a value here, not as an option, or the message
        // would be a different one.
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.contains("param set: 0x0106: value out of range 0.001..10000; nothing "
                                  "was written"),
                 qPrintable(run.err));
    }

    // Inputs that would reach another parameter or another drive than the one named, or the
    // same drive twice, are refused before anything is sent: the current limit 0x0103 keeps its
    // value and no upgrade starts. "<image>" stands for a valid firmware image.
    void wrong_target_is_refused_before_sending_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("complaint");
        // 65795 is 0x10103, and its low 16 bits are 0x0103, or 259. The value 2.5 lies inside that
        // parameter's range 0..3, so a range check of the value alone would let the write through.
        QTest::newRow("set, number wraps onto 0x0103")
            << QStringList{"param", "set", "65795", "2.5"}
            << "error: NUMBER must be 0..0xFFFF, not 65795";
        // -65277 + 65536 = 259, so cutting this number to 16 bits also gives 0x0103. The value
        // 2.75 is again one the current limit would accept.
        QTest::newRow("set, negative number wraps onto 0x0103")
            << QStringList{"param", "set", "-65277", "2.75"}
            << "error: NUMBER must be 0..0xFFFF, not -65277";
        // The same 65795 in hexadecimal. The message repeats the number as it was typed, not in a
        // normalised form.
        QTest::newRow("set, hexadecimal beyond 16 bits")
            << QStringList{"param", "set", "0x10103", "2.5"}
            << "error: NUMBER must be 0..0xFFFF, not 0x10103";
        // A sign after the prefix makes this no number at all, so the complaint is about its form
        // and not about the range.
        QTest::newRow("set, signed hexadecimal") << QStringList{"param", "set", "0x-1", "2.5"}
                                                 << "error: NUMBER: not a whole number: 0x-1";
        // The first number is valid, yet its value must not be printed either: all numbers are
        // checked before the first is read, which the check for empty output below relies on.
        QTest::newRow("get, number wraps onto 0x0103")
            << QStringList{"param", "get", "259", "65795"}
            << "error: NUMBER must be 0..0xFFFF, not 65795";
        // The number is right here and the value is not: 3.5 lies above the upper limit 3, and the
        // next row's -0.5 below the lower limit 0.
        QTest::newRow("set, above the catalogue's range")
            << QStringList{"param", "set", "0x0103", "3.5"}
            << "error: param set: 0x0103: value out of range 0..3; nothing was written";
        QTest::newRow("set, below the catalogue's range")
            << QStringList{"param", "set", "259", "-0.5"}
            << "error: param set: 0x0103: value out of range 0..3; nothing was written";
        // Refused for the parameter itself, whatever the value, as is a number the catalogue does
        // not know in the next row.
        QTest::newRow("set, read-only number")
            << QStringList{"param", "set", "0x0001", "2.5"}
            << "error: param set: 0x0001 is read-only; nothing was written";
        QTest::newRow("set, number not in the catalogue")
            << QStringList{"param", "set", "0x1234", "2.5"}
            << "error: param set: 0x1234 is not in the parameter catalogue; nothing was written";
        QTest::newRow("upgrade, a node twice")
            << QStringList{"upgrade", "<image>", "--nodes", "1,1"}
            << "error: upgrade: --nodes names node 1 twice";
        // Nodes are compared as numbers and not as text: 0x01 and 1 are the same drive even with
        // another node between them.
        QTest::newRow("upgrade, a node twice in two notations")
            << QStringList{"upgrade", "<image>", "--nodes", "0x01, 2,1"}
            << "error: upgrade: --nodes names node 1 twice";
    }
    // Checks one row from both sides: the program must complain with status 2 and print nothing,
    // and the drive must afterwards still hold what it held before.
    void wrong_target_is_refused_before_sending() {
        QFETCH(QStringList, args);
        QFETCH(QString, complaint);
        // One drive and one image for the whole table.
        if (!wrong_target_sim_) {
            // The image is written here as well. Its QFile goes out of scope at the end of this
            // block, so the bytes are on disk before the program opens the file.
            wrong_target_sim_ = std::make_unique<Sim>(QStringList{});
            QFile file(wrong_target_dir_.filePath("fw.bin"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(3000, '\x5A'));
        }
        const Sim& sim = *wrong_target_sim_;
        args.replaceInStrings("<image>", wrong_target_dir_.filePath("fw.bin"));
        const Run run = cli(sim, args);
        QCOMPARE(run.status, 2);
        QVERIFY(run.err.startsWith("usage: veltrane-cli"));
        QVERIFY2(run.err.contains(complaint), qPrintable(run.err));
        QVERIFY(run.lines.isEmpty());
        // The limit is read back after each row. The rows that could reach it try 2.5, 2.75, 3.5
        // or -0.5, none of which is 2, so a write that slipped through would show here.
        QCOMPARE(cli(sim, {"param", "get", "259"}).lines,
                 QStringList{"0x0103 = 2 (writable, attribute 0x04)"});
        // An upgrade saves the drive's parameters beside the image before it writes the firmware.
        // No such file means that the upgrade did not get even that far.
        QVERIFY(!QFile::exists(wrong_target_dir_.filePath("fw_node1_params.json")));
    }
    // QtTest calls this once after the last test. The shared simulators are destroyed here instead
    // of with the test object.
    void cleanupTestCase() {
        wrong_target_sim_.reset();
        bad_file_sim_.reset();
    }

    // A dump with one entry that cannot be used, added at its end or in place of the dump's
    // entry for `replaces`: the whole file is refused before the first write, naming the entry.
    // The file also asks for 0x0104 = 2, which a restore that went on would write.
    void params_restore_refuses_bad_entries_data() {
        // A number other than 0 names the dump entry that `bad` takes the place of. The dump has
        // 58 entries, so one added at the end has index 58.
        QTest::addColumn<int>("replaces");  // 0: added as parameters[58]
        QTest::addColumn<QJsonValue>("bad");
        // Part of the expected message. For a replaced entry it starts after the index, because
        // the position of 259 within the dump is not fixed here; for an added one the index 58 is
        // known and included.
        QTest::addColumn<QString>("complaint");
        // Builds one entry of a parameter file. An undefined attribute leaves the key out
        // altogether, which is a different fault in a file than a key whose value is null.
        auto entry = [](const QJsonValue& number, const QJsonValue& value,
                        const QJsonValue& attribute) {
            QJsonObject o{{"number", number}, {"name", "x"}, {"value", value}};
            if (!attribute.isUndefined()) o["attribute"] = attribute;
            return QJsonValue(o);
        };
        const QJsonValue none(QJsonValue::Undefined);
        // The number is a string and so names no parameter; the message can give the entry's
        // position but no 0x0103.
        QTest::newRow("number as a string")
            << 259 << entry("259", 2.5, 4) << R"(: "number" is not a whole number: "259")";
        QTest::newRow("number not whole")
            << 0 << entry(259.5, 2.5, 4)
            << R"(parameters[58]: "number" is not a whole number: 259.5)";
        // 65795 would become 0x0103 if cut to 16 bits, as in the table for `param set`.
        QTest::newRow("number wraps onto 0x0103")
            << 0 << entry(65795, 2.5, 4)
            << R"(parameters[58]: "number" is outside 0..0xFFFF: 65795)";
        QTest::newRow("no attribute")
            << 259 << entry(259, 2.5, none) << R"(, 0x0103: no "attribute")";
        // The accepted range ends at 254: attribute 255, or 0xFF, is what `param get` shows for a
        // number the drive does not have.
        QTest::newRow("attribute as a string")
            << 259 << entry(259, 2.5, "4")
            << R"(, 0x0103: "attribute" must be a whole number 0..254, not "4")";
        // In this row and the next two, null, true and "2.5" must not be turned into a number such
        // as 0, 1 or 2.5, each of which lies within the range 0..3.
        QTest::newRow("value null") << 259 << entry(259, QJsonValue::Null, 4)
                                    << R"(, 0x0103: "value" is not a number: null)";
        QTest::newRow("value true")
            << 259 << entry(259, true, 4) << R"(, 0x0103: "value" is not a number: true)";
        QTest::newRow("value as a string")
            << 259 << entry(259, "2.5", 4) << R"(, 0x0103: "value" is not a number: "2.5")";
        // The entry is valid taken alone. It is refused because the dump already holds 260, and
        // the message ends at the open bracket since that first position is not fixed here.
        QTest::newRow("a number twice")
            << 0 << entry(260, 2.5, 4)
            << R"(parameters[58], 0x0104: the number again (first at parameters[)";
    }
    // Builds a damaged copy of the drive's dump, tries to restore it and reads two parameters
    // back. Every row expects the same untouched drive, so the rows can share it.
    void params_restore_refuses_bad_entries() {
        QFETCH(int, replaces);
        QFETCH(QJsonValue, bad);
        QFETCH(QString, complaint);
        QTemporaryDir dir;
        // One drive and one dump for the whole table.
        if (!bad_file_sim_) {
            bad_file_sim_ = std::make_unique<Sim>(QStringList{});
            const QString dump = dir.filePath("drive.json");
            QCOMPARE(cli(*bad_file_sim_, {"params", "dump", dump}).status, 0);
            QFile file(dump);
            QVERIFY(file.open(QIODevice::ReadOnly));
            bad_file_dump_ = QJsonDocument::fromJson(file.readAll()).object();
        }
        const Sim& sim = *bad_file_sim_;
        // A copy: the changes below leave the kept dump as it is for the next row.
        QJsonObject root = bad_file_dump_;
        QJsonArray entries = root["parameters"].toArray();
        QCOMPARE(entries.size(), 58);
        for (qsizetype i = 0; i < entries.size(); ++i) {
            QJsonObject e = entries[i].toObject();
            // The drive holds 6 here. With 2.0 in the file, a restore that wrote some entries
            // before it noticed the bad one would be seen in the read at the end.
            if (e["number"].toInt() == 260) e["value"] = 2.0;
            entries[i] = e;
            // Goes by the number the entry had before the replacement, since the bad entry's own
            // number may be a string. It must come after the line above, which would otherwise put
            // the good entry back.
            if (e["number"].toInt() == replaces) entries[i] = bad;
        }
        if (!replaces) entries.append(bad);
        root["parameters"] = entries;
        QFile out(dir.filePath("bad.json"));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QJsonDocument(root).toJson());
        // Closed before the program starts, so that it reads the complete file and not what has
        // left the buffer so far.
        out.close();

        const Run run = cli(sim, {"params", "restore", out.fileName()});
        // Status 1 and not 2: the command line is correct, and what fails is the content of the
        // file.
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.contains("nothing was written") && run.err.contains(complaint),
                 qPrintable(run.err));
        // A restore prints a line for a changed parameter, so empty output also means that no
        // change was reported.
        QVERIFY2(run.lines.isEmpty(), qPrintable(run.lines.join('\n')));
        QCOMPARE(cli(sim, {"param", "get", "260", "259"}).lines,
                 (QStringList{"0x0104 = 6 (writable, attribute 0x04)",
                              "0x0103 = 2 (writable, attribute 0x04)"}));
    }

    // Several restores run against one drive, and each starts from what the one before left: two
    // refused files leave everything alone, good.json takes the gear ratio from 36 to 48, and the
    // forced file takes it to 40.
    void params_dump_and_restore() {
        Sim sim({});
        QTemporaryDir dir;
        const QString dump = dir.filePath("drive.json");
        Run run = cli(sim, {"params", "dump", dump});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.lines, QStringList{QString("58 parameters written to %1").arg(dump)});
        QFile file(dump);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        QCOMPARE(root["version"].toString(), QString("v1.4.11 build 75"));

        // Writes a variant of the dump under a new name: the listed numbers get new values, and
        // the version changes if one is given. The file is closed when the lambda returns, so the
        // path can go straight to the program.
        auto edited = [&](const QString& name, const std::map<int, double>& values,
                          const QString& version = {}) {
            QJsonObject copy = root;
            QJsonArray entries = copy["parameters"].toArray();
            for (qsizetype i = 0; i < entries.size(); ++i) {
                QJsonObject e = entries[i].toObject();
                // Entries whose number is not in the map are written back unchanged, so the file
                // still lists all 58 parameters.
                if (auto it = values.find(e["number"].toInt()); it != values.end())
                    e["value"] = it->second;
                entries[i] = e;
            }
            copy["parameters"] = entries;
            if (!version.isEmpty()) copy["version"] = version;
            QFile out(dir.filePath(name));
            out.open(QIODevice::WriteOnly);
            out.write(QJsonDocument(copy).toJson());
            return out.fileName();
        };

        // 2.0 for 0x0104 is acceptable, while 9.0 for 0x0103 exceeds its limit of 3. The whole
        // file is refused, so the good value must not arrive either.
        run = cli(sim, {"params", "restore", edited("range.json", {{260, 2.0}, {259, 9.0}})});
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.contains("0x0103: value out of range"), qPrintable(run.err));
        QCOMPARE(cli(sim, {"param", "get", "260"}).lines,
                 QStringList{"0x0104 = 6 (writable, attribute 0x04)"});  // untouched

        // The value 48 is one that the next restore accepts, so the version alone is the obstacle:
        // the file says v2.0.0, the drive v1.4.11 build 75.
        run = cli(sim, {"params", "restore", edited("other.json", {{262, 48.0}}, "v2.0.0")});
        QCOMPARE(run.status, 1);
        QVERIFY(run.err.contains("use --force"));

        run = cli(sim, {"params", "restore",
                        edited("good.json", {{262, 48.0}, {2, 9.0}})});  // 2 is read-only: skipped
        QCOMPARE(run.status, 0);
        // One line and a count of 1 although the file lists 58 entries: values the drive already
        // has are not counted, and neither is the edited read-only number 2.
        QCOMPARE(run.lines, (QStringList{"0x0106 减速比: 36 -> 48",
                                         "1 parameter(s) changed; saved to flash"}));
        // 40 differs both from the 36 in the original dump and from the 48 now in the drive, so
        // reading 40 back can come from this restore alone.
        run = cli(sim,
                  {"params", "restore", edited("forced.json", {{262, 40.0}}, "v2.0.0"), "--force"});
        QCOMPARE(run.status, 0);
        QCOMPARE(cli(sim, {"param", "get", "262"}).lines,
                 QStringList{"0x0106 = 40 (writable, attribute 0x04)"});
    }

    // Node 2 has no drive: it fails before anything is written, and node 1 is still done. A
    // value written but not saved is lost when the new application starts, which the
    // comparison after the upgrade shows. The image's name holds "%1", which the parameter
    // file's name and the result line keep as it is.
    void upgrade_of_several_nodes() {
        // One simulated drive at node 1. Asking for nodes 2 and 1 thus gives a failure followed by
        // a success in the same run.
        Sim sim({});
        QTemporaryDir dir;
        const QString image = dir.filePath("DRV_FOC%1.bin");
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray content(3000, '\0');
        // Neighbouring bytes differ: the values step by 7 and repeat after 256 bytes, unlike the
        // images of one repeated byte in other tests.
        for (qsizetype i = 0; i < content.size(); ++i) content[i] = char(i * 7 + 3);
        file.write(content);
        file.close();
        // Set without `param save`, so 48 is the running value and not the stored one. The upgrade
        // restarts the drive, and the difference must appear in its comparison.
        QCOMPARE(cli(sim, {"param", "set", "262", "48"}).status, 0);

        // The missing node comes first on purpose of the check: a run that stopped at the first
        // failure would never reach node 1.
        const Run run = cli(sim, {"--timeout", "0.5", "upgrade", image, "--nodes", "2,1"});
        // One failed node is enough for status 1, even though the other was upgraded.
        QCOMPARE(run.status, 1);
        // The "%1" in this name is plain text. The expected strings are joined with + because
        // QString::arg() would replace it.
        const QString saved = dir.filePath("DRV_FOC%1_node1_params.json");
        // The last two lines are the results, one per node in the order given to --nodes; progress
        // and comparison lines come before them.
        QCOMPARE(run.lines.mid(run.lines.size() - 2),
                 (QStringList{"node 2: FAILED saving parameters: timeout waiting for function "
                              "0x001E0",
                              "node 1: OK v1.4.11 build 75; parameters saved to " + saved +
                                  "; 1 parameter(s) changed"}));
        QVERIFY2(run.lines.contains("node 1: 写入: 54/54"), qPrintable(run.lines.join('\n')));
        // The left value is the one saved before the upgrade, the right one what the new
        // application reports after its start.
        QVERIFY(run.lines.contains("node 1: 0x0106 减速比: 48 -> 36"));
        // Reading node 2's parameters timed out, so no file, not even an empty one, may be left
        // under its name.
        QVERIFY(!QFile::exists(dir.filePath("DRV_FOC%1_node2_params.json")));

        QFile params(saved);
        QVERIFY(params.open(QIODevice::ReadOnly));
        const QJsonObject root = QJsonDocument::fromJson(params.readAll()).object();
        QCOMPARE(root["version"].toString(), QString("v1.4.11 build 75"));
        QCOMPARE(root["node"].toInt(), 1);
        QCOMPARE(root["parameters"].toArray().size(), 58);
        const QJsonArray entries = root["parameters"].toArray();
        const auto ratio = std::find_if(entries.begin(), entries.end(), [](const QJsonValue& e) {
            return e.toObject()["number"].toInt() == 262;
        });
        // Must hold before the iterator is used: without an entry 262 it would point past the end.
        QVERIFY(ratio != entries.end());
        QCOMPARE(ratio->toObject()["value"].toDouble(), 48.0);  // as it was before the upgrade

        // The drive answers as an application again, so the upgrade did not leave it halfway.
        const Run scan = cli(sim, {"--json", "--timeout", "0.5", "scan"});
        QCOMPARE(scan.lines.size(), 1);
        QCOMPARE(json(scan.lines[0])["kind"].toString(), QString("application"));

        // Node lists are checked in full before anything starts: "x" is no number, although the 1
        // before it is valid, and 255 lies above the highest node 254.
        QCOMPARE(cli(sim, {"upgrade", image, "--nodes", "1,x"}).status, 2);
        QCOMPARE(cli(sim, {"upgrade", image, "--nodes", "255"}).status, 2);
    }

    // The monitor runs as a second client beside an ordinary `param get`, and both the request and
    // the answer must appear in its output.
    void monitor_prints_frames() {
        // A serial port has one reader; the virtual bus shows every frame to every client.
        Sim sim({"--virtualcan"});
        QCOMPARE(sim.path, QString("virtualcan:can0"));
        QProcess monitor;
        // The program ends by itself after 1.5 seconds; the request below has to fall within that
        // time.
        monitor.start(program_path("veltrane-cli"), {"--interface", "virtualcan", "--channel",
                                                     "can0", "monitor", "--duration", "1.5"});
        QVERIFY(monitor.waitForStarted());
        // waitForStarted() tells that the process exists, not that it has opened the bus. The
        // pause gives it time for that and leaves about a second for the exchange.
        QTest::qWait(400);
        QCOMPARE(cli(sim, {"param", "get", "262"}).status, 0);
        QVERIFY(monitor.waitForFinished(5000));
        QCOMPARE(monitor.exitCode(), 0);
        const QString out = QString::fromUtf8(monitor.readAllStandardOutput());
        // The request counts as received because another client sent it. Its ID 0x0001A001 holds
        // function 0x1A0 and, in the low byte, node 1; the answer's function is 0x100 higher,
        // which gives 0x0002A001.
        QVERIFY2(out.contains("RX 0x0001A001") &&
                     out.contains("读取参数请求 (Node:1, Payload:2B, BRS:0)"),
                 qPrintable(out));
        QVERIFY2(out.contains("RX 0x0002A001") &&
                     out.contains("读取参数响应 (Node:1, Payload:7B, BRS:0)"),
                 qPrintable(out));
    }

    // A recording as the bus: status prints the recorded status answers of the node with their
    // recorded times and the gear ratio once it was read, monitor prints every frame with its
    // direction, convert writes it as a frame CSV that replays the same; bus commands refuse.
    void replay_runs_status_monitor_and_convert() {
        QTemporaryDir dir;
        // Builds one candump line with a direction letter at its end. Times are seconds after
        // 1700000000, which is 2023-11-14 22:13:20 UTC.
        auto line = [](double seconds, int function, int node, const Bytes& payload,
                       char direction) {
            return QByteArray::fromStdString(
                       candump_line({1700000000.0 + seconds, commander_id(function, node), true,
                                     true, false, pack_commander(payload)})) +
                   ' ' + direction + '\n';
        };
        // A packed status answer in which the velocity is the part that varies, so a printed line
        // can be traced to its frame.
        auto status = [](double vel) {
            StatusRecord r;
            r.mode = 2;
            r.vel = vel;
            return pack_status_reply(r, 32);
        };
        const int reply = CAN_RESPONSE_OFFSET;
        // Six frames and one line that cannot be read. Node 1 has status answers at 0.001, 0.020
        // and 0.100 s, with its gear ratio arriving at 0.002 s between the first two. Node 2's
        // answer must not show up in the status of node 1, but must in the monitor.
        QByteArray log =
            line(0.000, CAN_FUNC_STATUS, 1, {}, 'T') +
            line(0.001, CAN_FUNC_STATUS + reply, 1, status(0.5), 'R') +
            line(0.002, CAN_FUNC_READ_PARAM + reply, 1,
                 pack_param_reply({PARAM_GEAR_RATIO, 36.0, PARAM_ATTR_WRITABLE}), 'R') +
            line(0.020, CAN_FUNC_STATUS + reply, 1, status(1.0), 'R') +
            line(0.030, CAN_FUNC_STATUS + reply, 2, status(9.0), 'R') +
            "(1700000000.040000) can0 not-a-frame\n" +
            line(0.100, CAN_FUNC_STATUS + reply, 1, status(1.5), 'R');
        const QString recording = dir.filePath("session.log");
        QFile file(recording);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(log);
        file.close();
        // Recorded times are printed as local time, so the zone is fixed to make the expected
        // clock times hold on any machine.
        QProcessEnvironment utc = QProcessEnvironment::systemEnvironment();
        utc.insert("TZ", "UTC");
        auto replay = [&](const QString& channel, const QStringList& args) {
            return cli(QStringList{"--interface", "replay", "--channel", channel} + args, utc);
        };
        const QString end = "记录回放结束：共回放6帧，跳过1行无法解析的内容。";

        Run run = replay(recording, {"status"});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        // Three answers from node 1; the request, the parameter answer and node 2's status give no
        // status line.
        QCOMPARE(run.lines.size(), 3);
        QVERIFY2(run.lines[0].startsWith("22:13:20.001 node 1 mode 2 ") &&
                     run.lines[0].contains("vel 0.500 rad/s"),
                 qPrintable(run.lines[0]));
        QVERIFY(run.lines[2].startsWith("22:13:20.100 ") && run.lines[2].contains("vel 1.500"));
        QVERIFY2(run.err.contains(end), qPrintable(run.err));
        run = replay(recording, {"--json", "status"});
        QCOMPARE(run.lines.size(), 3);
        // The first status was recorded 1 ms before the gear ratio, so the ratio is not known yet.
        // The second line, at 0.020 s, has it.
        QVERIFY(json(run.lines[0])["gear_ratio"].isNull());
        QCOMPARE(json(run.lines[1])["gear_ratio"].toDouble(), 36.0);
        QCOMPARE(json(run.lines[1])["time"].toString(), QString("2023-11-14 22:13:20.020"));
        // The interval is measured in recorded time: after 0.001 s the answer at 0.020 s comes too
        // soon for 0.05 s and is left out, and the one at 0.100 s is printed.
        QCOMPARE(replay(recording, {"status", "--interval", "0.05"}).lines.size(), 2);
        QCOMPARE(replay(recording, {"status", "--count", "1"}).lines.size(), 1);

        run = replay(recording, {"monitor"});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.lines.size(), 6);
        // TX comes from the "T" at the end of the recorded line. The empty payload was packed into
        // one byte 00, hence length 1.
        QVERIFY2(run.lines[0].startsWith("22:13:20.000 TX 0x00012001  1 00 "),
                 qPrintable(run.lines[0]));
        QVERIFY(run.lines[1].startsWith("22:13:20.001 RX 0x00022001 "));
        QVERIFY(run.err.contains(end));
        // Kept to compare with the replay of the converted CSV, which must give the same lines in
        // times, directions and data.
        const QStringList shown = run.lines;
        run = replay(recording, {"monitor", "--format", "candump"});
        QCOMPARE(run.lines.size(), 6);
        // After the two hash signs comes one flag digit, here 0, and then the data byte 00.
        QCOMPARE(run.lines[0], QString("(1700000000.000000) can0 00012001##000"));

        const QString csv = dir.filePath("session.csv");
        run = replay(recording, {"convert", csv});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        QCOMPARE(run.lines,
                 QStringList{"6 frames written to " + csv + "; 1 unreadable lines skipped"});
        run = replay(csv, {"monitor"});
        QCOMPARE(run.lines, shown);
        // No mention of skipped lines now: the unreadable line was dropped by the first conversion
        // and is not in the CSV.
        QVERIFY(run.err.contains("记录回放结束：共回放6帧。"));
        // Into a candump log: the recording's frame lines without their directions.
        const QString again = dir.filePath("again.log");
        // Back from CSV to candump under the same TZ. Local times in the CSV were written as UTC
        // and have to be read as UTC to give the first timestamps again.
        QCOMPARE(replay(csv, {"convert", again}).status, 0);
        QFile converted(again);
        QVERIFY(converted.open(QIODevice::ReadOnly));
        QByteArray expected;
        // The original log is the reference, without the unreadable line and with the last two
        // characters, the space and the direction letter, cut from each frame line.
        for (const QByteArray& line : log.split('\n'))
            if (!line.isEmpty() && !line.contains("not-a-frame"))
                expected += line.chopped(2) + '\n';
        QCOMPARE(converted.readAll(), expected);

        // Scanning needs drives that answer, which a recording cannot do, so the command is
        // refused as a usage error with status 2. A recording that cannot be opened, below, is a
        // failure with status 1.
        run = replay(recording, {"scan"});
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.contains("scan: a recording (--interface replay) runs only status, "
                                  "monitor and convert"),
                 qPrintable(run.err));
        run = replay(dir.filePath("missing.log"), {"status"});
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.contains("无法打开记录文件"), qPrintable(run.err));
    }

    // The flags of a recorded CAN-FD frame are printed as they were recorded.
    void monitor_keeps_the_flags_of_a_recording() {
        QTemporaryDir dir;
        // Three flag digits with different data lengths: 3 with the byte AA, 2 with no data at
        // all, and 1 with the bytes 01 02.
        const QByteArray log =
            "(1700000000.000000) can0 00022001##3AA\n"
            "(1700000000.001000) can0 00022001##2\n"
            "(1700000000.002000) can0 00022001##10102\n";
        QFile file(dir.filePath("flags.log"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(log);
        file.close();
        const Run run = cli({"--interface", "replay", "--channel", file.fileName(), "monitor",
                             "--format", "candump"});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        // The output must equal the log byte for byte. The lines were split at the newlines, so
        // the last newline is added again.
        QCOMPARE(run.lines.join('\n') + '\n', QString::fromLatin1(log));
    }

    // Converts the small CSV recording, then checks three failures: a missing input, a row that
    // cannot be read and a missing output name.
    void convert_writes_a_candump_log() {
        QTemporaryDir dir;
        const QString csv = dir.filePath("CAN_frames.csv"), log = dir.filePath("CAN_frames.log");
        QFile file(csv);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(RECORDING);
        file.close();
        // Local times are read in the zone the recording was made in: here eight hours east.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // In POSIX notation the sign counts west of Greenwich, so CST-8 is UTC+8. The row's
        // 10:20:30.456 is 02:20:30.456 UTC, which is 1709605230.456 in the expected log.
        environment.insert("TZ", "CST-8");
        // An adapter that cannot be opened: converting never touches the bus.
        Run run = cli({"--interface", "ORVA SLCAN-FD", "--channel", dir.filePath("no-such-tty"),
                       "convert", csv, log},
                      environment);
        QVERIFY2(run.status == 0, qPrintable(run.err));
        QCOMPARE(run.lines, QStringList{QString("2 frames written to %1").arg(log)});
        QFile written(log);
        QVERIFY(written.open(QIODevice::ReadOnly));
        // The flag digit follows the BRS entry in the row's description: BRS:1 gives ##1 before
        // the bytes 06 01, BRS:0 gives ##0 before 06 01 04. The direction is not carried over.
        QCOMPARE(written.readAll(), QByteArray("(1709605230.456000) can0 0001A001##10601\n"
                                               "(1709605230.458000) can0 0002A001##0060104\n"));

        run = cli({"convert", dir.filePath("missing.csv"), log});
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.startsWith("veltrane-cli: ") && run.err.contains("missing.csv"),
                 qPrintable(run.err));
        QVERIFY(file.open(QIODevice::Append));
        file.write("2024-03-05 10:20:30.460,RX,0x0002A001,9,06,x\r\n");
        file.close();
        run = cli({"convert", csv, log});
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.contains("第 4 行"), qPrintable(run.err));
        QCOMPARE(cli({"convert", csv}).status, 2);
    }

    // Hours of recording convert in the memory of a few rows: a recording of about 25 MB
    // needs hardly more than one of three rows.
    void convert_streams_in_flat_memory() {
        // Compares the peak memory of two runs of the same command. What the program needs just to
        // start is in both, so the difference comes from the size of the input.
        QTemporaryDir dir;
        const QString small = dir.filePath("small.csv"), large = dir.filePath("large.csv");
        QFile file(small);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(RECORDING);
        file.close();
        file.setFileName(large);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(RECORDING);
        const QByteArray row =
            "2024-03-05 10:20:30.458,RX,0x0002A001,16,00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D "
            "0E 0F,\"读取参数响应 (Node:1, Payload:16B, BRS:1)\"\r\n";
        // 250 blocks of 1000 equal rows. Each write is checked, since a short file would make the
        // memory comparison pass for the wrong reason.
        for (int block = 0; block < 250; ++block) QVERIFY(file.write(row.repeated(1000)) > 0);
        file.close();
        QVERIFY(file.size() > 25'000'000);

        const long baseline = peak_resident_kb({"convert", small, dir.filePath("small.log")});
        const long converting = peak_resident_kb({"convert", large, dir.filePath("large.log")});
        // A failed run reports -1 and must not enter the subtraction.
        QVERIFY(baseline > 0 && converting > 0);
        // The margin is 8 MB, while the input exceeds 25 MB: holding the whole file in memory
        // would go well beyond it.
        QVERIFY2(converting - baseline < 8 * 1024,
                 qPrintable(QString("%1 kB more than for three rows").arg(converting - baseline)));
        // Length of the log line that one added row turns into. Another time zone would change the
        // seconds but not their ten digits, so the length holds on any machine.
        const qint64 line =
            QByteArray("(1709605230.458000) can0 0002A001##1000102030405060708090A0B0C0D0E0F\n")
                .size();
        // Both logs begin with the same two frames; the large one must be longer by exactly
        // 250,000 lines, so no row was lost on the way.
        QCOMPARE(QFileInfo(dir.filePath("large.log")).size(),
                 QFileInfo(dir.filePath("small.log")).size() + 250'000 * line);
    }

    // A file that cannot be written whole is reported, exits 1 and leaves an existing file as
    // it was; an upgrade whose parameter backup failed does not flash. "<dir>" stands for a
    // fresh folder holding old.json, old.log, a recording rec.csv and an image fw.bin.
    void full_disk_is_no_success_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("complaint");
        // Linux offers /dev/full as a device on which every write fails for lack of space, so this
        // row needs no file size limit to fail.
        QTest::newRow("params dump to a full device")
            << QStringList{"params", "dump", "/dev/full"}
            << "cannot write /dev/full: No space left on device";
        // This row and those below fail through the size limit set in the test, hence their
        // messages are checked without the system's reason.
        QTest::newRow("params dump over a file")
            << QStringList{"params", "dump", "<dir>/old.json"} << "cannot write <dir>/old.json";
        QTest::newRow("convert over a file")
            << QStringList{"convert", "<dir>/rec.csv", "<dir>/old.log"} << "<dir>/old.log";
        // The same conversion through the replay interface, where the recording is the channel and
        // the command is given just the output file.
        QTest::newRow("convert a replay over a file")
            << QStringList{"--interface",   "replay",  "--channel",
                           "<dir>/rec.csv", "convert", "<dir>/old.log"}
            << "<dir>/old.log";
        // What fails here is the parameter backup, before flashing. The message is the node's
        // result line and goes to standard output.
        QTest::newRow("upgrade")
            << QStringList{"upgrade", "<dir>/fw.bin", "--nodes", "1"}
            << "node 1: FAILED saving parameters: cannot write <dir>/fw_node1_params.json";
    }
    // Fills a folder, runs the command under a file size limit and then compares the folder with
    // what it held before: same contents, no additional file.
    void full_disk_is_no_success() {
        QFETCH(QStringList, args);
        QFETCH(QString, complaint);
        QTemporaryDir dir;
        const QByteArray old_content = "old content\n";
        QByteArray recording = RECORDING;
        // Appends the two data rows twenty times more, starting after the first line end so that
        // the header and byte-order mark are not repeated.
        for (int i = 0; i < 20; ++i) recording += RECORDING.mid(RECORDING.indexOf("\r\n") + 2);
        const QByteArray image(3000, '\x5A');
        const std::map<QString, QByteArray> files{{"old.json", old_content},
                                                  {"old.log", old_content},
                                                  {"rec.csv", recording},
                                                  {"fw.bin", image}};
        for (const auto& [name, content] : files) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        }
        // Both the arguments and the expected message name files in this row's folder, whose path
        // is known only now.
        args.replaceInStrings("<dir>", dir.path());
        complaint.replace("<dir>", dir.path());
        // Declared outside the inner block so that the result outlives the limit, whose object
        // ends with that block.
        Run run;
        {
            // The program inherits the limit: a file grows no further than the old ones are.
            const FileSizeLimit limit(rlim_t(old_content.size()));
            run = cli(args);  // the built-in simulator
        }
        // The two outputs are searched together because an upgrade reports its failure on standard
        // output and the other commands on standard error.
        const QString output = run.lines.join('\n') + '\n' + run.err;
        QCOMPARE(run.status, 1);
        QVERIFY2(output.contains(complaint), qPrintable(output));
        const QString printed = run.lines.join('\n');  // no success, no flashing
        // These are the words of a finished dump or conversion, of flashing progress and of an
        // upgraded node; none may appear beside the failure.
        QVERIFY2(!printed.contains("written to") && !printed.contains("写入: ") &&
                     !printed.contains(": OK "),
                 qPrintable(printed));
        for (const auto& [name, content] : files) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(file.readAll() == content, qPrintable(name));
        }
        // Hidden files are counted too, so a temporary file or a partly written backup that was
        // left behind makes the count differ from 4.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), int(files.size()));
        // A program that replaces its target with a new file could put a regular file in the place
        // of the device.
        QVERIFY(!QFileInfo("/dev/full").isFile());
    }

    // A parameter file or an image far larger than any real one is refused without being read
    // into memory: the run needs hardly more than one refusing a small bad file.
    void oversized_files_are_refused_unread_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("complaint");
        QTest::newRow("params restore")
            << QStringList{"params", "restore", "<file>"}
            << "not a parameter file: <file> (larger than 1048576 bytes)";
        QTest::newRow("upgrade") << QStringList{"upgrade", "<file>"}
                                 << "the image does not fit the application area";
    }
    // Runs the command on a one-byte file and on an oversized one, and compares the peak memory of
    // the two refusals.
    void oversized_files_are_refused_unread() {
        QFETCH(QStringList, args);
        QFETCH(QString, complaint);
        QTemporaryDir dir;
        const QString small = dir.filePath("small"), large = dir.filePath("large");
        QFile file(small);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("x") == 1);
        file.close();
        // Just above the limit, then a sparse 64 MB: no disk space needed.
        for (const qint64 size : {qint64(1024 * 1024 + 1), qint64(64) << 20}) {
            // Opening for writing empties the file of the previous pass, so each size is made from
            // nothing by resize().
            QFile sparse(large);
            QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(size));
            sparse.close();
            // The arguments are copied before the replacement, because replaceInStrings() changes
            // the list it is called on and the placeholder is needed again.
            const MeasuredRun baseline = measured_run(
                program_path("veltrane-cli"), QStringList(args).replaceInStrings("<file>", small));
            const MeasuredRun run = measured_run(
                program_path("veltrane-cli"), QStringList(args).replaceInStrings("<file>", large));
            QCOMPARE(run.status, 1);
            QVERIFY2(run.err.contains(QString(complaint).replace("<file>", large)),
                     qPrintable(run.err));
            QVERIFY(baseline.peak_kb > 0);
            // At 64 MB a file read into memory would exceed the 8 MB margin by far. At 1048577
            // bytes it would not, so that pass shows mainly that the limit applies from the first
            // byte above it.
            QVERIFY2(run.peak_kb - baseline.peak_kb < 8 * 1024,
                     qPrintable(QString("%1 kB more").arg(run.peak_kb - baseline.peak_kb)));
        }
    }

    // Watches the bus until it is interrupted, while other runs send requests with and without the
    // bit-rate switch. Each printed line is then checked for its form and its time.
    void monitor_prints_candump_lines() {
        // Channel can1 with the 5 Mbit/s data phase: the lines name the channel and carry the
        // frames' own bit-rate switch flags.
        Sim sim({"--virtualcan", "--channel", "can1", "--data-bitrate", "5000000"});
        QCOMPARE(sim.path, QString("virtualcan:can1"));
        QProcess monitor;
        // No duration is given, so the monitor runs until the signal below.
        monitor.start(program_path("veltrane-cli"), {"--interface", "virtualcan", "--channel",
                                                     "can1", "monitor", "--format", "candump"});
        QVERIFY(monitor.waitForStarted());
        QString out;
        // Adds what has arrived since the last call and searches everything so far. A line that
        // came in two parts is therefore found once it is complete, and nothing seen earlier is
        // lost.
        auto shows = [&](const QString& pattern) {
            out += QString::fromUtf8(monitor.readAllStandardOutput());
            return QRegularExpression(pattern, QRegularExpression::MultilineOption)
                .match(out)
                .hasMatch();
        };
        // Ten digits of seconds, six of microseconds and the channel name; the frame's ID, flags
        // and data are added to it by the callers.
        const QString stamp = R"(^\(\d{10}\.\d{6}\) can1 )";
        // The monitor may still be opening the bus: ask until it has seen the exchange.
        QTRY_VERIFY_WITH_TIMEOUT(
            (cli(sim, {"--data-bitrate", "5000000", "param", "get", "262"}).status == 0 &&
             shows(stamp + "0001A001##1[0-9A-F]{4,}$") &&
             shows(stamp + "0002A001##1[0-9A-F]{4,}$")),
            20000);
        // Without the bit-rate switch the drive at 5 Mbit/s may not answer; the frame is seen.
        QTRY_VERIFY_WITH_TIMEOUT((cli(sim, {"--timeout", "0.2", "param", "get", "262"}),
                                  shows(stamp + "0001A001##0[0-9A-F]{4,}$")),
                                 20000);
        QVERIFY(::kill(pid_t(monitor.processId()), SIGINT) == 0);
        QVERIFY(monitor.waitForFinished(5000));
        // 128 plus 2, the number of SIGINT, is the usual status of an interrupted command. The
        // monitor has to end in its own way and not be killed by the signal.
        QCOMPARE(monitor.exitCode(), 130);
        // What was printed between the last look and the exit belongs to the check below as well.
        out += QString::fromUtf8(monitor.readAllStandardOutput());

        // Eight digits of ID, one flag digit from 0 to 3, then whole bytes of two digits each or
        // none.
        const QRegularExpression line(
            R"(^\((\d{10})\.\d{6}\) can1 [0-9A-F]{8}##[0-3]([0-9A-F]{2})*$)");
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        for (const QString& text : out.split('\n', Qt::SkipEmptyParts)) {
            const auto match = line.match(text);
            QVERIFY2(match.hasMatch(), qPrintable(text));
            // Wall-clock time since the epoch, not a monotonic or local clock.
            QVERIFY2(std::abs(match.captured(1).toLongLong() - now) < 3600, qPrintable(text));
        }
    }

    // The simulated drive sits at node 3, while a command without --node asks node 1. Errors in
    // the command line give status 2, and a drive that does not answer gives status 1.
    void errors() {
        Sim sim({"--nodes", "3"});
        QCOMPARE(cli(sim, {"frobnicate"}).status, 2);
        QCOMPARE(cli(sim, {"param", "get", "x"}).status, 2);
        QCOMPARE(cli(sim, {"--node", "300", "status"}).status, 2);
        Run run = cli(sim, {"--timeout", "0.3", "status"});  // nobody on node 1
        QCOMPARE(run.status, 1);
        // The function named is the one in the request ID 0x0001A001, a parameter read: `status`
        // already waits for that answer before it has printed any status.
        QVERIFY2(run.err.contains("timeout waiting for function 0x001A0"), qPrintable(run.err));
        QProcess help;
        // Help for a command is a normal result: it goes to standard output with status 0 and
        // lists the command's own options.
        help.start(program_path("veltrane-cli"), {"status", "--help"});
        help.waitForFinished();
        QCOMPARE(help.exitCode(), 0);
        QVERIFY(QString::fromUtf8(help.readAllStandardOutput()).contains("--interval"));
    }

    // Options are read as argparse reads them: a value after "=", any unambiguous prefix of a
    // long name, before or after the command word.
    void options_abbreviated_or_with_values_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("values after =") << QStringList{"--interface=simulator",
                                                       "--node=1",
                                                       "--timeout=0.5",
                                                       "--data-bitrate=1000000",
                                                       "--json",
                                                       "param",
                                                       "get",
                                                       "262"};
        // --int is enough for --interface here because --interval belongs to `status` and is not
        // known to `param`. The node may be given in hexadecimal.
        QTest::newRow("abbreviated names")
            << QStringList{"--int",        "simulator", "--no",  "0x01", "--ti=0.5",
                           "--da=1000000", "--js",      "param", "get",  "262"};
        QTest::newRow("after the command")
            << QStringList{"param", "get", "262", "--js", "--no=1", "--int=simulator"};
    }
    // All rows ask the built-in simulator for the same parameter in different spellings, so they
    // share one expected answer: number 262 with the value 36.
    void options_abbreviated_or_with_values() {
        QFETCH(QStringList, args);
        const Run run = cli(args);
        QVERIFY2(run.status == 0, qPrintable(run.err));
        QCOMPARE(run.lines.size(), 1);
        QCOMPARE(json(run.lines[0])["number"].toInt(), 262);
        QCOMPARE(json(run.lines[0])["value"].toDouble(), 36.0);
    }

    // Shows that the values reach the command and are not just accepted: another node changes the
    // outcome, a count changes the number of lines.
    void option_values_are_used() {
        // Node 2 is nobody, so the request goes unanswered.
        Run run = cli({"--no=2", "--ti=0.3", "param", "get", "262"});
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.contains("timeout waiting for function 0x001A0"), qPrintable(run.err));

        // --interv is the shortest kind of prefix that still works after `status`, since --inter
        // would also match --interface.
        run = cli({"status", "--interv=0.01", "--cou", "2", "--js"});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.lines.size(), 2);
        QCOMPARE(json(run.lines[1])["node"].toInt(), 1);

        run = cli({"--json", "--ti=0.2", "scan"});
        QCOMPARE(run.lines.size(), 1);
        // Each cli() call here starts its own simulator, so the UID found by this scan must be the
        // same in the following runs.
        const QString uid = json(run.lines[0])["uid"].toString();
        // After the command word --node is the new node; the one before it is the global one.
        for (const QStringList& set_node :
             {QStringList{"set-node", "--uid", uid, "--node=7"},
              QStringList{"--node", "3", "set-node", "--u=" + uid, "--n", "7"}}) {
            run = cli(set_node);
            QVERIFY2(run.status == 0, qPrintable(run.err));
            // Node 7 in both spellings: the global 3 before the command word does not replace the
            // new node given after it.
            QCOMPARE(run.lines, QStringList{QString("UID %1: node 7, result 0").arg(uid)});
        }
    }

    // Each row is refused while the command line is read, and the complaint names the option or
    // argument at fault, mostly in the wording of argparse.
    void option_errors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("complaint");
        // After `status` two long names start with --in. The message repeats the argument with its
        // value and lists both candidates.
        QTest::newRow("ambiguous after status")
            << QStringList{"status", "--in=x"}
            << "error: ambiguous option: --in=x could match --interface, --interval";
        QTest::newRow("ambiguous count")
            << QStringList{"status", "--c", "2"}
            << "error: ambiguous option: --c could match --channel, --count";
        QTest::newRow("value for a flag")
            << QStringList{"--json=x", "scan"}
            << "error: argument --json: ignored explicit argument 'x'";
        // The option is typed as --fo, but the message gives its full name, so the prefix was
        // resolved before the value was refused.
        QTest::newRow("value for a command's flag")
            << QStringList{"params", "dump", "f.json", "--fo=yes"}
            << "error: argument --force: ignored explicit argument 'yes'";
        QTest::newRow("unknown option")
            << QStringList{"--nonsense", "scan"} << "error: unrecognized arguments: --nonsense";
        // --interval is an option of `status` and is unknown until that word has been read.
        QTest::newRow("command option before the command")
            << QStringList{"--interval", "1", "status"}
            << "error: unrecognized arguments: --interval";
        QTest::newRow("no value") << QStringList{"scan", "--node"}
                                  << "error: argument --node: expected one argument";
        QTest::newRow("global node after =")
            << QStringList{"--node=300", "scan"} << "error: --node must be 0..254";
        QTest::newRow("unknown monitor format")
            << QStringList{"monitor", "--format", "pcap"}
            << "error: monitor: --format must be text or candump, not pcap";
        QTest::newRow("candump and JSON")
            << QStringList{"--json", "monitor", "--form=candump"}
            << "error: monitor: --json and --format candump exclude each other";
        QTest::newRow("convert without the log")
            << QStringList{"convert", "a.csv"} << "error: convert: FILE.csv FILE.log";
        // After the command word --node is the one of set-node, with the same limits as the global
        // option but a message that names the command.
        QTest::newRow("set-node's node after =")
            << QStringList{"set-node", "--uid", "204D5653494D000000000001", "--node=300"}
            << "error: set-node: --node must be 0..254";
    }
    // The usage text comes first on standard error and the complaint after it; status 2 is shared
    // by all rows.
    void option_errors() {
        QFETCH(QStringList, args);
        QFETCH(QString, complaint);
        const Run run = cli(args);
        QCOMPARE(run.status, 2);
        QVERIFY(run.err.startsWith("usage: veltrane-cli"));
        QVERIFY2(run.err.contains(complaint), qPrintable(run.err));
    }

    // Every synopsis starts at the list's indentation and every description line in one column,
    // beside the synopses or below them.
    void help_lists_commands_in_an_aligned_table() {
        const Run run = cli({"--help"});
        QCOMPARE(run.status, 0);
        // indexOf() returns -1 if the heading is missing, which makes this 0; the check that
        // follows then fails before any line is read.
        const qsizetype first = run.lines.indexOf("commands:") + 1;
        QVERIFY(first > 0);
        QStringList commands;
        qsizetype column = -1;
        // The first description found sets the column, and every later one has to start in the
        // same place.
        auto same_column = [&](qsizetype at) {
            if (column < 0) column = at;
            return at == column;
        };
        // The table ends at the next heading, a line with a colon at its end. Blank lines cannot
        // serve for this because cli() drops them.
        for (qsizetype n = first; n < run.lines.size() && !run.lines[n].endsWith(':'); ++n) {
            const QString& line = run.lines[n];
            const qsizetype indent = line.indexOf(QRegularExpression("\\S"));
            if (indent == 2) {
                commands << line.mid(2).section(' ', 0, 0);
                // Two spaces separate a synopsis from a description on the same line; the search
                // starts at 2 to pass over the indentation. Without such a gap the description
                // follows on the next line.
                const qsizetype gap = line.indexOf("  ", 2);
                if (gap >= 0)
                    QVERIFY2(same_column(line.indexOf(QRegularExpression("\\S"), gap)),
                             qPrintable(line));
            } else {
                // Anything indented further than 2 is taken as description text and must start in
                // the common column.
                QVERIFY2(indent > 2 && same_column(indent), qPrintable(line));
            }
        }
        // A command with several synopses appears once per synopsis. The first occurrence stays,
        // so the comparison also checks the order in the help.
        commands.removeDuplicates();
        QCOMPARE(commands, (QStringList{"scan", "status", "param", "set-node", "params", "upgrade",
                                        "monitor", "snapshot", "trace", "calibrate", "convert"}));

        // Every interface of the adapter table is offered, and no quoted name is split.
        const QString text = run.lines.join('\n');
        for (const char* name :
             {"\"canable2 / gs_usb FD\"", "\"ORVA SLCAN-FD\"", "slcan,", "gs_usb,", "pcan,",
              "vector,", "socketcan,", "serial,", "virtualcan,", "simulator (default: simulator)"})
            QVERIFY2(text.contains(name), name);
    }
};

// Supplies main() with an application object that needs no display. The class is declared in this
// .cpp file, so the code moc generates for it is included right after.
QTEST_GUILESS_MAIN(TestCliProgram)
#include "test_cli_program.moc"
