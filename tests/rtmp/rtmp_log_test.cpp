/*
 * Tests the logging layer: level filtering and formatting of the built-in file sink, the pending
 * newline after a status line, hex dumps, and the masking of parameter values in text, raw bytes,
 * parsed URLs and chunk dumps. FileOutput points the built-in sink at a temporary file, while
 * LogCapture collects lines at the level it is given. The level and the output are process-wide,
 * so every helper must put them back when it goes, or the next test starts from a different level.
 */
#include "rtmp/rtmp_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rtmp/rtmp.h"
#include "rtmp_test_util.h"

namespace {

using rtmptest::LogCapture;

// The built-in sink writing into a temporary file.
struct FileOutput {
    // The member is initialised before the constructor body runs, so the file already exists when
    // it is handed to the sink.
    FILE* f = std::tmpfile();
    FileOutput() { ROVA_RTMP_LogSetOutput(f); }
    ~FileOutput() {
        // The sink is detached before the file is closed, so no later log line writes into a
        // closed FILE; the level goes back to ERROR because the next test checks that it starts
        // there.
        ROVA_RTMP_LogSetOutput(nullptr);
        ROVA_RTMP_LogSetLevel(ROVA_RTMP_LOGERROR);
        std::fclose(f);
    }
    std::string text() {
        // Flushing pushes the sink's buffered lines into the file, and rewinding makes the read
        // start at its first byte.
        std::fflush(f);
        std::rewind(f);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        return s;
    }
};

}  // namespace

TEST(RtmpLog, DefaultSinkFiltersByLevel) {
    FileOutput out;
    // Holds only if every earlier test restored the global level.
    EXPECT_EQ(ROVA_RTMP_LogGetLevel(), ROVA_RTMP_LOGERROR);
    ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "broken %d", 1);
    ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "hidden");
    // CRIT is more severe than ERROR, so it passes the ERROR threshold.
    ROVA_RTMP_Log(ROVA_RTMP_LOGCRIT, "critical");
    ROVA_RTMP_LogSetLevel(ROVA_RTMP_LOGINFO);
    ROVA_RTMP_Log(ROVA_RTMP_LOGINFO, "shown");
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "still hidden");
    // Lines naming unnamed AMF properties are dropped at every defined level.
    ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "Name: no-name., x");
    EXPECT_EQ(out.text(), "ERROR: broken 1\nCRIT: critical\nINFO: shown\n");
}

TEST(RtmpLog, StatusLineLeavesANewlinePending) {
    FileOutput out;
    // The status line ends without a newline; the next line written first supplies it, and
    // LogPrintf adds no level prefix.
    ROVA_RTMP_LogStatus("progress %d%%", 50);
    ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "next");
    ROVA_RTMP_LogPrintf("tool %s\n", "text");
    EXPECT_EQ(out.text(), "progress 50%\nERROR: next\ntool text\n");
}

