#pragma once
// A statistics record: an ordered list of values (texts and numbers) whose meaning is given
// only by position, and the one report line it becomes.
//
//  - Texts pass the dash rule: a missing or empty text becomes "-". They are also made safe
//    for the line: TAB, CR, LF and NUL inside a text each become one space, so a text never
//    splits a field or a line, whatever a device fact or a caller's value holds.
//  - The line is the text form of every value (texts as they are, numbers in decimal) joined
//    by one TAB and ended by one LF, UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

using RVQoSValue = std::variant<std::string, int64_t, uint64_t>;
using RVQoSRecord = std::vector<RVQoSValue>;

// The dash rule plus the separator clean-up described above.
std::string RVQoSWrapString(std::string_view text);
std::string RVQoSWrapOptional(const std::optional<std::string>& text);

// A text value after RVQoSWrapString.
inline RVQoSValue RVQoSText(std::string_view text) { return RVQoSWrapString(text); }

// The value as it appears in a line (texts cleaned again: records may come from anywhere).
std::string RVQoSValueText(const RVQoSValue& value);

// "a\tb\t...\n".
std::string RVQoSReportLine(const RVQoSRecord& record);

// The record's type (its first field), "" when it has none.
std::string RVQoSRecordType(const RVQoSRecord& record);

// A one-line description for log lines: "(a, b, c)".
std::string RVQoSRecordDescription(const RVQoSRecord& record);
