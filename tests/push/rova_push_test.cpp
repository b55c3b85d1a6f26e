// The push layer against a scripted loopback RTMP server: states reported per open, write and
// close, error relay, the tag-to-message muxer, and the error record.
#include <gtest/gtest.h>

#include <cstring>

#include "PushTestSupport.h"
#include "TestSupport.h"
#include "push/rova_push.h"
#include "rtmp/rtmp.h"

using pushtest::PublishServer;
using pushtest::RecordedContext;
using pushtest::Report;
using pushtest::st;

namespace {

FlvTagPtr tagOf(uint8_t type, uint32_t timestamp, const std::string& body) {
    return makeFlvTag(type, timestamp, reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

int openTo(RecordedContext& c, const std::string& url, int quic = 0, uint16_t port = 0) {
    if (rova_stream_setup(c.ctx) != 0) return -100;
    return rova_stream_push_open(c.ctx, url.c_str(), quic, port);
}

std::string closedPortUrl() { return "rtmp://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/live/s"; }

}  // namespace

TEST(PushLayer, VersionAndErrorRecord) {
    EXPECT_STREQ(rova_version(), "0.3.1");

    rova_error_p e = rova_create_error();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 0);
    EXPECT_EQ(e->message, nullptr);
    char text[] = "socket closed";
    EXPECT_EQ(rova_init_error(e, -1013, text), 0);
    EXPECT_EQ(e->code, -1013);
    ASSERT_NE(e->message, nullptr);
    EXPECT_NE(e->message, text);  // a copy of its own
    EXPECT_STREQ(e->message, "socket closed");
    EXPECT_EQ(rova_init_error(e, -1006, nullptr), 0);  // the earlier message is freed (ASan checks)
    EXPECT_EQ(e->message, nullptr);
    EXPECT_EQ(rova_init_error(nullptr, 1, "x"), -1);
    rova_release_error(e);
    rova_release_error(nullptr);
}

TEST(PushLayer, SetupHandsTheContextSettingsToANewHandle) {
    RecordedContext c;
    EXPECT_EQ(c.ctx->recv_timeout, 15);
    EXPECT_EQ(c.ctx->send_timeout, 3);
    c.ctx->recv_timeout = 7;
    c.ctx->send_timeout = 4;
    ASSERT_EQ(rova_stream_setup(c.ctx), 0);
    ROVA_RTMP* first = c.ctx->rtmp;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->m_link.timeout, 7);
    EXPECT_EQ(first->m_link.sendTimeout, 4);
    EXPECT_EQ(first->m_tcpNoDelay, 0);
    EXPECT_EQ(first->m_userData, c.ctx);

    EXPECT_EQ(rova_stream_set_opt(c.ctx, "flashver", "FMLE/3.0 (compatible; test)"), 1);
    EXPECT_EQ(rova_stream_set_opt(c.ctx, "no-such-option", "1"), 0);
    EXPECT_EQ(rova_stream_set_opt(c.ctx, nullptr, "1"), 0);
    EXPECT_EQ(rova_stream_set_opt(c.ctx, "flashver", nullptr), 0);

    // A second setup replaces the handle quietly.
    ASSERT_EQ(rova_stream_setup(c.ctx), 0);
    EXPECT_NE(c.ctx->rtmp, nullptr);
    EXPECT_TRUE(c.reports().empty());
}

TEST(PushLayer, OpenWithoutAHandleFailsSilently) {
    RecordedContext c;
    EXPECT_EQ(rova_stream_push_open(c.ctx, "rtmp://127.0.0.1/live/s", 0, 0), -1);
    EXPECT_TRUE(c.reports().empty());
}

TEST(PushLayer, OpenReportsConnectingThenConnectedAndCloseReportsTheTwoClosingStates) {
    PublishServer server;
    RecordedContext c;
    ASSERT_EQ(openTo(c, server.url()), 0);
    EXPECT_EQ(c.reports(), (std::vector<Report>{st(1), st(2)}));
    EXPECT_EQ(c.ctx->state, 2);
    EXPECT_EQ(c.timings(), 1);
    ASSERT_NE(c.ctx->url, nullptr);
    EXPECT_EQ(std::string(c.ctx->url), server.url());
    EXPECT_EQ(c.ctx->rtmp->m_sendMode, 2);

    c.clear();
    EXPECT_EQ(rova_stream_push_close(c.ctx), 0);
    EXPECT_EQ(c.states(), (std::vector<int>{3, 4}));
    EXPECT_EQ(c.ctx->rtmp, nullptr);
    EXPECT_EQ(c.ctx->url, nullptr);
    c.clear();
    EXPECT_EQ(_rova_stream_push_close(c.ctx), 0);  // already disconnected: nothing
    EXPECT_TRUE(c.reports().empty());
    EXPECT_TRUE(server.join());
}

