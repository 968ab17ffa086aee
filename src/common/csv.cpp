#include "common/csv.h"

#include <algorithm>

void append_csv_field(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void append_csv_row(std::string& out, std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (std::string_view field : fields) {
        if (!first) out.push_back(',');
        first = false;
        append_csv_field(out, field);
    }
    out.append("\r\n");
}

std::optional<std::vector<std::string>> read_csv_row(std::string_view line) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (true) {
        std::string field;
        if (at < line.size() && line[at] == '"') {
            ++at;
            while (true) {
                const size_t quote = line.find('"', at);
                if (quote == std::string_view::npos) return std::nullopt;  // left open
                field.append(line.substr(at, quote - at));
                at = quote + 1;
                if (at < line.size() && line[at] == '"') {
                    field.push_back('"');
                    ++at;
                } else {
                    break;
                }
            }
            if (at < line.size() && line[at] != ',') return std::nullopt;
        } else {
            const size_t end = std::min(line.find(',', at), line.size());
            field.assign(line.substr(at, end - at));
            if (field.find('"') != std::string::npos) return std::nullopt;
            at = end;
        }
        fields.push_back(std::move(field));
        if (at >= line.size()) return fields;
        ++at;  // past the comma; a comma at the very end leaves one empty field after it
    }
}

std::string_view without_utf8_bom(std::string_view text) {
    if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
    return text;
}
