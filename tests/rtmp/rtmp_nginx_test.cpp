// Publishing to a real nginx-rtmp server started for each test on loopback.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

#include "NginxRtmp.h"
#include "RtmptRelay.h"
#include "TestSupport.h"
#include "rtmp/rtmp.h"
#include "rtmp_test_util.h"

using testpeers::NginxRtmp;

namespace {

struct NginxClient {
    ROVA_RTMP* r = ROVA_RTMP_Alloc();
    std::vector<std::pair<int, std::string>> errors;
    ROVA_RTMPError err;

    explicit NginxClient(int timeoutSeconds = 5) {
        ROVA_RTMP_Init(r);
        r->m_link.timeout = timeoutSeconds;
        r->m_link.sendTimeout = timeoutSeconds;
        r->m_tcpNoDelay = 0;
        r->m_userData = this;
        r->m_errorCallback = [](ROVA_RTMPError* e, void* self) {
            static_cast<NginxClient*>(self)->errors.emplace_back(e->code, e->message);
        };
        const ROVA_Text name = ROVA_TEXT("flashver");
        const ROVA_Text value = ROVA_TEXT("FMLE/3.0 (compatible; tidecast)");
        ROVA_RTMP_SetOpt(r, &name, &value, nullptr);
    }
    ~NginxClient() {
        ROVA_RTMP_Close(r, nullptr);
        ROVA_RTMP_Free(r);
    }
    bool publish(const std::string& url) {
        if (!ROVA_RTMP_SetupURL(r, url.c_str(), &err)) return false;
        ROVA_RTMP_EnableWrite(r);
        return ROVA_RTMP_Connect(r, nullptr, &err) && ROVA_RTMP_ConnectStream(r, 0, &err);
    }
    // One FLV tag body as one message on chunk stream 4.
    bool send(uint8_t type, uint32_t timestamp, const std::string& body) {
        ROVA_RTMPPacket p{};
        if (!ROVA_RTMPPacket_Alloc(&p, static_cast<uint32_t>(body.size()))) return false;
        std::copy(body.begin(), body.end(), p.m_body);
        p.m_bodySize = static_cast<uint32_t>(body.size());
        p.m_chunkStreamId = 4;
        p.m_headerType = ROVA_RTMP_PACKET_SIZE_LARGE;
        p.m_messageType = type;
        p.m_timestamp = timestamp;
        p.m_messageStreamId = r->m_streamId;
        const int ok = ROVA_RTMP_SendPacket(r, &p, 0, &err);
        ROVA_RTMPPacket_Free(&p);
        return ok == 1;
    }
};

std::unique_ptr<NginxRtmp> startNginx() {
    std::string why;
    if (!NginxRtmp::available(&why)) return nullptr;
    return std::make_unique<NginxRtmp>();
}

#define REQUIRE_NGINX(server)                                                          \
    auto server = startNginx();                                                        \
    if (!server) {                                                                     \
        std::string why;                                                               \
        NginxRtmp::available(&why);                                                    \
        GTEST_SKIP() << "nginx-rtmp is not available: " << why;                        \
    }

}  // namespace

