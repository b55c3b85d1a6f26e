// The exported H.264 writers: tag bodies byte for byte on the server's side, the sequence
// header once per open and per context, and bad input refused.
#include <gtest/gtest.h>

#include "PushTestSupport.h"
#include "push/rova_h264_writer.h"

using pushtest::PublishServer;
using pushtest::RecordedContext;

namespace {

using Bytes = std::vector<uint8_t>;

// The low five bits of each unit's first byte give its NAL type: 7 SPS, 8 PPS, 6 SEI, 5 IDR slice,
// 1 other slice.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80};  // baseline, level 3.0
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kSei = {0x06, 0x05, 0x02, 0xAA, 0xBB, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9A, 0x02};

std::string str(std::initializer_list<Bytes> parts) {
    std::string s;
    for (const auto& p : parts) s.append(p.begin(), p.end());
    return s;
}

// Big-endian 32-bit length, the prefix each NAL unit gets inside a tag body; len32(7) is 00 00 00
// 07.
Bytes len32(size_t n) {
    return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

// Tag bytes 0x17 0x00 and three zero composition-time bytes, then the configuration record:
// version 1, profile, compatibility and level from SPS bytes 1-3, 0xFF for 4-byte lengths, 0xE1
// for one SPS, its length 7, the SPS, one PPS of length 4 and the PPS; 11 fixed bytes + 7 + 4 = 22
// after the 5-byte prefix.
const std::string kSequenceHeader =
    str({{0x17, 0x00, 0, 0, 0, 0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x07}, kSps, {0x01, 0x00, 0x04}, kPps});

// A length of -1 marks a unit as absent; withSets clears only the SPS, yet the expected bodies
// show such a frame carrying neither SPS nor PPS.
rova_h264_key_frame keyFrame(bool withSets, bool withSei) {
    rova_h264_key_frame f{};
    f.sps = kSps.data();
    f.sps_len = withSets ? static_cast<int64_t>(kSps.size()) : -1;
    f.pps = kPps.data();
    f.pps_len = static_cast<int64_t>(kPps.size());
    f.sei = kSei.data();
    f.sei_len = withSei ? static_cast<int64_t>(kSei.size()) : -1;
    f.nalu = kIdr.data();
    f.nalu_len = static_cast<int64_t>(kIdr.size());
    return f;
}

// -100 keeps a failed setup apart from the codes push_open returns.
int open(RecordedContext& c, PublishServer& server) {
    if (rova_stream_setup(c.ctx) != 0) return -100;
    return rova_stream_push_open(c.ctx, server.url().c_str(), 0, 0);
}

std::vector<std::string> videoBodies(PublishServer& server) {
    std::vector<std::string> out;
    for (const auto& m : server.messages()) {
        if (m.type == 9) out.push_back(m.body);
    }
    return out;
}

}  // namespace

TEST(H264Writers, ConfigurationRecordAndNaluFraming) {
    Bytes buffer(kSps.size() + kPps.size() + 11);
    ASSERT_EQ(_rova_write_configuration_to_buff(buffer.data(), kSps.data(), 7, kPps.data(), 4),
              static_cast<int64_t>(buffer.size()));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), kSequenceHeader.substr(5));

    // A NAL unit is framed as its 4-byte length then its bytes: 4 + 3 = 7 written.
    Bytes nalu(kSlice.size() + 4);
    int64_t written = 0;
    ASSERT_EQ(_rova_write_nalu_to_buff(nalu.data(), &written, kSlice.data(), 3), 0);
    EXPECT_EQ(written, 7);
    EXPECT_EQ(nalu, (Bytes{0, 0, 0, 3, 0x41, 0x9A, 0x02}));
}

