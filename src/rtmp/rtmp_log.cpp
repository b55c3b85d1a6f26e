/*
 * Formats, filters and redacts the library's log lines and hands them to a replaceable sink.
 * ROVA_RTMP_Log formats into a fixed buffer and skips the work when no sink would use the line. It
 * masks query-parameter values and passes the result to the current callback through a "%s"
 * format. The built-in sink filters by the shared atomic level and writes to an output that falls
 * back to standard error. LogStatus sets a pending-newline flag, so the next line from the
 * built-in sink or LogPrintf first ends the status line.
 */
#include "rtmp/rtmp_log.h"

#include <cctype>
#include <cstring>

// Read and written from any thread; enabled() loads it relaxed. At ERROR (1) only CRIT and ERROR
// lines pass.
std::atomic<int> ROVA_RTMP_debuglevel{ROVA_RTMP_LOGERROR};

namespace {

// Longer formatted lines are truncated by vsnprintf to 2047 bytes plus the terminator.
constexpr size_t kMaxLine = 2048;
// Indexed by level 0..5; levelName clamps anything outside, so LOGALL (6) prints as DEBUG2.
const char* const kLevels[] = {"CRIT", "ERROR", "WARNING", "INFO", "DEBUG", "DEBUG2"};

// Never null, since the setter turns nullptr into the built-in sink; wanted() compares against it
// to tell whether an application installed its own.
std::atomic<ROVA_RTMP_LogCallback> g_callback{ROVA_rtmp_log_default};
// Null until first use or after LogSetOutput(nullptr); output() then installs stderr.
std::atomic<FILE*> g_output{nullptr};
// exchange(false) lets only one writer take the flag, so the missing newline is printed once.
std::atomic<bool> g_newlinePending{false};

FILE* output() {
    FILE* f = g_output.load();
    if (!f) {
        FILE* expected = nullptr;
        // Installs stderr only if no other thread stored an output meanwhile; the reload returns
        // whichever value won.
        g_output.compare_exchange_strong(expected, stderr);
        f = g_output.load();
    }
    return f;
}

const char* levelName(int level) {
    if (level < 0) level = 0;
    if (level > ROVA_RTMP_LOGDEBUG2) level = ROVA_RTMP_LOGDEBUG2;
    return kLevels[level];
}

// Hands an already formatted line to a sink, which takes a format and a va_list.
void callSink(ROVA_RTMP_LogCallback cb, int level, const char* format, ...) {
    // A va_list can only be produced by a variadic call, so the finished line goes through "%s"
    // and reaches the sink unchanged even when it contains '%'.
    va_list args;
    va_start(args, format);
    cb(level, format, args);
    va_end(args);
}

// A query parameter's name: what may stand between '?' or '&' and '='.
bool isNameByte(uint8_t c) {
    // '%' and '+' are accepted so that URL-encoded names still count.
    return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~' || c == '%' || c == '+';
}

bool endsValue(uint8_t c) {
    // A value stops at '&', '#', a quote, an angle bracket, whitespace, a control byte or a
    // non-ASCII byte.
    return c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c <= 0x20 || c >= 0x7f;
}

// Calls onValue(start, end) for the value of every query parameter found: the bytes after
// "?name=", "&name=" or ";name=" (';' separates parameters as '&' does) up to the end of the
// value.
template <typename F>
void forEachSecret(const uint8_t* data, size_t len, F&& onValue) {
    // The last byte is never tested, because a separator there could not be followed by a name.
    for (size_t i = 0; i + 1 < len; ++i) {
        if (data[i] != '?' && data[i] != '&' && data[i] != ';') continue;
        size_t eq = i + 1;
        while (eq < len && isNameByte(data[eq])) ++eq;
        // Needs at least one name byte followed by '='; "?=x" and "?a" yield nothing.
        if (eq == i + 1 || eq >= len || data[eq] != '=') continue;
        const size_t start = eq + 1;
        size_t end = start;
        while (end < len && !endsValue(data[end])) ++end;
        if (end > start) onValue(start, end);
        // Resumes at the value's last byte so the loop's ++i examines the byte that ended it. In
        // "x?a=1&b=2" the value of a is 4..5, i becomes 4, index 5 ('&') starts b, and its value
        // is 8..9.
        i = end > 0 ? end - 1 : 0;
    }
}

}  // namespace

namespace rtmplog {

// A custom sink gets lines of every level, so formatting is skipped only while the built-in sink
// is in place and the level fails.
bool wanted(int level) { return enabled(level) || g_callback.load() != ROVA_rtmp_log_default; }

std::string redactText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    // Copies the text between values and puts "***" in place of each one, so "app?token=abc&x=1"
    // becomes "app?token=***&x=***".
    forEachSecret(reinterpret_cast<const uint8_t*>(text.data()), text.size(), [&](size_t start, size_t end) {
        out.append(text.substr(copied, start - copied));
        out.append("***");
        copied = end;
    });
    out.append(text.substr(copied));
    return out;
}

void redactBytes(uint8_t* data, size_t len) {
    if (!data) return;
    // Masks in place one byte for one, so byte counts around the values stay correct.
    forEachSecret(data, len, [&](size_t start, size_t end) { std::memset(data + start, '*', end - start); });
}