TEST(RtmpNginx, PublishStartsAndTheStatPageListsThePublisher) {
    REQUIRE_NGINX(nginx);
    NginxClient client;
    ASSERT_TRUE(client.publish(nginx->rtmpUrl(NginxRtmp::kLiveApp, "alpha"))) << client.err.code << " "
                                                                             << client.err.message;
    EXPECT_TRUE(client.r->m_streamReady);
    EXPECT_GT(client.r->m_streamId, 0);
    EXPECT_EQ(client.r->m_inChunkSize, 4096);  // nginx announced its chunk size
    EXPECT_TRUE(nginx->waitForPublisher(NginxRtmp::kLiveApp, "alpha")) << nginx->statXml();

    // Media goes out in 128-byte chunks, some with extended timestamps; nginx records it.
    std::string script = std::string("\x02\x00\x0aonMetaData\x03\x00\x00\x09", 17);
    ASSERT_TRUE(client.send(18, 0, script));
    size_t sent = 0;
    for (uint32_t i = 0; i < 60; ++i) {
        std::string video(1000 + i * 37, static_cast<char>(i));
        // Sorenson H.263 key / inter frames: nginx records them without a sequence header.
        video[0] = i % 30 == 0 ? 0x12 : 0x22;
        const uint32_t ts = i * 40 + (i >= 50 ? 0x1000000 : 0);
        ASSERT_TRUE(client.send(9, ts, video)) << client.err.message;
        sent += video.size();
    }
    EXPECT_TRUE(testsupport::waitFor([&] {
        const std::string xml = nginx->statXml();
        const size_t at = xml.find("<bytes_in>");
        return at != std::string::npos && std::stoull(xml.substr(at + 10)) >= sent;
    })) << nginx->statXml();
    ROVA_RTMP_Close(client.r, nullptr);
    EXPECT_TRUE(client.errors.empty());

    // Once the publisher left, the recording holds what was sent.
    const std::string path = nginx->recordingPath("alpha");
    EXPECT_TRUE(testsupport::waitFor([&] {
        std::ifstream f(path, std::ios::binary | std::ios::ate);
        return f && static_cast<size_t>(f.tellg()) > sent;
    })) << path << " holds " << testsupport::readFile(path).size() << " bytes of " << sent << "\n"
        << nginx->errorLog();

    // Every video message arrived whole, with its timestamp (the jump past 24 bits included).
    const std::string flv = testsupport::readFile(path);
    std::vector<std::pair<uint32_t, std::string>> tags;
    for (size_t at = 13; at + 11 <= flv.size();) {
        auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(flv[at + i])); };
        const uint32_t size = (byte(1) << 16) | (byte(2) << 8) | byte(3);
        const uint32_t ts = (byte(7) << 24) | (byte(4) << 16) | (byte(5) << 8) | byte(6);
        if (at + 11 + size > flv.size()) break;
        if (byte(0) == 9) tags.emplace_back(ts, flv.substr(at + 11, size));
        at += 11 + size + 4;
    }
    ASSERT_EQ(tags.size(), 60u);
    for (uint32_t i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(tags[i].second.size(), 1000 + i * 37);
        EXPECT_EQ(tags[i].second.substr(1), std::string(tags[i].second.size() - 1, static_cast<char>(i)));
    }
    EXPECT_EQ(tags[50].first - tags[49].first, 0x1000000u + 40u);
}

// nginx refuses a second publisher of a stream name with an error status: the attempt ends
// on it, with its properties as the message, rather than when the receive timeout does.
TEST(RtmpNginx, DuplicateStreamNameGetsBadName) {
    REQUIRE_NGINX(nginx);
    NginxClient first;
    ASSERT_TRUE(first.publish(nginx->rtmpUrl(NginxRtmp::kLiveApp, "dup")));

    NginxClient second(60);
    EXPECT_FALSE(second.publish(nginx->rtmpUrl(NginxRtmp::kLiveApp, "dup")));
    EXPECT_EQ(second.err.code, ROVA_RTMP_ERROR_RTMP_CONNECT_STREAM_FAIL);
    ASSERT_EQ(second.errors.size(), 1u);
    EXPECT_EQ(second.errors[0].first, ROVA_RTMP_ERROR_NETSTREAM_PUBLISH_FAIL);
    EXPECT_NE(second.errors[0].second.find("level:error;code:NetStream.Publish.BadName;"), std::string::npos)
        << second.errors[0].second;
    EXPECT_FALSE(ROVA_RTMP_IsConnected(second.r));
    EXPECT_TRUE(first.r->m_streamReady);

    // Once the first publisher has gone, the name is free again.
    ROVA_RTMP_Close(first.r, nullptr);
    EXPECT_TRUE(testsupport::waitFor([&] {
        NginxClient third;
        return third.publish(nginx->rtmpUrl(NginxRtmp::kLiveApp, "dup"));
    }));
}

