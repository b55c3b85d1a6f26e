/*
 * Reports monotonic milliseconds by delegating to platform::Clock.
 */
#include "platform/runtime/RVUptime.h"

#include "platform/runtime/Clock.h"

uint64_t getUptimeInMilliseconds() { return platform::Clock::monotonicMs(); }
