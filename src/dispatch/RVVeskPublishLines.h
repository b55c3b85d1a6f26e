#pragma once
// The publish lines of one dispatched domain: host names (CNAMEs) of its ingest lines. An
// empty list marks an external domain, served by its own ingest without dispatch lines.
#include <string>
#include <utility>
#include <vector>

class RVVeskPublishLines {
public:
    RVVeskPublishLines() = default;
    explicit RVVeskPublishLines(std::vector<std::string> lines) : lines_(std::move(lines)) {}

    const std::vector<std::string>& lines() const { return lines_; }
    bool isExternal() const { return lines_.empty(); }

    bool operator==(const RVVeskPublishLines&) const = default;

private:
    std::vector<std::string> lines_;
};
