#pragma once
// Messages that go to the process console (standard error) rather than through the logging
// facade, for the few GPU classes that report there.
#include "platform/runtime/ConsoleLog.h"

template <class... Args>
void RVConsoleLog(const char* format, const Args&... args) {
    platform::consoleLog(format, args...);
}