TEST(PushLayer, FailedOpenReportsTheLibraryErrorAndKeepsNothing) {
    struct Case {
        const char* name;
        int quic;
    };
    for (const Case& k : {Case{"tcp, closed port", 0}, Case{"quic, port out of range", 1}}) {
        SCOPED_TRACE(k.name);
        RecordedContext c;
        ASSERT_EQ(openTo(c, closedPortUrl(), k.quic, 40000), -1);
        const auto reports = c.reports();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0], st(1));
        EXPECT_EQ(reports[1].state, 5);
        EXPECT_TRUE(reports[1].hasError);
        if (!k.quic) {
            EXPECT_EQ(reports[1].code, ROVA_RTMP_ERROR_CONNECT_FAIL);
            EXPECT_NE(reports[1].message, "(null)");
        }
        EXPECT_EQ(c.ctx->rtmp, nullptr);
        EXPECT_EQ(c.ctx->url, nullptr);

        // Without a new setup the next open fails at once and reports nothing.
        c.clear();
        EXPECT_EQ(rova_stream_push_open(c.ctx, "rtmp://127.0.0.1/live/s", 0, 0), -1);
        EXPECT_TRUE(c.reports().empty());
        // Close after the error still walks through 3 and 4.
        EXPECT_EQ(rova_stream_push_close(c.ctx), 0);
        EXPECT_EQ(c.states(), (std::vector<int>{3, 4}));
    }
}

TEST(PushLayer, UnparsableUrlFailsTheOpen) {
    RecordedContext c;
    EXPECT_EQ(openTo(c, "not a url"), -1);
    EXPECT_EQ(c.states(), (std::vector<int>{1, 5}));
    EXPECT_EQ(c.ctx->rtmp, nullptr);
}

TEST(PushLayer, EachTagGoesOutAsOneMessageOnChunkStreamFour) {
    PublishServer server;
    RecordedContext c;
    // Not connected yet: -2, nothing reported.
    auto early = tagOf(9, 1, "x");
    EXPECT_EQ(rova_write_flv_tag(c.ctx, early.get()), -2);
    ASSERT_EQ(openTo(c, server.url()), 0);

    struct Case {
        uint8_t type;
        uint32_t timestamp;
        std::string body;
    };
    const std::vector<Case> cases = {
        {18, 0, std::string("\x02\x00\x0aonMetaData\x08\x00\x00\x00\x00\x00\x00\x09", 20)},
        {8, 23, "\xaf\x01 audio frame"},
        {9, 40, std::string(5000, '\x27')},  // several 128-byte chunks
        {9, 0x01000010, "\x17\x01 past 24 bits"},
    };
    for (const auto& k : cases) {
        auto tag = tagOf(k.type, k.timestamp, k.body);
        EXPECT_EQ(rova_write_flv_tag(c.ctx, tag.get()), 0);
        EXPECT_EQ(tag->timestamp, k.timestamp);  // the tag stays the caller's, untouched
    }

    // Refused without a report: another type (with the printed line), a tag without body.
    testing::internal::CaptureStdout();
    auto odd = tagOf(7, 0, "abc");
    EXPECT_EQ(rova_write_flv_tag(c.ctx, odd.get()), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Unknow flv tag with type: 7"), std::string::npos);
    FlvTagPtr empty(flv_create_tag());
    empty->type = 9;
    EXPECT_EQ(rova_write_flv_tag(c.ctx, empty.get()), -1);
    EXPECT_EQ(rova_write_flv_tag(c.ctx, nullptr), -1);

    rova_stream_push_close(c.ctx);
    ASSERT_TRUE(server.join());
    std::vector<testpeers::RtmpMessage> media;
    for (const auto& m : server.messages()) {
        if (m.type == 8 || m.type == 9 || m.type == 18) media.push_back(m);
    }
    ASSERT_EQ(media.size(), cases.size());
    uint32_t previous = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(media[i].type, cases[i].type);
        EXPECT_EQ(media[i].csid, 4);
        EXPECT_EQ(media[i].streamId, 1u);  // the stream id createStream gave
        EXPECT_EQ(media[i].body, cases[i].body);
        // Timestamps ride as deltas after the first message of the chunk stream.
        const uint32_t ts = media[i].headerType == 0 ? media[i].timestamp : previous + media[i].timestamp;
        EXPECT_EQ(ts, cases[i].timestamp);
        previous = ts;
    }
    EXPECT_EQ(c.states(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(PushLayer, ASendFailureIsReportedOnceAndLaterWritesFailQuietly) {
    PublishServer server(/*closeAfterPublish=*/true);
    RecordedContext c;
    ASSERT_EQ(openTo(c, server.url()), 0);
    ASSERT_TRUE(server.join());
    const std::string frame(4000, '\x27');
    uint32_t ts = 0;
    EXPECT_TRUE(testsupport::waitFor([&] {
        auto tag = tagOf(9, ts += 40, frame);
        return rova_write_flv_tag(c.ctx, tag.get()) == -2;
    }));
    auto reports = c.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].state, 5);
    EXPECT_EQ(reports[2].code, ROVA_RTMP_ERROR_SEND_FAIL);
    EXPECT_FALSE(ROVA_RTMP_IsConnected(c.ctx->rtmp));

    auto again = tagOf(9, ts + 40, frame);
    EXPECT_EQ(rova_write_flv_tag(c.ctx, again.get()), -2);
    EXPECT_EQ(c.reports().size(), 3u);

    // The failed connection's handle stays until close (or the next setup) frees it.
    EXPECT_NE(c.ctx->rtmp, nullptr);
    c.clear();
    rova_stream_push_close(c.ctx);
    EXPECT_EQ(c.states(), (std::vector<int>{3, 4}));
}

TEST(PushLayer, ReleaseClosesALeftoverConnectionQuietly) {
    PublishServer server;
    auto* c = new RecordedContext;
    ASSERT_EQ(openTo(*c, server.url()), 0);
    c->clear();
    rova_stream_context* ctx = c->ctx;
    ctx->state_cb = nullptr;  // nothing may be reported from here on
    delete c;                 // releases the context with its open connection
    EXPECT_TRUE(server.join());  // the server saw the client go
}
