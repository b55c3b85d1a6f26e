/*
 * Turns ffprobe's compact output, prefixes off, into one key-to-value map per non-empty line.
 */
#pragma once
// ffprobe's compact writer (-of compact=p=0) as records: one map of key=value per line.
#include <map>
#include <sstream>
#include <string>
#include <vector>

using FfprobeRecord = std::map<std::string, std::string>;

inline std::vector<FfprobeRecord> ffprobeCompactLines(const std::string& text) {
    std::vector<FfprobeRecord> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        FfprobeRecord m;
        std::istringstream fields(line);
        std::string f;
        // Fields split at '|' and then at their first '=', so values may hold '='; a field without
        // '=' is dropped, and a repeated key keeps its last value.
        while (std::getline(fields, f, '|')) {
            const auto eq = f.find('=');
            if (eq != std::string::npos) m[f.substr(0, eq)] = f.substr(eq + 1);
        }
        out.push_back(std::move(m));
    }
    return out;
}
