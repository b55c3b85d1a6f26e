/*
 * Renders statistics records as text: RVQoSWrapString turns empty text into "-" and control
 * characters into spaces, RVQoSValueText applies that to strings and prints integers in decimal,
 * and the line and description builders join those texts with TAB or ", ".
 */
#include "report/RVQoSRecord.h"

#include <fmt/format.h>

std::string RVQoSWrapString(std::string_view text) {
    if (text.empty()) return "-";
    std::string out(text);
    for (char& c : out) {
        // Replaces one byte for one, so the text length and any UTF-8 multibyte sequences stay
        // intact.
        if (c == '\t' || c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return out;
}

std::string RVQoSWrapOptional(const std::optional<std::string>& text) {
    return RVQoSWrapString(text ? std::string_view(*text) : std::string_view());
}

std::string RVQoSValueText(const RVQoSValue& value) {
    if (auto* s = std::get_if<std::string>(&value)) return RVQoSWrapString(*s);
    if (auto* i = std::get_if<int64_t>(&value)) return fmt::format("{}", *i);
    // Reached only for the uint64_t alternative, since string and int64_t were handled above.
    return fmt::format("{}", std::get<uint64_t>(value));
}

std::string RVQoSReportLine(const RVQoSRecord& record) {
    std::string line;
    for (size_t i = 0; i < record.size(); ++i) {
        if (i) line += '\t';
        line += RVQoSValueText(record[i]);
    }
    line += '\n';
    return line;
}

std::string RVQoSRecordType(const RVQoSRecord& record) {
    if (record.empty()) return {};
    // The type is returned as stored, without the dash rule, and a numeric first field gives "".
    if (auto* s = std::get_if<std::string>(&record.front())) return *s;
    return {};
}

std::string RVQoSRecordDescription(const RVQoSRecord& record) {
    std::string out = "(";
    for (size_t i = 0; i < record.size(); ++i) {
        if (i) out += ", ";
        out += RVQoSValueText(record[i]);
    }
    out += ')';
    return out;
}