TEST(RtmpLog, HexDumps) {
    LogCapture cap(ROVA_RTMP_LOGDEBUG2);
    std::vector<uint8_t> data;
    // The bytes are 0 to 19, except byte 17, which becomes 'A' (0x41) so that it shows as
    // printable in the text column.
    for (int i = 0; i < 20; ++i) data.push_back(static_cast<uint8_t>(i == 17 ? 'A' : i));
    ROVA_RTMP_LogHex(ROVA_RTMP_LOGDEBUG, data.data(), data.size());
    auto lines = LogCapture::lines();
    // LogHex writes 16 bytes per line, so 20 bytes give one full line and a line of 4.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
    EXPECT_EQ(lines[1].second, "10 41 12 13");

    LogCapture::clear();
    ROVA_RTMP_LogHexString(ROVA_RTMP_LOGDEBUG2, data.data(), data.size());
    lines = LogCapture::lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string& first = lines[0].second;
    // The offset takes 7 characters and each byte 3; the ninth byte begins at column 9 + 8 * 3 =
    // 33, after the extra space.
    EXPECT_EQ(first.substr(0, 7), "  0000:");
    EXPECT_EQ(first.substr(9, 2), "00");
    EXPECT_EQ(first.substr(9 + 8 * 3, 3), " 08");  // one extra space before the ninth byte
    // The text column starts at 60, and unprintable bytes show as dots.
    EXPECT_EQ(first.substr(60), "................");
    EXPECT_EQ(lines[1].second.substr(0, 7), "  0010:");
    EXPECT_EQ(lines[1].second.substr(60), ".A..");

    // Below the current level nothing is dumped.
    LogCapture::clear();
    // With the level at ERROR, DEBUG2 dumps fall below the threshold.
    ROVA_RTMP_LogSetLevel(ROVA_RTMP_LOGERROR);
    ROVA_RTMP_LogHexString(ROVA_RTMP_LOGDEBUG2, data.data(), data.size());
    ROVA_RTMP_LogHex(ROVA_RTMP_LOGDEBUG2, data.data(), data.size());
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST(RtmpLog, RedactionRules) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Every parameter's value, whatever its name.
    for (const Case& c : {Case{"rtmp://h/hub/t?key=abc", "rtmp://h/hub/t?key=***"},
                          Case{"rtmp://h/hub/t?nonce=12&token=a-b_c&x=1", "rtmp://h/hub/t?nonce=***&token=***&x=***"},
                          Case{"t?KEY=abc&domain=d", "t?KEY=***&domain=***"},
                          Case{"t?sign=1&txSecret=2&wsSecret=3&auth_key=4&signature=5&password=6&access_token=7",
                               "t?sign=***&txSecret=***&wsSecret=***&auth_key=***&signature=***&password=***&access_token=***"},
                          Case{"publish t?key=abc failed", "publish t?key=*** failed"},
                          // ';' separates parameters as '&' does; a value is blanked whole.
                          Case{"t;key=abc", "t;key=***"}, Case{"t?a=1;key=abc", "t?a=***"},
                          Case{"description:live/t;token=abc;level:error;", "description:live/t;token=***"},
                          Case{"?monkey=1&key=", "?monkey=***&key="}, Case{"key=abc", "key=abc"},
                          Case{"a ? b = c", "a ? b = c"}, Case{"plain text", "plain text"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(rtmplog::redactText(c.in), c.out);
    }
    EXPECT_EQ(rtmplog::redactText("rtmp://h:1935/a/b?token=zz"), "rtmp://h:1935/a/b?token=***");
    // The 16 bytes are an AMF string marker, a two-byte length of 12, "t?key=SECRET" and one byte
    // after it. The 6-byte value becomes 6 asterisks, so the length prefix still fits the string.
    std::string raw = std::string("\x02\x00\x0ct?key=SECRET\x05", 16);
    rtmplog::redactBytes(reinterpret_cast<uint8_t*>(raw.data()), raw.size());
    EXPECT_EQ(raw, std::string("\x02\x00\x0ct?key=******\x05", 16));
}

TEST(RtmpLog, ParsedUrlIsLoggedWithoutItsSecrets) {
    LogCapture cap(ROVA_RTMP_LOGDEBUG2);
    int protocol;
    ROVA_Text host, app;
    unsigned port;
    std::string playpath;
    // The return value is ignored; only what the parse logs is checked.
    ROVA_RTMP_ParseURL("rtmp://h/hub/title?key=TOPSECRET&nonce=99&token=TOKVAL", &protocol, &host, &port, &playpath, &app);
    const std::string all = LogCapture::all();
    // "title" is logged as "ti" and an ellipsis, and the key's name stays while its value goes.
    EXPECT_NE(all.find("rtmp://h/hub/ti\u2026?key="), std::string::npos) << all;  // the stream name shortened
    EXPECT_EQ(all.find("title"), std::string::npos) << all;
    EXPECT_EQ(all.find("TOPSECRET"), std::string::npos) << all;
    EXPECT_EQ(all.find("TOKVAL"), std::string::npos) << all;
}

TEST(RtmpLog, ChunkDumpsNeverShowSecretsEvenAcrossChunkBoundaries) {
    LogCapture cap(ROVA_RTMP_LOGDEBUG2);
    rtmptest::PairedRecord pr;
    // A command whose play path carries the key right across the first 128-byte boundary.
    const std::string secret(40, 'Q');
    std::string body = std::string("\x02\x00\x07publish", 10);
    body += std::string("\x00\x40\x18\x00\x00\x00\x00\x00\x00\x05", 10);
    // The path is 139 bytes. After the 10-byte name, the 10-byte number and null, and the 3-byte
    // string head, the key's value starts at body offset 118, so the 128-byte chunk boundary falls
    // inside it.
    const std::string path = std::string(90, 'p') + "?key=" + secret + "&x=1";
    body += std::string(1, '\x02') + char(0) + static_cast<char>(path.size()) + path;
    // The stream name is shown cut to its first two characters.
    pr.r->m_link.playpath = ROVA_Text{path.data(), static_cast<int>(path.size())};
    ROVA_RTMPPacket p{};
    ASSERT_TRUE(ROVA_RTMPPacket_Alloc(&p, static_cast<uint32_t>(body.size())));
    std::copy(body.begin(), body.end(), p.m_body);
    p.m_bodySize = static_cast<uint32_t>(body.size());
    p.m_chunkStreamId = 4;
    p.m_messageType = ROVA_RTMP_PACKET_TYPE_INVOKE;
    // At DEBUG2, sending dumps each chunk.
    ASSERT_TRUE(ROVA_RTMP_SendPacket(pr.r, &p, 0, nullptr));
    // The body itself is sent unchanged; only the dump is masked.
    const std::string wire = pr.drain();
    EXPECT_NE(wire.find(secret.substr(0, 20)), std::string::npos);
    EXPECT_EQ(std::string(p.m_body, p.m_bodySize), body);

    // The same bytes read back by the chunk reader are dumped masked as well.
    pr.write(wire);
    ROVA_RTMPPacket in{};
    // Reads chunk by chunk until one yields a packet body or a read fails.
    while (ROVA_RTMP_ReadPacket(pr.r, &in) && !in.m_body) {}
    ASSERT_NE(in.m_body, nullptr);
    ROVA_RTMPPacket_Free(&in);
    ROVA_RTMPPacket_Free(&p);

    const std::string all = LogCapture::all();
    EXPECT_EQ(all.find("QQ"), std::string::npos) << all;
    // 0x51 is 'Q', 0x2a is '*' and 0x70 is 'p', so each secret must be absent from both the text
    // and the hex form of the dumps.
    EXPECT_EQ(all.find("51 51"), std::string::npos) << all;
    EXPECT_NE(all.find("2a 2a"), std::string::npos);
    EXPECT_EQ(all.find("ppp"), std::string::npos) << all;
    EXPECT_EQ(all.find("70 70 70"), std::string::npos) << all;
    EXPECT_NE(all.find("pp***"), std::string::npos) << all;
}
