// The parameter file: a drive's catalogue values as JSON, written by `veltrane-cli params dump`
// and the flash page's export, read back by `params restore` and the page's import.
//
//   {"version": "v1.4.11 build 75", "uid": "...", "node": 1,
//    "parameters": [{"number": 259, "name": "电流限幅", "value": 2.0, "attribute": 4}, ...]}
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "params/flash_catalogue.h"

struct ParamFileEntry {
    int number = 0;
    QString name;
    double value = 0.0;
    int attribute = 0;  // as the drive answered: 4 writable, 1 read-only
};

struct ParamFile {
    QString version;  // firmware version text of the drive it came from
    QString uid;
    int node = 0;
    std::vector<ParamFileEntry> parameters;  // catalogue order
};

// The JSON text, indented, UTF-8 with Chinese names as they are.
QByteArray param_file_json(const ParamFile& file);

// Writes the file's JSON to `path`: aside first and put in place only when every byte reached
// the disk, so a failed write (a full disk) leaves an existing file as it was; a device or a
// pipe is written directly. False with the reason in `error` when it failed.
bool save_param_file(const QString& path, const ParamFile& file, QString* error);

// A drive's catalogue makes a file of about 9 KB; anything much larger is no parameter file and
// is refused before it is read, rather than parsed in memory.
inline constexpr qint64 PARAM_FILE_MAX_BYTES = 1024 * 1024;

// True when the value, as the float a drive receives, lies within min..max (inclusive).
bool param_value_within_range(double value, double min, double max);

// A value of the file that a drive can take: a writable catalogue entry, range-checked.
struct ParamFileValue {
    const FlashParamCfg* cfg;
    double value;
};

// Why a file cannot be restored.
struct ParamFileProblem {
    enum class Kind {
        NotAParameterFile,  // not JSON, or no "parameters" array; `detail` says why
        OutOfRange,         // `number`, `value` and the entry's range name the first offender
        BadEntries,         // entries whose number, attribute or value cannot be used, or repeated
                            // numbers; `entries` names each, `detail` holds them one a line
    };
    Kind kind;
    QString detail;
    int number = 0;
    double value = 0.0;
    double min = 0.0, max = 0.0;
    // Every entry that keeps the file from being restored, one line each, in file order, as
    // "parameters[2], 0x0103: value out of range 0..3". Set for OutOfRange and BadEntries.
    QStringList entries = {};
};

struct ParamFileRead {
    std::optional<ParamFile> file;  // set when the text is a parameter file
    // The file's writable catalogue entries that the drive answered as writable, in file order;
    // filled only when every one of them is a finite number within its range.
    std::vector<ParamFileValue> values;
    std::optional<ParamFileProblem> problem;  // set when `values` cannot be used
};

// Parses and checks a parameter file. Well-formed entries that are not in the catalogue,
// read-only, or were answered read-only are skipped. An entry without a whole number 0..0xFFFF,
// without a whole attribute 0..254, with a value that is no number, or with a number an earlier
// entry has, makes the whole file unusable (BadEntries), as does a value to be written that is
// not a finite number in range (OutOfRange): nothing is written from a file that is partly wrong.
ParamFileRead read_param_file(const QByteArray& bytes);
