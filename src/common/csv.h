// CSV in the form every recording uses: UTF-8 with a byte-order mark, standard quoting,
// CR LF row ends.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Appends one field, quoted when it holds a comma, a double quote or a line break.
void append_csv_field(std::string& out, std::string_view field);
// Appends the fields separated by commas and ends the row with CR LF.
void append_csv_row(std::string& out, std::initializer_list<std::string_view> fields);

// The fields of one row, given without its line end: a field in double quotes may hold commas,
// and a doubled quote inside it stands for one quote. An empty line is one empty field. None
// when a quote is left open, a closing quote is followed by anything but a comma, or a quote
// stands inside an unquoted field, as our own writer never leaves one there.
std::optional<std::vector<std::string>> read_csv_row(std::string_view line);
// The text without its leading UTF-8 byte-order mark, if it has one.
std::string_view without_utf8_bom(std::string_view text);
