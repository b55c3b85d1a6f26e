#pragma once
// The RTMP library's own levelled log (separate from the application's logging facade):
// levels 0 CRIT .. 5 DEBUG2, a replaceable sink (standard error by default), hex dumps.
// Every line is redacted before any sink sees it: no value of a query parameter ever
// reaches a log line.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

enum ROVA_RTMP_LogLevel : int {
    ROVA_RTMP_LOGCRIT = 0,
    ROVA_RTMP_LOGERROR,
    ROVA_RTMP_LOGWARNING,
    ROVA_RTMP_LOGINFO,
    ROVA_RTMP_LOGDEBUG,
    ROVA_RTMP_LOGDEBUG2,
    ROVA_RTMP_LOGALL
};

// A sink receives every line whatever its level and filters itself.
using ROVA_RTMP_LogCallback = void (*)(int level, const char* format, va_list args);

// The current level; a line shows when its level is at or below it. Initially 1 (errors).
extern std::atomic<int> ROVA_RTMP_debuglevel;

void ROVA_RTMP_LogSetCallback(ROVA_RTMP_LogCallback cb);  // nullptr restores the built-in sink
ROVA_RTMP_LogCallback ROVA_RTMP_LogGetCallback();         // the sink in place (the built-in one at first)
void ROVA_RTMP_LogSetOutput(FILE* file);                  // nullptr: standard error
void ROVA_RTMP_LogSetLevel(int level);
int ROVA_RTMP_LogGetLevel();

void ROVA_RTMP_Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ROVA_RTMP_LogHex(int level, const uint8_t* data, unsigned long len);
void ROVA_RTMP_LogHexString(int level, const uint8_t* data, unsigned long len);
// Raw console printing for tools; nothing inside the library uses them.
void ROVA_RTMP_LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ROVA_RTMP_LogStatus(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The built-in sink: "LEVEL: text\n" on the output when the level passes.
void ROVA_rtmp_log_default(int level, const char* format, va_list args);

namespace rtmplog {

// True when a line of this level would be shown by the current level.
inline bool enabled(int level) { return level <= ROVA_RTMP_debuglevel.load(std::memory_order_relaxed); }
// True when a line of this level reaches some output: it passes the level, or an embedding
// application installed its own sink (which filters for itself).
bool wanted(int level);

// Replaces the value of every query parameter ("?name=value", "&name=value", ";name=value") by "***"
// wherever it appears inside free text; a URL alone goes through platform::redactURL instead.
std::string redactText(std::string_view text);
// Masks those values with '*' in raw bytes (AMF bodies), keeping the length.
void redactBytes(uint8_t* data, size_t len);
// Masks every occurrence of a stream name in raw bytes with '*' past its first two
// characters (all of it when it has at most three), keeping the length.
void maskName(uint8_t* data, size_t len, std::string_view name);

}  // namespace rtmplog
