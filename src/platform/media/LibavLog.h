#pragma once
// libav* (libavformat, libavcodec, libswresample) logs through the library's logging facility
// instead of writing to standard error: its errors and warnings become lines of the same
// levels, its info and its verbose and debug output lines of the levels below, all tagged
// "Rova-Utils" and filtered by the library's level word like every other line (and by
// libav's own level, which keeps what it already dropped dropped).
namespace platform::media {

// Installs the route once per process; every user of libav calls it before its first call.
void routeLibavLog();

}  // namespace platform::media