// Each case spoils one field of an otherwise valid frame and must get -1 without changing the
// context's state or reporting anything.
TEST(H264Writers, BadInputIsRefusedBeforeAnythingIsSent) {
    RecordedContext c;  // not even connected: a refusal must come before the write
    struct Case {
        const char* name;
        void (*spoil)(rova_h264_key_frame&);
    };
    // 3 bytes cannot reach the profile, compatibility and level at bytes 1-3; 70000 exceeds 65535;
    // 1 << 24 is one more than a 24-bit tag size can hold.
    const Case cases[] = {
        {"negative SPS length other than -1", [](rova_h264_key_frame& f) { f.sps_len = -2; }},
        {"SPS too short for profile and level", [](rova_h264_key_frame& f) { f.sps_len = 3; }},
        {"SPS longer than its 16-bit length field", [](rova_h264_key_frame& f) { f.sps_len = 70000; }},
        {"PPS missing", [](rova_h264_key_frame& f) { f.pps = nullptr; }},
        {"negative SEI length other than -1", [](rova_h264_key_frame& f) { f.sei_len = -5; }},
        {"picture missing", [](rova_h264_key_frame& f) { f.nalu = nullptr; }},
        {"picture longer than a tag", [](rova_h264_key_frame& f) { f.nalu_len = int64_t{1} << 24; }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto f = keyFrame(true, true);
        k.spoil(f);
        EXPECT_EQ(rova_write_h264_key_frame(c.ctx, &f, 0), -1);
    }
    EXPECT_EQ(rova_write_h264_key_frame(c.ctx, nullptr, 0), -1);
    EXPECT_EQ(rova_write_h264_slice(c.ctx, nullptr, 3, 0), -1);
    EXPECT_EQ(rova_write_h264_slice(c.ctx, kSlice.data(), -1, 0), -1);
    // No refusal may mark the sequence header as sent.
    EXPECT_EQ(c.ctx->is_config_sent, 0);
    // Valid input on a context that is not connected: the write's -2.
    auto f = keyFrame(false, false);
    EXPECT_EQ(rova_write_h264_key_frame(c.ctx, &f, 0), -2);
    EXPECT_TRUE(c.reports().empty());
}

// Per open the header goes out once, before the first key frame, while every key frame with sets
// repeats SPS, PPS and SEI in its own body.
TEST(H264Writers, SequenceHeaderOncePerOpenPicturesAlwaysCarryTheirSets) {
    const std::string keyWithSets =
        str({{0x17, 0x01, 0, 0, 0}, len32(kSps.size()), kSps, len32(kPps.size()), kPps, len32(kSei.size()), kSei,
             len32(kIdr.size()), kIdr});
    const std::string keyPlain = str({{0x17, 0x01, 0, 0, 0}, len32(kIdr.size()), kIdr});
    // 0x27 is an AVC inter frame with packet type 1, a NAL unit.
    const std::string slice = str({{0x27, 0x01, 0, 0, 0}, len32(kSlice.size()), kSlice});

    RecordedContext c;  // the same context over two opens
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        PublishServer server;
        ASSERT_EQ(open(c, server), 0);
        auto withSets = keyFrame(true, true);
        auto plain = keyFrame(false, false);
        EXPECT_EQ(rova_write_h264_key_frame(c.ctx, &withSets, 0), 0);
        EXPECT_EQ(c.ctx->is_config_sent, 1);
        EXPECT_EQ(rova_write_h264_slice(c.ctx, kSlice.data(), 3, 40), 0);
        EXPECT_EQ(rova_write_h264_key_frame(c.ctx, &withSets, 80), 0);
        EXPECT_EQ(rova_write_h264_key_frame(c.ctx, &plain, 120), 0);
        rova_stream_push_close(c.ctx);
        // Closing clears the flag, which is why the second round starts with the header again.
        EXPECT_EQ(c.ctx->is_config_sent, 0);
        ASSERT_TRUE(server.join());
        EXPECT_EQ(videoBodies(server),
                  (std::vector<std::string>{kSequenceHeader, keyWithSets, slice, keyWithSets, keyPlain}));
    }
}

TEST(H264Writers, EachContextSendsItsOwnSequenceHeader) {
    PublishServer serverA;
    PublishServer serverB;
    RecordedContext a;
    RecordedContext b;
    ASSERT_EQ(open(a, serverA), 0);
    ASSERT_EQ(open(b, serverB), 0);
    auto f = keyFrame(true, false);
    EXPECT_EQ(rova_write_h264_key_frame(a.ctx, &f, 0), 0);
    EXPECT_EQ(rova_write_h264_key_frame(b.ctx, &f, 0), 0);  // a's header says nothing about b
    rova_stream_push_close(a.ctx);
    rova_stream_push_close(b.ctx);
    ASSERT_TRUE(serverA.join());
    ASSERT_TRUE(serverB.join());
    for (PublishServer* s : {&serverA, &serverB}) {
        const auto bodies = videoBodies(*s);
        // Each server sees only its own header and the one key frame.
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(bodies[0], kSequenceHeader);
    }
}
