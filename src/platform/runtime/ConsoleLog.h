#pragma once
// Messages that go to the process console (standard error) rather than through the logging
// facade, for the few GPU classes that report there. One line per call, printf formats.
#include <cstdio>
#include <string>

#include <fmt/printf.h>

namespace platform {

template <class... Args>
void consoleLog(const char* format, const Args&... args) {
    std::string line = fmt::sprintf(format, args...);
    line.push_back('\n');
    std::fputs(line.c_str(), stderr);
}

}  // namespace platform
