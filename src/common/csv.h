// CSV in the form every recording uses: UTF-8 with a byte-order mark, standard quoting,
// CR LF row ends.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Appends one field, quoted when it holds a comma, a double quote or a line break.
void append_csv_field(std::string& out, std::string_view field);
// Appends the fields separated by commas and ends the row with CR LF.
void append_csv_row(std::string& out, std::initializer_list<std::string_view> fields);
