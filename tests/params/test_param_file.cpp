// The parameter file: what is written reads back exactly, which entries a restore skips, and
// which files it refuses as a whole.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <limits>
#include <optional>

#include "common/file_size_limit.h"
#include "params/param_file.h"

namespace {

// Runs parameter files through param_file_json, save_param_file and read_param_file and checks the
// three parts of a read: file holds the entries as found, values holds those a restore may write,
// and problem tells why the file is refused. Once problem is set, values must be empty, while file
// stays filled unless the text is no parameter file at all. The small helpers build JSON by hand,
// so that the reader also meets input the writer would not produce. Most slots are table driven:
// the function ending in _data supplies the rows, and its columns must match the QFETCH names in
// the slot.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The object is taken by value, so the caller's entry stays intact and can serve as the base for
// many rows. An undefined value removes the key, which is how the rows for missing keys are made.
QJsonObject with(QJsonObject o, const QString& key, const QJsonValue& value) {
    if (value.isUndefined())
        o.remove(key);
    else
        o[key] = value;
    return o;
}

// The default attribute 4 makes an entry eligible for a restore. The name is a dummy on purpose:
// problems still report 0x0103 as 电流限幅, so the reader takes that name from the catalogue and not
// from the file.
QJsonObject entry(int number, const QJsonValue& value, int attribute = 4) {
    return {{"number", number}, {"name", "x"}, {"value", value}, {"attribute", attribute}};
}

// The header fields are fixed and well formed, so whatever the reader complains about comes from
// the entries.
QByteArray file_text(const QJsonArray& entries) {
    return QJsonDocument(QJsonObject{{"version", "v1.4.11 build 75"},
                                     {"uid", "204D5653494D000000000001"},
                                     {"node", 1},
                                     {"parameters", entries}})
        .toJson();
}

// The value a drive answers for `v`: the float it holds, widened.
double as_read(float v) {
    // Widening is exact and keeps the rounding of the float: 0.1f becomes about 0.10000000149,
    // which is slightly more than the double 0.1. Limits written in decimal therefore have to
    // accept such values.
    return double(v);
}

}  // namespace

class TestParamFile : public QObject {
    Q_OBJECT
  private slots:
    void round_trip() {
        ParamFile written;
        written.version = "v1.4.11 build 75";
        written.uid = "204D5653494D000000000001";
        written.node = 3;
        // The four entries with attribute 4 come first and the two with attribute 1 last. The
        // final loop relies on that, because it pairs values[i] with parameters[i]; a read-only
        // entry placed earlier would shift the pairs.
        written.parameters = {
            {0x0103, "电流限幅", 2.0, 4},
            {0x0302, "相电感", as_read(0.1f), 4},  // at its maximum, 0.10000000149...
            {0x0203, "速度环 Kp（=阻尼×2）", as_read(0.05f), 4},
            {0x010A, "减速器编码器零点偏移", as_read(-1.234f), 4},
            {0x0001, "额定电流提示", 2.0, 1},
            {0x0473, "当前允许Iq", as_read(1.8f), 1},
        };
        const QByteArray json = param_file_json(written);
        // Names are written as they are, not as \u escapes.
        QVERIFY2(json.contains("\"速度环 Kp（=阻尼×2）\""), json.constData());

        // The layout `params dump` has always written.
        const QJsonObject root = QJsonDocument::fromJson(json).object();
        // QJsonObject returns its keys sorted, so this pins which keys exist and not the order in
        // which they were filled in.
        QCOMPARE(root.keys(), (QStringList{"node", "parameters", "uid", "version"}));
        QCOMPARE(root["parameters"].toArray().at(0).toObject().keys(),
                 (QStringList{"attribute", "name", "number", "value"}));

        const ParamFileRead read = read_param_file(json);
        QVERIFY(!read.problem);
        QVERIFY(read.file);
        QCOMPARE(read.file->version, written.version);
        QCOMPARE(read.file->uid, written.uid);
        QCOMPARE(read.file->node, written.node);
        QCOMPARE(read.file->parameters.size(), written.parameters.size());
        for (size_t i = 0; i < written.parameters.size(); ++i) {
            const ParamFileEntry& a = read.file->parameters[i];
            const ParamFileEntry& b = written.parameters[i];
            QCOMPARE(a.number, b.number);
            QCOMPARE(a.name, b.name);
            // Compared with == because QCOMPARE treats nearly equal doubles as equal, which would
            // hide a lost last digit. The message prints 17 significant digits, enough to tell any
            // two doubles apart.
            QVERIFY2(a.value == b.value, qPrintable(QString::number(a.value, 'g', 17)));
            QCOMPARE(a.attribute, b.attribute);
        }
        // The writable ones, in file order, exactly as written.
        QCOMPARE(read.values.size(), size_t(4));
        for (size_t i = 0; i < read.values.size(); ++i) {
            // Both sides are pointers from the catalogue lookup, so this checks for the very same
            // catalogue entry and not just for an equal number.
            QCOMPARE(read.values[i].cfg, find_flash_param(uint16_t(written.parameters[i].number)));
            QVERIFY(read.values[i].value == written.parameters[i].value);
        }
    }

