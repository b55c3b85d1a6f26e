// The probes' wire format and records: the echo request, reply checks, the checksum, the
// statistics and the summary texts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <tidecast/netdiag/ZMNHttp.h>
#include <tidecast/netdiag/ZMNPing.h>
#include <tidecast/netdiag/ZMNProbeSupport.h>
#include <tidecast/netdiag/ZMNTcpPing.h>
#include <tidecast/netdiag/ZMNTraceRoute.h>

namespace {

// Builds a valid echo reply from the echo request by cutting it to length, setting type 0 and
// recomputing the checksum over the cut bytes. The sum is stored high byte first. For example,
// length 8 keeps only the header.
std::vector<uint8_t> echoReply(uint16_t identifier, uint16_t seq, size_t length = kZMNPacketSize) {
    auto packet = ZMNPing::makePacket(identifier, seq);
    std::vector<uint8_t> reply(packet.begin(), packet.begin() + static_cast<long>(length));
    reply[0] = 0;  // echo reply
    // The checksum field must be zero while the sum is computed.
    reply[2] = reply[3] = 0;
    const uint16_t sum = zmn::internetChecksum(reply);
    reply[2] = static_cast<uint8_t>(sum >> 8);
    reply[3] = static_cast<uint8_t>(sum & 0xff);
    return reply;
}

}  // namespace

TEST(ZMNPingPacket, EchoRequestLayout) {
    // The identifier 0x1234 and sequence 7 are stored high byte first at bytes 4–7. The payload is
    // the text with the sequence number, zero-padded to 108 bytes.
    const auto packet = ZMNPing::makePacket(0x1234, 7);
    ASSERT_EQ(packet.size(), 108u);
    EXPECT_EQ(packet[0], 8);
    EXPECT_EQ(packet[1], 0);
    EXPECT_EQ(packet[4], 0x12);
    EXPECT_EQ(packet[5], 0x34);
    EXPECT_EQ(packet[6], 0x00);
    EXPECT_EQ(packet[7], 0x07);
    const std::string text = "zemba ping test 7";
    EXPECT_EQ(std::string(packet.begin() + 8, packet.begin() + 8 + static_cast<long>(text.size())), text);
    for (size_t i = 8 + text.size(); i < packet.size(); ++i) ASSERT_EQ(packet[i], 0) << "byte " << i;
    // A correct checksum makes the sum over the whole packet check out.
    EXPECT_EQ(zmn::internetChecksum(packet), 0);
    // The first 100 bytes (the smallest datagram) carry the same checksum.
    EXPECT_EQ(zmn::internetChecksum(std::span<const uint8_t>(packet.data(), 100)), 0);
}

TEST(ZMNPingPacket, ChecksumMatchesTheReferenceExample) {
    const std::vector<uint8_t> bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The one's-complement sum of these four 16-bit words, complemented, is 0x220d.
    EXPECT_EQ(zmn::internetChecksum(bytes), 0x220d);
    // An odd last byte counts as the high byte of a final word.
    const std::vector<uint8_t> odd{0x00, 0x01, 0xf2};
    // The odd length becomes the words 0x0001 and 0xf200. Their sum 0xf201 complemented is 0x0dfe.
    EXPECT_EQ(zmn::internetChecksum(odd), static_cast<uint16_t>(~(0x0001 + 0xf200)));
}

TEST(ZMNPingPacket, ReplyChecks) {
    auto corrupt = [](std::vector<uint8_t> r) {
        // Flips one payload bit without updating the checksum.
        r[20] ^= 0x40;
        return r;
    };
    auto truncated = [](std::vector<uint8_t> r, size_t n) {
        r.resize(n);
        return r;
    };
    // Recomputes the checksum after changing type or code, so only that field is wrong.
    auto withType = [](std::vector<uint8_t> r, uint8_t type, uint8_t code) {
        r[0] = type;
        r[1] = code;
        r[2] = r[3] = 0;
        const uint16_t sum = zmn::internetChecksum(r);
        r[2] = static_cast<uint8_t>(sum >> 8);
        r[3] = static_cast<uint8_t>(sum & 0xff);
        return r;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        int64_t expected;
    };
    // Expected identifier 0x4321 and sequence 5. An earlier sequence is accepted and a later one
    // is rejected. Any length from the 8-byte header up passes, odd or not, but 7 bytes or fewer
    // is rejected.
    const std::vector<Case> cases{
        {"valid", echoReply(0x4321, 5), 0},
        {"late reply to an earlier exchange", echoReply(0x4321, 4), 0},
        {"odd length", echoReply(0x4321, 5, 101), 0},
        {"header only", echoReply(0x4321, 5, 8), 0},
        {"another identifier", echoReply(0x4322, 5), kZMNInvalidPingResponse},
        {"sequence from the future", echoReply(0x4321, 6), kZMNInvalidPingResponse},
        {"bad checksum", corrupt(echoReply(0x4321, 5)), kZMNInvalidPingResponse},
        {"echo request, not a reply", withType(echoReply(0x4321, 5), 8, 0), kZMNInvalidPingResponse},
        {"reply with a code", withType(echoReply(0x4321, 5), 0, 1), kZMNInvalidPingResponse},
        {"shorter than a header", truncated(echoReply(0x4321, 5), 7), kZMNInvalidPingResponse},
        {"empty", {}, kZMNInvalidPingResponse},
    };
    for (const auto& c : cases) EXPECT_EQ(ZMNPing::validateReply(c.reply, 0x4321, 5), c.expected) << c.name;
}

