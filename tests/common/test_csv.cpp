// CSV rows as the recordings write them and as the converters read them back: quoting, doubled
// quotes, empty fields, malformed rows and the byte-order mark.
#include <QtTest>
#include <optional>
#include <string>
#include <vector>

#include "common/csv.h"

namespace {

// Feeds single rows to read_csv_row and compares the fields with the expected ones, or expects no
// result when the row is malformed. A further test joins both directions: append_csv_row writes a
// row, its line end is cut off, and the reader must return the same fields. Removing the
// byte-order mark is a step of its own, done by without_utf8_bom. The fields are turned into a
// QStringList so that QCOMPARE can print where two lists differ.
QStringList to_list(const std::vector<std::string>& fields) {
    QStringList list;
    for (const std::string& f : fields) list << QString::fromStdString(f);
    return list;
}

}  // namespace

class TestCsv : public QObject {
    Q_OBJECT
  private slots:
    void read_rows_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QStringList>("fields");
        QTest::newRow("plain") << QByteArray("a,bc,d") << QStringList{"a", "bc", "d"};
        QTest::newRow("one field") << QByteArray("abc") << QStringList{"abc"};
        // Even an empty line has one field, which is empty; the result is not an empty list.
        QTest::newRow("empty line") << QByteArray("") << QStringList{""};
        // Three commas separate four fields, and the empty ones at the end are kept.
        QTest::newRow("empty fields") << QByteArray(",x,,") << QStringList{"", "x", "", ""};
        QTest::newRow("comma inside quotes")
            << QByteArray("1,\"读取状态请求 (Node:1, Payload:0B, BRS:1)\",2")
            << QStringList{"1", "读取状态请求 (Node:1, Payload:0B, BRS:1)", "2"};
        QTest::newRow("doubled quotes")
            << QByteArray("\"say \"\"hi\"\"\",x") << QStringList{"say \"hi\"", "x"};
        // Of the four quotes the outer two enclose the field and the inner two stand for one
        // quote.
        QTest::newRow("only a doubled quote") << QByteArray("\"\"\"\"") << QStringList{"\""};
        QTest::newRow("empty quoted fields")
            << QByteArray("\"\",a,\"\"") << QStringList{"", "a", ""};
        QTest::newRow("quoted field at the end")
            << QByteArray("a,\"b,c\"") << QStringList{"a", "b,c"};
        QTest::newRow("spaces kept") << QByteArray(" a , b ") << QStringList{" a ", " b "};
        // A line break inside quotes belongs to the field, so a row can span several lines of
        // text.
        QTest::newRow("line break inside quotes")
            << QByteArray("\"x\r\ny\",z") << QStringList{"x\r\ny", "z"};
    }
    void read_rows() {
        QFETCH(QByteArray, line);
        QFETCH(QStringList, fields);
        const auto row = read_csv_row(std::string_view(line.constData(), size_t(line.size())));
        QVERIFY(row.has_value());
        QCOMPARE(to_list(*row), fields);
    }

    void malformed_rows_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("quote left open") << QByteArray("a,\"bc");
        // The two quotes after the a count as one doubled quote, so the field is still open when
        // the text ends.
        QTest::newRow("doubled quote then open") << QByteArray("\"a\"\"");
        QTest::newRow("text after the closing quote") << QByteArray("\"a\"b,c");
        // A quote opens a field only as its first character; later in an unquoted field it makes
        // the row malformed.
        QTest::newRow("quote inside an unquoted field") << QByteArray("a\"b,c");
    }
    // A malformed row gives no result at all, not the fields read up to the error.
    void malformed_rows() {
        QFETCH(QByteArray, line);
        QVERIFY(!read_csv_row(std::string_view(line.constData(), size_t(line.size()))));
    }

    // What the writer writes, the reader reads back field for field.
    void written_rows_read_back() {
        // The fields hold what makes quoting necessary, a comma, a quote and a line break, next to
        // an empty field and plain text.
        const std::vector<std::string> fields = {
            "2024-03-05 10:20:30.456", "", "a,b", "q\"uo\"te", "\"", ",", "读取参数响应", "x\ny"};
        std::string out;
        append_csv_row(out, {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                             fields[6], fields[7]});
        QVERIFY(out.ends_with("\r\n"));
        // The CR LF ends the row and is no part of the last field, so it goes before the row is
        // read back.
        out.resize(out.size() - 2);
        const auto row = read_csv_row(out);
        QVERIFY(row.has_value());
        QCOMPARE(to_list(*row), to_list(fields));
    }

    void byte_order_mark() {
        const std::string with = std::string(UTF8_BOM) + "时间,方向";
        QCOMPARE(QString::fromStdString(std::string(without_utf8_bom(with))), QString("时间,方向"));
        QCOMPARE(QString::fromStdString(std::string(without_utf8_bom("时间,方向"))),
                 QString("时间,方向"));
        QCOMPARE(without_utf8_bom("").size(), size_t(0));
        QCOMPARE(without_utf8_bom(UTF8_BOM).size(), size_t(0));
        // Only a whole mark at the very start counts.
        QCOMPARE(without_utf8_bom("\xEF\xBB").size(), size_t(2));
        // One letter and the three bytes of the mark make four, so nothing was removed.
        QCOMPARE(without_utf8_bom("a" + std::string(UTF8_BOM)).size(), size_t(4));
    }
};

QTEST_GUILESS_MAIN(TestCsv)
#include "test_csv.moc"
