// libav's own lines (a decoder's complaints about a damaged picture, an encoder's notes) go
// to the library's log at the level they were written with, never raw to standard error.
#include "platform/media/LibavLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "LogCapture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {

// What the process writes to standard error while alive.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) == 0) ::dup2(pipe_[1], 2);
    }
    ~StderrCapture() { restore(); }
    std::string take() {
        restore();
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(pipe_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(pipe_[1]);
        saved_ = -1;
    }
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
};

}  // namespace

TEST(LibavLog, LinesGoToTheLibraryLogAtTheirOwnLevel) {
    platform::media::routeLibavLog();
    const int savedLevel = av_log_get_level();
    av_log_set_level(AV_LOG_VERBOSE);
    AVCodecContext* decoder = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H263));
    ASSERT_NE(decoder, nullptr);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "[h263 @ %p] ", static_cast<void*>(decoder));

    LogCapture log;
    StderrCapture err;
    av_log(decoder, AV_LOG_ERROR, "illegal ac vlc code at %dx%d\n", 3, 4);
    av_log(decoder, AV_LOG_WARNING, "concealing %d errors\n", 7);
    av_log(decoder, AV_LOG_INFO, "an info line\n");
    av_log(decoder, AV_LOG_VERBOSE, "a verbose line\n");
    av_log(decoder, AV_LOG_DEBUG, "a debug line\n");  // below libav's own level: dropped there
    const std::string printed = err.take();
    av_log_set_level(savedLevel);
    avcodec_free_context(&decoder);

    const std::string p(prefix);
    EXPECT_EQ(log.count("[E]", p + "illegal ac vlc code at 3x4", "Rova-Utils"), 1u);
    EXPECT_EQ(log.count("[W]", p + "concealing 7 errors", "Rova-Utils"), 1u);
    EXPECT_EQ(log.count("[I]", p + "an info line", "Rova-Utils"), 1u);
    EXPECT_EQ(log.count("[D]", p + "a verbose line", "Rova-Utils"), 1u);
    EXPECT_EQ(log.take("a debug line"), 0u);
    // Standard error sees only the library's console lines, never libav's own.
    size_t at = 0;
    for (size_t end; (end = printed.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = printed.substr(at, end - at);
        EXPECT_NE(line.rfind("[h263 @", 0), 0u) << line;
        if (line.find("[h263 @") != std::string::npos) {
            EXPECT_NE(line.find("Rova-Utils"), std::string::npos) << line;
        }
    }
}