TEST(RtmpNginx, PublishHookDecides) {
    REQUIRE_NGINX(nginx);
    {
        SCOPED_TRACE("wrong key");
        NginxClient client;
        EXPECT_FALSE(client.publish(nginx->rtmpUrl(NginxRtmp::kAuthApp, "cam?key=wrong")));
        // nginx just closes the connection: no status, no error callback.
        EXPECT_EQ(client.err.code, ROVA_RTMP_ERROR_RTMP_CONNECT_STREAM_FAIL);
        EXPECT_TRUE(client.errors.empty());
    }
    {
        SCOPED_TRACE("the fixture's key");
        NginxClient client;
        EXPECT_TRUE(client.publish(nginx->rtmpUrl(NginxRtmp::kAuthApp, "cam?key=" + nginx->publishKey())))
            << client.err.code;
        EXPECT_TRUE(nginx->waitForPublisher(NginxRtmp::kAuthApp, "cam"));
    }
}

TEST(RtmpNginx, UnknownApplicationIsRefused) {
    REQUIRE_NGINX(nginx);
    NginxClient client;
    EXPECT_FALSE(client.publish(nginx->rtmpUrl("nosuchapp", "s")));
    EXPECT_EQ(client.err.code, ROVA_RTMP_ERROR_RTMP_CONNECT_STREAM_FAIL);
    EXPECT_TRUE(client.errors.empty());
}

TEST(RtmpNginx, DeniedPublishingFailsAtTheFirstWrites) {
    REQUIRE_NGINX(nginx);
    NginxClient client;
    // nginx answers NetStream.Publish.Start and then drops the connection.
    ASSERT_TRUE(client.publish(nginx->rtmpUrl(NginxRtmp::kClosedApp, "s")));
    const std::string frame(2000, '\x27');
    uint32_t ts = 0;
    EXPECT_TRUE(testsupport::waitFor([&] { return !client.send(9, ts += 40, frame); }));
    EXPECT_EQ(client.err.code, ROVA_RTMP_ERROR_SEND_FAIL);
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_EQ(client.errors[0].first, ROVA_RTMP_ERROR_SEND_FAIL);
    EXPECT_FALSE(ROVA_RTMP_IsConnected(client.r));
}