void maskName(uint8_t* data, size_t len, std::string_view name) {
    if (!data || name.empty() || name.size() > len) return;
    // Names longer than three bytes keep two: "live1" becomes "li***", "abc" becomes "***".
    const size_t keep = name.size() > 3 ? 2 : 0;
    const std::string_view all(reinterpret_cast<const char*>(data), len);
    // Each search resumes past the previous match, so overlapping occurrences are not masked
    // twice.
    for (size_t at = all.find(name); at != std::string_view::npos; at = all.find(name, at + name.size())) {
        std::memset(data + at + keep, '*', name.size() - keep);
    }
}

}  // namespace rtmplog

void ROVA_RTMP_LogSetCallback(ROVA_RTMP_LogCallback cb) { g_callback = cb ? cb : ROVA_rtmp_log_default; }
ROVA_RTMP_LogCallback ROVA_RTMP_LogGetCallback() { return g_callback.load(); }
// nullptr makes output() pick standard error again at the next write.
void ROVA_RTMP_LogSetOutput(FILE* file) { g_output = file; }
void ROVA_RTMP_LogSetLevel(int level) { ROVA_RTMP_debuglevel = level; }
int ROVA_RTMP_LogGetLevel() { return ROVA_RTMP_debuglevel; }

void ROVA_RTMP_Log(int level, const char* format, ...) {
    ROVA_RTMP_LogCallback cb = g_callback.load();
    if (!cb || !format) return;
    // The built-in sink would drop the line anyway; skip the formatting.
    if (!rtmplog::wanted(level)) return;
    char buf[kMaxLine];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // Masks the formatted text, so values passed in through %s arguments are caught too.
    std::string line = rtmplog::redactText(buf);
    callSink(cb, level, "%s", line.c_str());
}

void ROVA_rtmp_log_default(int level, const char* format, va_list args) {
    char buf[kMaxLine];
    std::vsnprintf(buf, sizeof buf, format, args);
    const int current = ROVA_RTMP_debuglevel.load();
    // Lines of unnamed AMF properties are noise at every defined level.
    if (current <= ROVA_RTMP_LOGDEBUG2 && std::strstr(buf, "no-name")) return;
    if (level > current) return;
    FILE* out = output();
    // Ends a status line left open by LogStatus before this line starts.
    if (g_newlinePending.exchange(false)) std::fputc('\n', out);
    std::fprintf(out, "%s: %s\n", levelName(level), buf);
}

void ROVA_RTMP_LogHex(int level, const uint8_t* data, unsigned long len) {
    // Tests enabled(), not wanted(), so a custom sink gets no dump below the current level. Each
    // row of up to 16 bytes is logged through ROVA_RTMP_Log; 20 bytes give one full row and one of
    // 4.
    if (!data || len == 0 || !rtmplog::enabled(level)) return;
    // 16 groups of "xx " plus the terminator.
    char line[16 * 3 + 1];
    for (unsigned long i = 0; i < len; i += 16) {
        size_t pos = 0;
        for (unsigned long j = i; j < len && j < i + 16; ++j) {
            pos += static_cast<size_t>(std::snprintf(line + pos, sizeof line - pos, "%02x ", data[j]));
        }
        // Replaces the trailing space, so a full row is 47 characters.
        if (pos > 0) line[pos - 1] = '\0';
        ROVA_RTMP_Log(level, "%s", line);
    }
}

void ROVA_RTMP_LogHexString(int level, const uint8_t* data, unsigned long len) {
    if (!data || !rtmplog::enabled(level)) return;
    static const char hex[] = "0123456789abcdef";
    // Offset, hex pairs from column 9 and text from column 60: a full row ends at index 76,
    // leaving room for its terminator.
    char line[78];
    for (unsigned long i = 0; i < len; i += 16) {
        std::memset(line, ' ', sizeof line);
        std::snprintf(line, sizeof line, "  %04lx:", i % 0xFFFFul);
        line[7] = ' ';  // snprintf's terminator
        size_t last = 60;
        for (unsigned long j = 0; j < 16 && i + j < len; ++j) {
            uint8_t b = data[i + j];
            // Byte 8 goes to column 9 + 24 + 1 = 34, one blank more than the step after byte 7 at
            // column 30.
            size_t col = 9 + j * 3 + (j >= 8 ? 1 : 0);
            line[col] = hex[b >> 4];
            line[col + 1] = hex[b & 0xf];
            line[60 + j] = std::isprint(b) ? static_cast<char>(b) : '.';
            last = 61 + j;
        }
        // Cuts the row right after its last text character.
        line[last] = '\0';
        ROVA_RTMP_Log(level, "%s", line);
    }
}

void ROVA_RTMP_LogPrintf(const char* format, ...) {
    // Silent only at level CRIT; it ignores the installed sink and prints with no level prefix.
    if (ROVA_RTMP_debuglevel.load() == ROVA_RTMP_LOGCRIT || !format) return;
    char buf[kMaxLine];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::string text = rtmplog::redactText(buf);
    FILE* out = output();
    if (g_newlinePending.exchange(false)) std::fputc('\n', out);
    std::fputs(text.c_str(), out);
    // Flushes only when the text ends in a newline.
    if (n > 0 && !text.empty() && text.back() == '\n') std::fflush(out);
}

void ROVA_RTMP_LogStatus(const char* format, ...) {
    if (ROVA_RTMP_debuglevel.load() == ROVA_RTMP_LOGCRIT || !format) return;
    char buf[kMaxLine];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    FILE* out = output();
    std::fputs(rtmplog::redactText(buf).c_str(), out);
    std::fflush(out);
    // The next built-in sink or LogPrintf write first emits the '\n' this line lacked.
    g_newlinePending = true;
}
