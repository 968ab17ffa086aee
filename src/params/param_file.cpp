// The parameter file as JSON, and the checks that decide which of its values a drive may take.
#include "params/param_file.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLocale>
#include <QSaveFile>
#include <cmath>
#include <limits>
#include <map>

#include "common/qt_text.h"
#include "protocol/payloads.h"

// The drive keeps a value as a 32-bit float and checks it against its own float limits, so a
// value is in range when the float that goes onto the wire is. A value read from the drive at a
// limit such as 0.1 comes back widened (0.10000000149...) and must restore.
bool param_value_within_range(double value, double min, double max) {
    if (!std::isfinite(value) || std::fabs(value) > double(std::numeric_limits<float>::max()))
        return false;
    const float sent = float(value);
    return sent >= float(min) && sent <= float(max);
}

namespace {

// A JSON value as it stands in the file, for a message.
QString json_text(const QJsonValue& value) {
    if (value.isUndefined()) return QStringLiteral("nothing");
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// A JSON number that is whole and small enough to be counted exactly; strings, fractions and
// anything else are none.
std::optional<long long> whole(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double v = value.toDouble();
    if (!std::isfinite(v) || std::floor(v) != v || std::fabs(v) > 9.0e15) return std::nullopt;
    return static_cast<long long>(v);
}

QString real_text(double value) {
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

ParamFileRead not_a_parameter_file(const QString& detail) {
    ParamFileRead read;
    read.problem = ParamFileProblem{ParamFileProblem::Kind::NotAParameterFile, detail};
    return read;
}

}  // namespace

QByteArray param_file_json(const ParamFile& file) {
    QJsonArray entries;
    for (const ParamFileEntry& entry : file.parameters)
        entries.append(QJsonObject{{"number", entry.number},
                                   {"name", entry.name},
                                   {"value", entry.value},
                                   {"attribute", entry.attribute}});
    const QJsonObject root{
        {"version", file.version}, {"uid", file.uid}, {"node", file.node}, {"parameters", entries}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool save_param_file(const QString& path, const ParamFile& file, QString* error) {
    const QByteArray json = param_file_json(file);
    auto written = [&](QFileDevice& out) {
        // The text fits the file's buffer, so a full disk shows only when it is flushed.
        return out.write(json) == json.size() && out.flush();
    };
    const QFileInfo target(path);
    if (target.exists() && !target.isFile()) {
        // A device or a pipe is written in place: a file put there instead would replace it.
        QFile out(path);
        if (out.open(QIODevice::WriteOnly) && written(out)) return true;
        if (error) *error = out.errorString();
        return false;
    }
    QSaveFile out(path);
    // commit() alone would put a short file in place after a failed buffered write.
    if (out.open(QIODevice::WriteOnly) && written(out) && out.commit()) return true;
    if (error) *error = out.errorString();
    return false;
}

ParamFileRead read_param_file(const QByteArray& bytes) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (document.isNull()) return not_a_parameter_file(error.errorString());
    if (!document.isObject()) return not_a_parameter_file("not a JSON object");
    const QJsonObject root = document.object();
    if (!root["parameters"].isArray()) return not_a_parameter_file("no \"parameters\" array");

    ParamFileRead read;
    ParamFile& file = read.file.emplace();
    file.version = root["version"].toString();
    file.uid = root["uid"].toString();
    file.node = root["node"].toInt();

    QStringList unusable;     // every entry that keeps the file from being used, in file order
    bool only_ranges = true;  // ... and all of them only out of range
    std::optional<ParamFileProblem> first_out_of_range;
    std::map<int, qsizetype> first_at;  // number -> index of its first entry
    const QJsonArray items = root["parameters"].toArray();
    for (qsizetype index = 0; index < items.size(); ++index) {
        const QJsonValue item = items[index];
        QString label = QStringLiteral("parameters[%1]").arg(index);
        if (!item.isObject()) {
            unusable << label + ": not an object but " + json_text(item);
            only_ranges = false;
            continue;
        }
        const QJsonObject o = item.toObject();
        QStringList reasons;
        ParamFileEntry entry;
        entry.number = -1;
        entry.name = o["name"].toString();

        const QJsonValue number = o["number"];
        const std::optional<long long> whole_number = whole(number);
        if (number.isUndefined())
            reasons << "no \"number\"";
        else if (!whole_number)
            reasons << "\"number\" is not a whole number: " + json_text(number);
        else if (*whole_number < 0 || *whole_number > 0xFFFF)
            reasons << "\"number\" is outside 0..0xFFFF: " + json_text(number);
        else
            entry.number = int(*whole_number);
        if (entry.number >= 0) {
            label += QString::asprintf(", 0x%04X", entry.number);
            const auto [first, inserted] = first_at.emplace(entry.number, index);
            if (!inserted)
                reasons << QStringLiteral("the number again (first at parameters[%1])")
                               .arg(first->second);
        }

        const QJsonValue attribute = o["attribute"];
        const std::optional<long long> whole_attribute = whole(attribute);
        if (attribute.isUndefined())
            reasons << "no \"attribute\"";
        else if (!whole_attribute || *whole_attribute < 0 || *whole_attribute >= PARAM_ATTR_MISSING)
            reasons << "\"attribute\" must be a whole number 0..254, not " + json_text(attribute);
        else
            entry.attribute = int(*whole_attribute);

        // A value that cannot be held as JSON (NaN) is written as null; it reads as NaN, which no
        // range takes.
        const QJsonValue value = o["value"];
        if (value.isUndefined())
            reasons << "no \"value\"";
        else if (!value.isDouble() && !value.isNull())
            reasons << "\"value\" is not a number: " + json_text(value);
        entry.value =
            value.isDouble() ? value.toDouble() : std::numeric_limits<double>::quiet_NaN();
        file.parameters.push_back(entry);

        if (!reasons.isEmpty()) {
            unusable << label + ": " + reasons.join("; ");
            only_ranges = false;
            continue;
        }
        const FlashParamCfg* cfg = find_flash_param(uint16_t(entry.number));
        if (!cfg || !cfg->writable || entry.attribute != PARAM_ATTR_WRITABLE) continue;
        if (value.isNull()) {
            unusable << label + ": \"value\" is not a number: null";
            only_ranges = false;
            continue;
        }
        if (!param_value_within_range(entry.value, *cfg->min, *cfg->max)) {
            unusable << label + ": value out of range " + real_text(*cfg->min) + ".." +
                            real_text(*cfg->max) + ": " + real_text(entry.value);
            if (!first_out_of_range)
                first_out_of_range =
                    ParamFileProblem{ParamFileProblem::Kind::OutOfRange,
                                     QString::asprintf("0x%04X ", cfg->number) + qtext(cfg->name),
                                     cfg->number,
                                     entry.value,
                                     *cfg->min,
                                     *cfg->max};
            continue;
        }
        read.values.push_back({cfg, entry.value});
    }

    if (unusable.isEmpty()) return read;
    if (only_ranges) {
        read.problem = first_out_of_range;
    } else {
        read.problem = ParamFileProblem{ParamFileProblem::Kind::BadEntries, unusable.join('\n')};
    }
    read.problem->entries = unusable;
    read.values.clear();
    return read;
}