// Publishing through an HTTP tunnel: every write is one "send" request, the short messages
// too (commands, audio, one-chunk video), so the tunnel peer sees nothing outside a request;
// the replies are taken as they come and the close reads those still owed, so nginx gets
// and records every message whole. The same with a tunnel server whose replies carry only
// a lower-case "content-length" (replies of a few dozen bytes).
TEST(RtmpNginx, PublishThroughAnHttpTunnel) {
    REQUIRE_NGINX(nginx);
    struct Case {
        const char* name;
        testpeers::RtmptRelay::Style style;
    };
    const Case cases[] = {{"usual headers", {}}, {"minimal lower-case headers", {true}}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = "tunnel" + std::to_string(n++);
        testpeers::RtmptRelay relay(nginx->rtmpPort(), c.style);
        NginxClient client;
        ASSERT_TRUE(client.publish(relay.url(NginxRtmp::kLiveApp, stream)))
            << client.err.code << " " << client.err.message << "; stray: " << relay.firstStray();
        EXPECT_TRUE(nginx->waitForPublisher(NginxRtmp::kLiveApp, stream)) << nginx->statXml();

        ASSERT_TRUE(client.send(18, 0, std::string("\x02\x00\x0aonMetaData\x03\x00\x00\x09", 17)));
        size_t audio = 0, video = 0;
        for (uint32_t i = 0; i < 40; ++i) {
            // MP3 audio of 30 bytes and, every other time, an H.263 picture of one or of several chunks.
            std::string sound(30, static_cast<char>(i));
            sound[0] = 0x2e;
            ASSERT_TRUE(client.send(8, i * 20, sound)) << client.err.message;
            ++audio;
            // As the push layer does before each tag: the replies that came are taken.
            ASSERT_TRUE(ROVA_RTMP_ReadServerMessages(client.r, &client.err)) << client.err.message;
            if (i % 2) continue;
            std::string picture(i % 4 ? 100 : 700, static_cast<char>(i));
            picture[0] = i == 0 ? 0x12 : 0x22;
            ASSERT_TRUE(client.send(9, i * 20, picture)) << client.err.message;
            ++video;
        }
        // Replies do not pile up while publishing (the server would stall on them).
        EXPECT_TRUE(testsupport::waitFor([&] {
            return ROVA_RTMP_ReadServerMessages(client.r, &client.err) && client.r->m_http.unackd <= 1;
        })) << client.r->m_http.unackd << " replies outstanding";
        ROVA_RTMP_Close(client.r, nullptr);
        EXPECT_TRUE(client.errors.empty());
        // The relay serves the requests on its own thread: wait for the tunnel's close.
        EXPECT_TRUE(testsupport::waitFor([&] { return relay.counts().close + relay.counts().strays > 0; }));
        const auto counts = relay.counts();
        EXPECT_EQ(counts.strays, 0u) << relay.firstStray();
        EXPECT_EQ(counts.open, 1u);
        // The messages above, the connect and publish commands before them.
        EXPECT_GE(counts.send, audio + video + 1);
        EXPECT_EQ(counts.close, 1u);

        const std::string path = nginx->recordingPath(stream);
        std::vector<std::pair<uint8_t, std::string>> tags;
        EXPECT_TRUE(testsupport::waitFor([&] {
            const std::string flv = testsupport::readFile(path);
            tags.clear();
            for (size_t at = 13; at + 11 <= flv.size();) {
                auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(flv[at + i])); };
                const uint32_t size = (byte(1) << 16) | (byte(2) << 8) | byte(3);
                if (at + 11 + size > flv.size()) break;
                if (byte(0) == 8 || byte(0) == 9) tags.emplace_back(static_cast<uint8_t>(byte(0)), flv.substr(at + 11, size));
                at += 11 + size + 4;
            }
            return tags.size() >= audio + video;
        })) << tags.size() << " tags recorded\n" << nginx->errorLog();
        size_t sounds = 0, pictures = 0;
        for (const auto& [type, body] : tags) {
            const char fill = body.size() > 1 ? body[1] : 0;
            EXPECT_EQ(body.substr(1), std::string(body.size() - 1, fill));
            ++(type == 8 ? sounds : pictures);
        }
        EXPECT_EQ(sounds, audio);
        EXPECT_EQ(pictures, video);
    }
}

// While publishing through a tunnel, a message of nginx's (the answer to a ping) comes cut
// across two replies: the publisher goes on sending meanwhile, never waiting on the tunnel
// (no "idle" request, so the relay never had to hand out the rest on its own), and handles
// the message once the reply to its next send brings the rest.
TEST(RtmpNginx, AMessageSplitAcrossTunnelRepliesDoesNotHoldThePublisher) {
    REQUIRE_NGINX(nginx);
    testpeers::RtmptRelay relay(nginx->rtmpPort(), {true});
    NginxClient client;
    ASSERT_TRUE(client.publish(relay.url(NginxRtmp::kLiveApp, "split")))
        << client.err.code << " " << client.err.message << "; stray: " << relay.firstStray();
    const size_t idleBefore = relay.counts().idle;

    rtmptest::LogCapture capture(ROVA_RTMP_LOGDEBUG);
    relay.splitNextServerBytes(3);
    ASSERT_EQ(ROVA_RTMP_SendCtrl(client.r, 6, 4321, 0, nullptr), 1);
    uint32_t ts = 0;
    const bool answered = testsupport::waitFor([&] {
        std::string sound(30, '\x01');
        sound[0] = 0x2e;
        if (!client.send(8, ts += 20, sound) || !ROVA_RTMP_ReadServerMessages(client.r, &client.err)) return true;
        return rtmptest::LogCapture::contains("received ctrl. type: 7");
    });
    EXPECT_TRUE(ROVA_RTMP_IsConnected(client.r)) << client.err.message;
    EXPECT_TRUE(answered);
    const auto counts = relay.counts();
    EXPECT_EQ(counts.restsOnSend, 1u);
    EXPECT_EQ(counts.restsOnIdle, 0u);
    EXPECT_EQ(counts.idle, idleBefore);
    ROVA_RTMP_Close(client.r, nullptr);
    EXPECT_TRUE(client.errors.empty());
}
