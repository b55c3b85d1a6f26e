/*
 * Routes libav log lines into the library's log, dropping a line early when libav's own level or
 * the library's level word excludes it, before any formatting is done.
 */
#include "platform/media/LibavLog.h"

#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

namespace platform::media {

namespace {

// libav levels grow less severe as numbers rise, so the checks run from most severe down; panic
// and fatal count as errors, debug and trace as verbose.
unsigned flagForLibavLevel(int level) {
    if (level <= AV_LOG_ERROR) return platform::log::kError;
    if (level <= AV_LOG_WARNING) return platform::log::kWarning;
    if (level <= AV_LOG_INFO) return platform::log::kInfo;
    if (level <= AV_LOG_VERBOSE) return platform::log::kDebug;
    return platform::log::kVerbose;
}

void libavLine(void* object, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) return;
    const unsigned flag = flagForLibavLevel(level);
    const unsigned word = rvStreamDDLogLevel.load(std::memory_order_relaxed);
    if (!(word & flag)) return;
    // libav builds a line in pieces; each piece carries its "[codec @ 0x...]" prefix here.
    char line[1024];
    int printPrefix = 1;
    // printPrefix is reset each call so every piece carries its context prefix; longer lines are
    // cut to the 1024-byte buffer.
    av_log_format_line2(object, level, format, args, line, sizeof line, &printPrefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    // The first argument is true only for errors.
    platform::log::write(flag == platform::log::kError, word, flag, __FILE__, "libav", __LINE__, kRVLogTagUtils,
                         std::move(text));
}

}  // namespace

void routeLibavLog() {
    static std::once_flag routed;
    // call_once makes repeated or concurrent calls install the callback a single time.
    std::call_once(routed, [] { av_log_set_callback(&libavLine); });
}

}  // namespace platform::media
