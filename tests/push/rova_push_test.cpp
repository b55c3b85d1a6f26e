// The push layer against a scripted loopback RTMP server: states reported per open, write and
// close, error relay, the tag-to-message muxer, and the error record.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include "PushTestSupport.h"
#include "QuicTestServer.h"
#include "TestSupport.h"
#include "quic/QuicTestCa.h"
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

// The server leaves after the publish: found when the next tag is about to go, reported once.
TEST(PushLayer, ALostConnectionIsReportedOnceAndLaterWritesFailQuietly) {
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
    EXPECT_EQ(reports[2].code, ROVA_RTMP_ERROR_SOCKET_CLOSED_BY_PEER);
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

namespace {

// What a scripted server does once the first media message of the publish has come.
struct MidStreamCase {
    const char* name;
    std::function<void(testpeers::RtmpServerConnection&)> send;
    int code;             // the error that ends the stream; 0: the stream goes on, pings answered
    const char* message;  // part of the error's message
    // A reset can meet the next send before the read that precedes it finds it: the send's
    // error ends the stream then.
    bool orSendFailure = false;
};

std::string pingRequest(uint32_t value) {
    return std::string("\x00\x06", 2) + std::string{char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

void sendPing(testpeers::RtmpServerConnection& c) { c.send(2, 4, 0, pingRequest(1234)); }

std::string failedStatus(const std::string& code, const std::string& description) {
    using namespace testpeers;
    return amf::str("onStatus") + amf::num(0) + amf::null() +
           amf::status({{"level", "error"}, {"code", code}, {"description", description}});
}

const std::string kLongDescription(1500, 'd');

const MidStreamCase kMidStreamCases[] = {
    {"Ping", sendPing, 0, ""},
    {"AcknowledgementAndWindowThenPing",
     [](testpeers::RtmpServerConnection& c) {
         c.send(2, 3, 0, std::string("\x00\x10\x00\x00", 4));
         c.send(2, 5, 0, std::string("\x00\x26\x25\xa0", 4));
         sendPing(c);
     },
     0, ""},
    // A command longer than the old chunk size comes in one chunk: read in step, the ping after
    // it is still found.
    {"ChunkSizeChangeThenALongCommandThenPing",
     [](testpeers::RtmpServerConnection& c) {
         c.setChunkSize(4096);
         c.sendCommand(testpeers::amf::str("onCustomNotice") + testpeers::amf::num(0) + testpeers::amf::null() +
                       testpeers::amf::str(kLongDescription));
         sendPing(c);
     },
     0, ""},
    {"PublishFailed",
     [](testpeers::RtmpServerConnection& c) {
         c.sendCommand(failedStatus("NetStream.Publish.Failed", "stream key expired"), 1);
     },
     ROVA_RTMP_ERROR_NETSTREAM_PUBLISH_FAIL, "level:error;code:NetStream.Publish.Failed;description:stream key expired;"},
    {"PublishFailedAfterAChunkSizeChange",
     [](testpeers::RtmpServerConnection& c) {
         c.setChunkSize(4096);
         c.sendCommand(failedStatus("NetStream.Publish.Failed", kLongDescription), 1);
     },
     ROVA_RTMP_ERROR_NETSTREAM_PUBLISH_FAIL, "description:ddddd"},
    {"NetStreamFailed",
     [](testpeers::RtmpServerConnection& c) { c.sendCommand(failedStatus("NetStream.Failed", "gone"), 1); },
     ROVA_RTMP_ERROR_NETSTREAM_FAIL, "NetStream failed."},
    {"CloseCommand",
     [](testpeers::RtmpServerConnection& c) {
         c.sendCommand(testpeers::amf::str("close") + testpeers::amf::num(0) + testpeers::amf::null());
     },
     ROVA_RTMP_ERROR_SERVER_REQUESTED_CLOSE, "server requested close"},
    {"Garbage", [](testpeers::RtmpServerConnection& c) { c.sendRaw("this is not RTMP\r\n"); },
     ROVA_RTMP_ERROR_SANITY_FAIL, "not RTMP"},
    {"ServerLeaves", [](testpeers::RtmpServerConnection& c) { c.close(); }, ROVA_RTMP_ERROR_SOCKET_CLOSED_BY_PEER,
     "closed by peer"},
    // Over QUIC the relay abandons the stream (a stream reset) and keeps the connection.
    {"ServerResetsTheConnection", [](testpeers::RtmpServerConnection& c) { c.reset(); },
     ROVA_RTMP_ERROR_SOCKET_CLOSED_BY_PEER, "closed by peer", true},
};

enum class Transport { Tcp, Quic };
std::string transportName(Transport t) { return t == Transport::Tcp ? "Tcp" : "Quic"; }
void PrintTo(Transport t, std::ostream* os) { *os << transportName(t); }

class MidStream : public ::testing::TestWithParam<Transport> {};

}  // namespace

// Once publishing, what the server sent is read before each tag, never waiting for more:
// pings are answered and the stream goes on (acknowledgements and chunk-size changes kept in
// step), while a failure status, a "close", garbage or a server that left end the stream with
// their numbered error, once.
TEST_P(MidStream, WhatTheServerSendsIsHandledBeforeTheNextTag) {
    const bool quic = GetParam() == Transport::Quic;
    for (const auto& k : kMidStreamCases) {
        SCOPED_TRACE(k.name);
        std::atomic<bool> answered{false};
        std::atomic<bool> clientLeft{false};
        testpeers::ScriptedRtmpServer server([&](testpeers::RtmpServerConnection& c) {
            if (!c.handshake() || !testpeers::acceptPublish(c)) return;
            while (auto m = c.read()) {
                if (m->type == 9) break;
            }
            k.send(c);
            while (auto m = c.read(std::chrono::seconds(30))) {
                if (m->type == 4 && m->body == std::string("\x00\x07\x00\x00\x04\xd2", 6)) answered = true;
            }
            clientLeft = true;
        });
        std::unique_ptr<kelptest::QuicTestCa> ca;
        std::unique_ptr<testpeers::QuicTestServer> relay;
        std::string url = server.url("live", "s");
        if (quic) {
            ca = std::make_unique<kelptest::QuicTestCa>();
            testpeers::QuicTestServer::Options o;
            o.mode = testpeers::QuicTestServer::Mode::Relay;
            o.relayPort = server.port();
            relay = ca->server(o);
            url += "?domain=localhost";
        }
        RecordedContext c;
        ASSERT_EQ(openTo(c, url, quic ? 1 : 0, relay ? relay->port() : 0), 0);

        uint32_t ts = 0;
        bool everyWriteWent = true;
        const bool ended = testsupport::waitFor([&] {
            auto tag = tagOf(9, ts += 40, "\x27\x01 a picture");
            const int rc = rova_write_flv_tag(c.ctx, tag.get());
            if (!k.code) {
                everyWriteWent = everyWriteWent && rc == 0;
                return answered.load() || rc != 0;
            }
            return rc == -2;
        });
        ASSERT_TRUE(ended);
        if (!k.code) {
            EXPECT_TRUE(answered.load()) << "no ping response";
            EXPECT_TRUE(everyWriteWent);
            EXPECT_EQ(c.states(), (std::vector<int>{1, 2}));
            rova_stream_push_close(c.ctx);
        } else {
            const auto reports = c.reports();
            ASSERT_EQ(reports.size(), 3u);
            EXPECT_EQ(reports[2].state, 5);
            if (k.orSendFailure && reports[2].code == ROVA_RTMP_ERROR_SEND_FAIL) {
                // TCP's "Connection reset by peer", QUIC's "stream ... reset by the server".
                EXPECT_NE(reports[2].message.find("send error"), std::string::npos) << reports[2].message;
                EXPECT_NE(reports[2].message.find("reset by"), std::string::npos) << reports[2].message;
            } else {
                EXPECT_EQ(reports[2].code, k.code);
                EXPECT_NE(reports[2].message.find(k.message), std::string::npos) << reports[2].message;
            }
            EXPECT_FALSE(ROVA_RTMP_IsConnected(c.ctx->rtmp));
            auto again = tagOf(9, ts + 40, "\x27\x01 one more");
            EXPECT_EQ(rova_write_flv_tag(c.ctx, again.get()), -2);
            EXPECT_EQ(c.reports().size(), 3u) << "reported once";
            rova_stream_push_close(c.ctx);
        }
        EXPECT_TRUE(server.join());
        EXPECT_TRUE(clientLeft.load());
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, MidStream, ::testing::Values(Transport::Tcp, Transport::Quic),
                         [](const auto& info) { return transportName(info.param); });
