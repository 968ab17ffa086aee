// The parameter file as JSON, and the checks that decide which of its values a drive may take.
#include "params/param_file.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSaveFile>
#include <cmath>
#include <limits>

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

QString catalogue_text(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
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
    for (const QJsonValue& item : root["parameters"].toArray()) {
        if (!item.isObject()) continue;
        const QJsonObject o = item.toObject();
        ParamFileEntry entry;
        entry.number = o["number"].toInt(-1);
        entry.name = o["name"].toString();
        // A value that is no number reads as NaN, which no range takes.
        entry.value = o["value"].isDouble() ? o["value"].toDouble()
                                            : std::numeric_limits<double>::quiet_NaN();
        entry.attribute = o["attribute"].toInt();
        file.parameters.push_back(entry);
    }

    for (const ParamFileEntry& entry : file.parameters) {
        if (entry.number < 0 || entry.number > 0xFFFF) continue;
        const FlashParamCfg* cfg = find_flash_param(uint16_t(entry.number));
        if (!cfg || !cfg->writable || entry.attribute != PARAM_ATTR_WRITABLE) continue;
        if (!param_value_within_range(entry.value, *cfg->min, *cfg->max)) {
            read.values.clear();
            read.problem = ParamFileProblem{
                ParamFileProblem::Kind::OutOfRange,
                QString::asprintf("0x%04X ", cfg->number) + catalogue_text(cfg->name),
                cfg->number,
                entry.value,
                *cfg->min,
                *cfg->max};
            return read;
        }
        read.values.push_back({cfg, entry.value});
    }
    return read;
}