    // The file is put in place only when all of it was written: on a full disk an existing file
    // keeps its content and nothing is left beside it. A device is written as it is, not
    // replaced by a file.
    void save_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<qint64>("room");  // bytes a file may grow to; -1 without limit
        QTest::addColumn<bool>("saved");
        QTest::newRow("new file") << "new.json" << qint64(-1) << true;
        QTest::newRow("existing file replaced") << "old.json" << qint64(-1) << true;
        // With room for 100 bytes the write starts but cannot finish, since the text is over 1000
        // bytes long. That is the case in which writing straight into the old file would have
        // destroyed it.
        QTest::newRow("existing file, disk full") << "old.json" << qint64(100) << false;
        QTest::newRow("new file, disk full") << "new.json" << qint64(100) << false;
        // On Linux, /dev/full accepts being opened and fails writes for lack of space, so no size
        // limit is needed to provoke the error.
        QTest::newRow("full device") << "/dev/full" << qint64(-1) << false;
    }
    void save() {
        QFETCH(QString, target);
        QFETCH(qint64, room);
        QFETCH(bool, saved);
        QTemporaryDir dir;
        const QByteArray old_content = "{\"old\": 1}";
        {
            // old.json is created for every row, including those that save to new.json, and the
            // file count at the end includes it. The inner block closes the file, so its content
            // is on disk before the save begins.
            QFile old(dir.filePath("old.json"));
            QVERIFY(old.open(QIODevice::WriteOnly) && old.write(old_content) > 0);
        }
        const QString path = target.startsWith('/') ? target : dir.filePath(target);
        ParamFile file{"v1.4.11 build 75", "204D5653494D000000000001", 1, {}};
        // The entries only serve to make the text long. They repeat one number and run up to 41.0,
        // far above its maximum of 3, which the reader would refuse; saving does not check this,
        // and the file is compared as bytes, never parsed.
        for (int i = 0; i < 40; ++i) file.parameters.push_back({0x0103, "电流限幅", 2.0 + i, 4});
        const QByteArray json = param_file_json(file);
        // Guards the disk full rows: if the text ever shrank below 100 bytes, they would save
        // successfully and test nothing.
        QVERIFY(json.size() > 1000);

        QString error;
        bool ok = false;
        {
            // The optional sets a limit only for rows that ask for one, and its scope ends right
            // after the save, so the checks that follow run without it.
            std::optional<FileSizeLimit> limit;
            if (room >= 0) limit.emplace(rlim_t(room));
            ok = save_param_file(path, file, &error);
        }
        QCOMPARE(ok, saved);
        // The error text must be filled on failure and stay empty on success, so a caller may use
        // either signal.
        QCOMPARE(error.isEmpty(), saved);
        if (target.startsWith('/')) {
            QVERIFY(!QFileInfo(target).isFile());  // still the device
            return;
        }
        QFile written(path);
        if (saved) {
            QVERIFY(written.open(QIODevice::ReadOnly));
            QCOMPARE(written.readAll(), json);
        } else if (target == "old.json") {
            QVERIFY(written.open(QIODevice::ReadOnly));
            QCOMPARE(written.readAll(), old_content);
        } else {
            QVERIFY(!written.exists());
        }
        // Hidden files are listed too, so that a leftover temporary file with a leading dot is
        // noticed. Two files are expected only when new.json was saved beside old.json; replacing
        // old.json or failing leaves one.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(),
                 target == "new.json" && saved ? 2 : 1);
    }

    void skipped_entries_data() {
        QTest::addColumn<QJsonObject>("skipped");
        QTest::newRow("number not in the catalogue") << entry(4242, 1.0);
        // Skipped before the range check: these values would be refused otherwise.
        QTest::newRow("read-only catalogue entry") << entry(0x0002, 99.0);
        // The catalogue has 0x0103 as writable with a range of 0..3, so here the attribute in the
        // file alone decides. With attribute 4 the same 9.0 would refuse the whole file.
        QTest::newRow("answered read-only") << entry(0x0103, 9.0, 1);
        QTest::newRow("answered with another attribute") << entry(0x0103, 9.0, 0);
        // A read-only value the drive held as NaN is written as null.
        QTest::newRow("read-only value written as null") << entry(0x0473, QJsonValue::Null, 1);
    }
    void skipped_entries() {
        QFETCH(QJsonObject, skipped);
        // The skipped entry stands between two usable ones, which shows that reading goes on after
        // it. All three stay in file->parameters, while values closes the gap and holds 0x0104 and
        // 0x0106 only.
        const ParamFileRead read =
            read_param_file(file_text({entry(0x0104, 3.5), skipped, entry(0x0106, 48.0)}));
        QVERIFY(!read.problem);
        QVERIFY(read.file);
        QCOMPARE(read.file->parameters.size(), size_t(3));
        QCOMPARE(read.values.size(), size_t(2));
        QCOMPARE(read.values[0].cfg->number, uint16_t(0x0104));
        QCOMPARE(read.values[0].value, 3.5);
        QCOMPARE(read.values[1].cfg->number, uint16_t(0x0106));
        QCOMPARE(read.values[1].value, 48.0);
    }

    // An entry the file cannot mean as written refuses the whole file, each one named by its
    // place and, where it has one, its number, with the reason; the good entries around it are
    // not used either. The offending entry stands between two good ones, at parameters[1].
    void bad_entries_data() {
        QTest::addColumn<QJsonArray>("middle");
        QTest::addColumn<QStringList>("complaints");
        QTest::addColumn<bool>("only_ranges");
        const QJsonObject good = entry(0x0103, 2.5);
        const QJsonValue none(QJsonValue::Undefined);  // the key left out
        // Each row gives only the entries under test; bad_entries() puts 0x0104 before them and
        // 0x0106 after them. Positions in the expected texts therefore start at parameters[1], and
        // using either of those two numbers in a row creates a duplicate.
        auto row = [](const char* name, const QJsonArray& middle, const QStringList& complaints,
                      bool only_ranges = false) {
            QTest::newRow(name) << middle << complaints << only_ranges;
        };
        row("number as a string", {with(good, "number", "259")},
            {R"(parameters[1]: "number" is not a whole number: "259")"});
        row("number not whole", {with(good, "number", 259.5)},
            {R"(parameters[1]: "number" is not a whole number: 259.5)"});
        row("number true", {with(good, "number", true)},
            {R"(parameters[1]: "number" is not a whole number: true)"});
        // The low 16 bits of 65795 are 0x0103, so narrowing before the range check would quietly
        // turn this into a valid entry. The negative number in the next row, 259 - 65536, wraps to
        // the same value.
        row("number beyond 16 bits", {with(good, "number", 0x10000 + 0x0103)},
            {R"(parameters[1]: "number" is outside 0..0xFFFF: 65795)"});
        row("negative number", {with(good, "number", -65277)},
            {R"(parameters[1]: "number" is outside 0..0xFFFF: -65277)"});
        // With no usable number the complaint can name only the position; the rows that follow
        // have one and show it after the position.
        row("no number", {with(good, "number", none)}, {R"(parameters[1]: no "number")"});
        row("no attribute", {with(good, "attribute", none)},
            {R"(parameters[1], 0x0103: no "attribute")"});
        row("attribute as a string", {with(good, "attribute", "4")},
            {R"(parameters[1], 0x0103: "attribute" must be a whole number 0..254, not "4")"});
        row("attribute not whole", {with(good, "attribute", 4.5)},
            {R"(parameters[1], 0x0103: "attribute" must be a whole number 0..254, not 4.5)"});
        // A read of an unknown parameter answers with attribute 255, so a file entry carrying it
        // describes nothing that existed. The accepted range ends at 254 for that reason.
        row("attribute of a missing parameter", {with(good, "attribute", 255)},
            {R"(parameters[1], 0x0103: "attribute" must be a whole number 0..254, not 255)"});
        row("negative attribute", {with(good, "attribute", -4)},
            {R"(parameters[1], 0x0103: "attribute" must be a whole number 0..254, not -4)"});
        row("value null", {with(good, "value", QJsonValue::Null)},
            {R"(parameters[1], 0x0103: "value" is not a number: null)"});
        row("value true", {with(good, "value", true)},
            {R"(parameters[1], 0x0103: "value" is not a number: true)"});
        row("value as a string", {with(good, "value", "2.0")},
            {R"(parameters[1], 0x0103: "value" is not a number: "2.0")"});
        // Being read-only does not excuse a wrong type. Only null passes for such an entry, as
        // skipped_entries_data() shows, because that is how NaN gets written.
        row("read-only value as a string", {entry(0x0473, "1.8", 1)},
            {R"(parameters[1], 0x0473: "value" is not a number: "1.8")"});
        row("no value", {with(good, "value", none)}, {R"(parameters[1], 0x0103: no "value")"});
        row("not an object", {259}, {"parameters[1]: not an object but 259"});
        row("a number twice, the same value", {entry(0x0104, 3.5)},
            {"parameters[1], 0x0104: the number again (first at parameters[0])"});
        // The row's own entry is good and comes first, so the blame falls on the 0x0106 that
        // bad_entries() appends, at parameters[2]. Equal or different values make no difference to
        // the refusal.
        row("a number twice, other values", {entry(0x0106, 40.0)},
            {"parameters[2], 0x0106: the number again (first at parameters[1])"});
        // Repeats are detected before read-only entries are dropped; otherwise this one would be
        // skipped without a word.
        row("a number twice, one read-only", {entry(0x0104, 3.5, 1)},
            {"parameters[1], 0x0104: the number again (first at parameters[0])"});
        // Three entries in the middle move the closing 0x0106 to parameters[4]. It counts as a
        // repeat although the first 0x0106, at parameters[3], is itself faulty. The range error
        // among them does not make the problem OutOfRange, since the others are of a different
        // sort.
        row("each one named, in file order",
            {with(good, "number", "259"), entry(0x0103, 9.0),
             with(entry(0x0106, 1.0), "attribute", 4.5)},
            {R"(parameters[1]: "number" is not a whole number: "259")",
             "parameters[2], 0x0103: value out of range 0..3: 9",
             R"(parameters[3], 0x0106: "attribute" must be a whole number 0..254, not 4.5)",
             "parameters[4], 0x0106: the number again (first at parameters[3])"});
        // All faults of one entry share a single complaint, joined by a semicolon. The two
        // adjacent literals form one string, so the list still has one element.
        row("several reasons in one entry",
            {QJsonObject{{"number", 0x0103}, {"value", "x"}, {"attribute", "y"}}},
            {R"(parameters[1], 0x0103: "attribute" must be a whole number 0..254, not "y"; )"
             R"("value" is not a number: "x")"});
        // When range errors are the only faults, the kind is OutOfRange and the single-value
        // fields describe the first offender, here 0x0103, while entries still lists both.
        row("every value out of range", {entry(0x0103, 9.0), entry(0x010C, 0.29)},
            {"parameters[1], 0x0103: value out of range 0..3: 9",
             "parameters[2], 0x010C: value out of range 0.3..3: 0.29"},
            true);
    }
    void bad_entries() {
        QFETCH(QJsonArray, middle);
        QFETCH(QStringList, complaints);
        QFETCH(bool, only_ranges);
        QJsonArray entries{entry(0x0104, 3.5)};
        for (const QJsonValue& v : middle) entries.append(v);
        entries.append(entry(0x0106, 48.0));
        const ParamFileRead read = read_param_file(file_text(entries));
        QVERIFY(read.problem);
        QVERIFY(read.file);
        QVERIFY(read.values.empty());
        // The whole list is compared, so an extra complaint about one of the good neighbours fails
        // the test as well.
        QCOMPARE(read.problem->entries, complaints);
        if (only_ranges) {
            // The first offender stays described as before.
            QCOMPARE(int(read.problem->kind), int(ParamFileProblem::Kind::OutOfRange));
            QCOMPARE(read.problem->number, 0x0103);
            QCOMPARE(read.problem->detail, QString("0x0103 电流限幅"));
        } else {
            QCOMPARE(int(read.problem->kind), int(ParamFileProblem::Kind::BadEntries));
            // For mixed faults the detail is the complete list, one complaint per line, and not
            // just the first one.
            QCOMPARE(read.problem->detail, complaints.join('\n'));
        }
    }

    // A value the tool wrote as NaN (null) is refused as no number where it would be written.
    void nan_as_written_is_refused() {
        // JSON has no NaN, so the writer puts null. Attribute 4 matters here: with attribute 1 the
        // same null is skipped and the file stays usable.
        ParamFile with_nan{"v1.4.11 build 75", "", 1, {{0x0106, "减速比", NaN, 4}}};
        const ParamFileRead read = read_param_file(param_file_json(with_nan));
        QVERIFY(read.problem);
        QCOMPARE(int(read.problem->kind), int(ParamFileProblem::Kind::BadEntries));
        QCOMPARE(read.problem->entries,
                 QStringList{R"(parameters[0], 0x0106: "value" is not a number: null)"});
    }

    void problems_data() {
        using Kind = ParamFileProblem::Kind;
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("kind");        // -1: none
        QTest::addColumn<QString>("detail");  // empty: any text, but some
        QTest::addColumn<int>("number");
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("min");
        QTest::addColumn<double>("max");
        QTest::addColumn<int>("values");  // usable values when there is no problem
        const int not_a_file = int(Kind::NotAParameterFile);
        const int out_of_range = int(Kind::OutOfRange);
        // The defaults let a row stop after the last field it needs. A row with kind -1 has to
        // fill the unused fields with zeros to reach values, the count of usable entries.
        auto row = [](const char* name, const QByteArray& text, int kind,
                      const QString& detail = {}, int number = 0, double value = 0, double min = 0,
                      double max = 0, int values = 0) {
            QTest::newRow(name) << text << kind << detail << number << value << min << max
                                << values;
        };

        row("empty", "", not_a_file);
        row("not JSON", "{\"parameters\": [", not_a_file);
        row("CSV", "number,value\n259,2.0\n", not_a_file);
        row("JSON array", "[]", not_a_file, "not a JSON object");
        row("no parameters array", R"({"version": "v1.4.11 build 75"})", not_a_file,
            "no \"parameters\" array");
        // An object in place of the array gets the same answer as a missing key.
        row("parameters not an array", R"({"parameters": {"259": 2.0}})", not_a_file,
            "no \"parameters\" array");

        row("above the maximum", file_text({entry(0x0103, 3.0001)}), out_of_range,
            "0x0103 电流限幅", 0x0103, 3.0001, 0.0, 3.0);
        // The next float above 3 is about 3.00000024. It must still be refused, so the allowance
        // for float rounding at a limit has to be smaller than one float step.
        row("one float step above the maximum",
            file_text({entry(0x0103, as_read(std::nextafter(3.0f, 4.0f)))}), out_of_range,
            "0x0103 电流限幅", 0x0103, as_read(std::nextafter(3.0f, 4.0f)), 0.0, 3.0);
        row("below the minimum", file_text({entry(0x010C, 0.29)}), out_of_range,
            "0x010C 连续Iq限制", 0x010C, 0.29, 0.3, 3.0);
        // The first offender is the first in file order: 0x0104 is within range, 0x0103 is
        // reported, and the equally bad 0x0106 after it does not replace it.
        row("the first offender is named",
            file_text({entry(0x0104, 2.0), entry(0x0103, 9.0), entry(0x0106, -5.0)}), out_of_range,
            "0x0103 电流限幅", 0x0103, 9.0, 0.0, 3.0);
        // 1e300 does not fit into a float. The problem must report the number as it stood in the
        // file, not an infinity left by a conversion.
        row("beyond float", file_text({entry(0x010B, 1e300)}), out_of_range,
            "0x010B 电机端编码器零点偏移", 0x010B, 1e300, -1000000.0, 1000000.0);

        // Limits are inclusive at both ends. All six entries must come out as usable, so a strict
        // comparison on either side would lower the count.
        row("exactly the minimum and maximum",
            file_text({entry(0x010C, 0.3), entry(0x010D, 3.0), entry(0x010B, -1000000.0),
                       entry(0x010A, 100000.0), entry(0x0302, 1e-7), entry(0x0106, 0.001)}),
            -1, {}, 0, 0, 0, 0, 6);
        // 0x0302 has a maximum of 0.1, yet a drive set to it answers about 0.10000000149.
        // Comparing that with the decimal limit as doubles would refuse a file the tool itself had
        // dumped.
        row("limits as a drive reads them",
            file_text({entry(0x010C, as_read(0.3f)), entry(0x0302, as_read(0.1f)),
                       entry(0x0106, as_read(0.001f)), entry(0x0203, as_read(0.1f))}),
            -1, {}, 0, 0, 0, 0, 4);
        // One number a file holds once: the other limit of 0x0302 in a file of its own.
        row("lower limit as a drive reads it", file_text({entry(0x0302, as_read(1e-7f))}), -1, {},
            0, 0, 0, 0, 1);
    }
    void problems() {
        QFETCH(QByteArray, text);
        QFETCH(int, kind);
        QFETCH(QString, detail);
        QFETCH(int, number);
        QFETCH(double, value);
        QFETCH(double, min);
        QFETCH(double, max);
        QFETCH(int, values);
        const ParamFileRead read = read_param_file(text);
        if (kind < 0) {
            // The message may be evaluated even when the check passes, so the detail is read only
            // if there is a problem.
            QVERIFY2(!read.problem, read.problem ? qPrintable(read.problem->detail) : "");
            QVERIFY(read.file);
            QCOMPARE(read.values.size(), size_t(values));
            return;
        }
        QVERIFY(read.problem);
        QCOMPARE(int(read.problem->kind), kind);
        QVERIFY(read.values.empty());  // nothing of a partly wrong file is used
        if (detail.isEmpty())
            QVERIFY(!read.problem->detail.isEmpty());
        else
            QCOMPARE(read.problem->detail, detail);
        // Text that is no parameter file leaves file unset, and the number and limits carry no
        // meaning then, so the test stops before comparing them.
        if (kind == int(ParamFileProblem::Kind::NotAParameterFile)) {
            QVERIFY(!read.file);
            return;
        }
        QVERIFY(read.file);  // still a parameter file, only not a usable one
        QCOMPARE(read.problem->number, number);
        if (std::isnan(value))
            QVERIFY(std::isnan(read.problem->value));
        else
            QCOMPARE(read.problem->value, value);
        // The limits are expected as the catalogue's decimal values, such as 0.3, and not as
        // widened floats such as 0.30000001192.
        QCOMPARE(read.problem->min, min);
        QCOMPARE(read.problem->max, max);
    }
};

// No application object is created, because the slots work on values and plain files and need no
// event loop.
QTEST_APPLESS_MAIN(TestParamFile)
#include "test_param_file.moc"