TEST(ZMNPingResult, FiguresAndSummary) {
    // A size of 100 and a count of 10 are given, but only buildResult is used; there is no output
    // and no completion.
    auto probe = ZMNPing::create("198.18.3.2", 100, nullptr, nullptr, 200, 10);
    struct Case {
        const char* name;
        int64_t code;
        std::vector<double> times;
        int64_t loss;
        double totalTime;
        int64_t count, resultLoss;
        double min, avg, max, stddev;
        std::string summary;
    };
    // Worked figures: for 10, 20 and 30 the mean is 20 and the variance is (100+0+100)/3, so
    // stddev ≈ 8.165. When stopped with one lost, 3 were transmitted (2 received plus 1 loss), so
    // loss is 1/3 = 33.333333%, and 5 and 7 give mean 6 and stddev 1. The failure codes end in
    // "ping failed" with the code in decimal and all figures zero.
    const std::vector<Case> cases{
        {"ten equal exchanges", 0, std::vector<double>(10, 20.0), 0, 250, 10, 0, 20, 20, 20, 0,
         "10 packets transmitted, 10 packets received, 0.000000 packet loss time 250.000000ms\n"
         " round-trip min/avg/max/stddev = 20.000/20.000/20.000/0.000 ms"},
        {"spread", 0, {10, 20, 30}, 0, 80, 3, 0, 10, 20, 30, std::sqrt(200.0 / 3.0),
         "3 packets transmitted, 3 packets received, 0.000000 packet loss time 80.000000ms\n"
         " round-trip min/avg/max/stddev = 10.000/20.000/30.000/8.165 ms"},
        {"stopped after two with one lost", kZMNRequestStoped, {5, 7}, 1, 30, 2, 1, 5, 6, 7, 1,
         "3 packets transmitted, 2 packets received, 33.333333 packet loss time 30.000000ms\n"
         " round-trip min/avg/max/stddev = 5.000/6.000/7.000/1.000 ms"},
        // Equal times can round to a variance just below zero: never NaN.
        {"rounding residue", 0, {0.1, 0.1, 0.1}, 0, 1, 3, 0, 0.1, 0.1, 0.1, 0,
         "3 packets transmitted, 3 packets received, 0.000000 packet loss time 1.000000ms\n"
         " round-trip min/avg/max/stddev = 0.100/0.100/0.100/0.000 ms"},
        // Stopped before any reply: nothing to divide by.
        {"stopped before any reply", kZMNRequestStoped, {}, 0, 3, 0, 0, 0, 0, 0, 0,
         "0 packets transmitted, 0 packets received, 0.000000 packet loss time 3.000000ms\n"
         " round-trip min/avg/max/stddev = 0.000/0.000/0.000/0.000 ms"},
        // A failed run keeps the fixed failure figures whatever it measured.
        {"second exchange timed out", EAGAIN, {20}, 1, 40, 1, 1, 0, 0, 0, 0, "ping failed 11"},
        {"invalid reply", kZMNInvalidPingResponse, {}, 1, 40, 1, 1, 0, 0, 0, 0, "ping failed -22001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number of measured times is passed as the count argument.
        const auto r = probe->buildResult(c.code, "198.18.3.2", c.times, static_cast<int64_t>(c.times.size()),
                                          c.loss, c.totalTime);
        EXPECT_EQ(r.code(), c.code);
        EXPECT_EQ(r.ip(), "198.18.3.2");
        EXPECT_EQ(r.size(), 100u);
        EXPECT_EQ(r.count(), c.count);
        EXPECT_EQ(r.loss(), c.resultLoss);
        EXPECT_DOUBLE_EQ(r.minRtt(), c.min);
        EXPECT_DOUBLE_EQ(r.avgRtt(), c.avg);
        EXPECT_DOUBLE_EQ(r.maxRtt(), c.max);
        EXPECT_NEAR(r.stddev(), c.stddev, 1e-9);
        EXPECT_DOUBLE_EQ(r.totalTime(), c.totalTime);
        EXPECT_EQ(r.description(), c.summary);
    }
}

TEST(ZMNTcpPingResult, FiguresAndSummary) {
    auto probe = ZMNTcpPing::create("198.18.3.2", 80, nullptr, nullptr, 3);
    // Times 2, 4 and 6 give mean 4 and variance (4+0+4)/3 = 8/3. The loss is 0, the count is 3 and
    // the total time is 15.
    const auto ok = probe->buildResult(0, "198.18.3.2", std::vector<double>{2, 4, 6}, 0, 3, 15);
    EXPECT_EQ(ok.count(), 3);
    EXPECT_EQ(ok.loss(), 0);
    EXPECT_DOUBLE_EQ(ok.minTime(), 2);
    EXPECT_DOUBLE_EQ(ok.avgTime(), 4);
    EXPECT_DOUBLE_EQ(ok.maxTime(), 6);
    EXPECT_NEAR(ok.stddev(), std::sqrt(8.0 / 3.0), 1e-9);
    EXPECT_EQ(ok.description(), "tcp connect min/avg/max = 2.000/4.000/6.000ms");

    // A refused connection keeps the count and loss but zeroes the figures, and the summary gives
    // the error number.
    const auto refused = probe->buildResult(ECONNREFUSED, "198.18.3.2", std::vector<double>{1.5}, 1, 1, 2);
    EXPECT_EQ(refused.count(), 1);
    EXPECT_EQ(refused.loss(), 1);
    EXPECT_EQ(refused.maxTime(), 0);
    EXPECT_EQ(refused.description(), "tcp connect failed 111");

    // Stopped with no times, the result is the all-zero summary, not the failure text.
    const auto stoppedEarly = probe->buildResult(kZMNRequestStoped, "198.18.3.2", {}, 0, 0, 1);
    EXPECT_EQ(stoppedEarly.description(), "tcp connect min/avg/max = 0.000/0.000/0.000ms");
}

TEST(ZMNTraceRouteRecord, HopLines) {
    struct Case {
        const char* name;
        int64_t hop;
        std::optional<std::string> ip;
        std::vector<double> seconds;
        std::string line;
    };
    // Times are given in seconds and shown in milliseconds with three decimals, so 0.0015 gives
    // 1.500 ms. A zero time or an empty slot shows *, a missing ip shows a space, and times beyond
    // the slot count are dropped.
    const std::vector<Case> cases{
        {"silent hop", 2, std::nullopt, {}, "2\t \t*\t*\t*\t"},
        {"answered", 1, "198.18.1.1", {0.0015, 0.00025, 0.002}, "1\t198.18.1.1\t1.500 ms\t0.250 ms\t2.000 ms\t"},
        {"one answer lost", 3, "198.18.3.2", {0.001, 0, 0.003}, "3\t198.18.3.2\t1.000 ms\t*\t3.000 ms\t"},
        {"fewer times than slots", 4, "10.0.0.1", {0.001}, "4\t10.0.0.1\t1.000 ms\t*\t*\t"},
        {"more times than slots", 5, "10.0.0.1", {0.001, 0.001, 0.001, 0.001}, "5\t10.0.0.1\t1.000 ms\t1.000 ms\t1.000 ms\t"},
    };
    for (const auto& c : cases) {
        // The record is built with three slots, whatever number of times it is later given.
        ZMNTraceRouteRecord record(c.hop, 3);
        record.setIp(c.ip);
        record.setDurations(c.seconds);
        EXPECT_EQ(record.count(), 3) << c.name;
        EXPECT_EQ(record.description(), c.line) << c.name;
    }
}

TEST(ZMNHttpResult, SummaryShowsTheBodyAsText) {
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    // A valid UTF-8 body is shown as text and invalid bytes are replaced by a fixed phrase. An
    // absent body leaves nothing after "body:".
    EXPECT_EQ(ZMNHttpResult(200, "127.0.0.1", 12.5, platform::HttpHeaders{}, bytes("h\xc3\xa9llo")).description(),
              "code:200 duration:12.500000 body:h\xc3\xa9llo");
    EXPECT_EQ(ZMNHttpResult(200, "127.0.0.1", 1, platform::HttpHeaders{}, bytes("\xff\xfe")).description(),
              "code:200 duration:1.000000 body:not utf8 string body");
    EXPECT_EQ(ZMNHttpResult(-1001, "127.0.0.1", 2, std::nullopt, std::nullopt).description(),
              "code:-1001 duration:2.000000 body:");
}

TEST(ZMNHttp, HostAddressOfTheURL) {
    struct Case {
        const char* url;
        std::optional<std::string> ip;
    };
    // reserveUrlToIp gives the IPv4 address of the URL's host. A name is looked up, and an
    // IPv6-only literal, a text that is not a URL or the empty string gives no address.
    const std::vector<Case> cases{
        {"https://127.0.0.1:8443/x?key=1", "127.0.0.1"},
        {"https://localhost/", "127.0.0.1"},  // from the hosts file
        {"https://[::1]/", std::nullopt},     // no IPv4 address
        {"no url at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ZMNHttp::create(c.url, nullptr, nullptr)->reserveUrlToIp(), c.ip) << c.url;
}
