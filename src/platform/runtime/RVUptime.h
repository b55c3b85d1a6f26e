#pragma once
// Milliseconds of the monotonic clock (platform::Clock, so a FakeClock drives it in tests).
// Media timestamps are differences of these values.
#include <cstdint>

uint64_t getUptimeInMilliseconds();
