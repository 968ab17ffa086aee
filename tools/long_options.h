// Long command-line options read as Python's argparse reads them, so that scripts written for
// either kind of tool work with ours: "--name value", "--name=value", and any unambiguous
// prefix of a long name ("--chan" for "--channel").
#pragma once

#include <QString>
#include <QStringList>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// A malformed command line; the text is argparse's complaint, without the usage line.
class ArgumentError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct LongOption {
    const char* name;  // with its two dashes
    bool takes_value;
};

struct OptionMatch {
    const LongOption* option;
    QString value;  // empty for a flag
};

// "--" followed by a name; a lone "--" ends the options and is not one itself.
bool is_long_option(const QString& arg);

// Whether argparse would read `arg` as an option rather than as a value or operand: a dash
// and more, unless it reads as a negative number or holds a space.
bool looks_like_option(const QString& arg);

// Reads the long option at args[index] against `options`: an exact name first, then the one
// name that starts with what was written. The value of an option that takes one follows "="
// or is the next argument, and then `index` moves onto it. An unknown or ambiguous name, a
// missing value and a value given to a flag are ArgumentErrors.
OptionMatch read_long_option(const QStringList& args, qsizetype& index,
                             std::span<const LongOption> options);

// Greedy word wrap of one paragraph into lines of at most `width` characters where the words
// allow; a double-quoted name ("ORVA SLCAN-FD") is never split.
std::vector<std::string> wrap_words(const std::string& text, size_t width);
