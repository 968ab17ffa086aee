// Long options in argparse's manner; the complaints keep argparse's wording, which scripts and
// operators already know.
#include "long_options.h"

#include <QRegularExpression>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

bool is_long_option(const QString& arg) {
    return arg.size() > 2 && arg.startsWith(QStringLiteral("--"));
}

bool looks_like_option(const QString& arg) {
    static const QRegularExpression negative_number(QStringLiteral("^-\\d+$|^-\\d*\\.\\d+$"));
    return arg.size() > 1 && arg.startsWith('-') && !negative_number.match(arg).hasMatch() &&
           !arg.contains(' ');
}

OptionMatch read_long_option(const QStringList& args, qsizetype& index,
                             std::span<const LongOption> options) {
    const QString& arg = args[index];
    const qsizetype equals = arg.indexOf('=');
    const QString written = equals < 0 ? arg : arg.left(equals);
    std::optional<QString> attached;
    if (equals >= 0) attached = arg.mid(equals + 1);

    const LongOption* option = nullptr;
    for (const LongOption& o : options)
        if (written == QLatin1String(o.name)) option = &o;
    if (!option) {
        std::vector<const LongOption*> candidates;
        for (const LongOption& o : options)
            if (QLatin1String(o.name).startsWith(written)) candidates.push_back(&o);
        if (candidates.empty()) throw ArgumentError("unrecognized arguments: " + arg.toStdString());
        if (candidates.size() > 1) {
            std::string names;
            for (const LongOption* c : candidates)
                names += (names.empty() ? "" : ", ") + std::string(c->name);
            throw ArgumentError("ambiguous option: " + arg.toStdString() + " could match " + names);
        }
        option = candidates.front();
    }

    const std::string name = option->name;
    if (!option->takes_value) {
        if (attached)
            throw ArgumentError("argument " + name + ": ignored explicit argument '" +
                                attached->toStdString() + "'");
        return {option, {}};
    }
    if (attached) return {option, *attached};
    if (index + 1 >= args.size() || looks_like_option(args[index + 1]))
        throw ArgumentError("argument " + name + ": expected one argument");
    return {option, args[++index]};
}

std::vector<std::string> wrap_words(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string word, line;
    while (stream >> word) {
        // A quoted name runs on to the word that closes its quotes.
        if (word.front() == '"' && (word.size() == 1 || word.find('"', 1) == std::string::npos)) {
            std::string more;
            while (word.find('"', 1) == std::string::npos && stream >> more) word += " " + more;
        }
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}
