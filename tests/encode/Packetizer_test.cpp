/*
 * Exercises RVH264Packetizer and RVAACPacketizer, byte for byte, on hand-made NAL units packed
 * into 4-byte length-prefixed access units and on raw or ADTS AAC frames. Every push goes into a
 * CollectingOutput, whose kept tags are compared with expected bodies joined together by cat. The
 * video tests cover the 5-byte tag header, with its key flag, packet type and composition time,
 * along with timestamp truncation, the decoder configuration record, and where SEI user data is
 * placed and how it is sized and escaped. They also follow a pending SEI message as it spends its
 * repeats across pictures. The audio tests cover the sound format byte, sequence headers, reading
 * configs back and stripping ADTS headers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "PacketizerTestSupport.h"
#include "encode/RVAACPacketizer.h"
#include "encode/RVH264Packetizer.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The 16-byte identifier the packetizer writes in front of SEI text; the expected bodies below are
// built with it.
const Bytes kUuid(std::begin(RVH264Packetizer::kSEIUserDataUUID), std::end(RVH264Packetizer::kSEIUserDataUUID));

// Minimal NAL units whose first bytes carry the types used below: 5 is an IDR slice, 1 a non-IDR
// slice, 6 an SEI and 9 an access unit delimiter.
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9a, 0x02, 0x11};
const Bytes kSei = {0x06, 0x05, 0x01, 0xAA, 0x80};
const Bytes kAud = {0x09, 0xF0};

// Joins the byte lists in order into one vector.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// Each row pushes one non-IDR picture. Its body must be 0x27, packet type 1, the composition time
// pts - dts in 24 bits, and then the access unit, so the tag size is the unit plus 5. For example,
// pts 1000 and dts 967 give 33, which is 0x21.
TEST(FlvVideoTag, CompositionTimeAndTimestamp) {
    struct Row {
        uint64_t pts, dts;
        Bytes cts;
        uint32_t timestamp;
    } rows[] = {
        {0, 0, {0, 0, 0}, 0},
        {1000, 1000, {0, 0, 0}, 1000},
        {1000, 967, {0x00, 0x00, 0x21}, 1000},
        {0x01ABCDEF + 7, 7, {0xAB, 0xCD, 0xEF}, 0x01ABCDEF + 7},  // only 24 bits go on the wire
        {0x100000005ull, 0x100000005ull, {0, 0, 0}, 5},         // the low 32 bits of the pts
    };
    // In the fourth row, pts - dts is 0x01ABCDEF, and only its low 24 bits, AB CD EF, are written.
    // In the fifth row, the timestamp keeps only the low 32 bits of 0x100000005, which is 5.
    const auto au = accessUnit({kSlice});
    auto frame = naluFrame(1, au);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pts);
        auto out = std::make_shared<CollectingOutput>();
        RVH264Packetizer::push(out, *frame, RVMetaData(r.pts, r.dts));
        ASSERT_EQ(out->pushed.size(), 1u);
        const auto& tag = *out->pushed[0].tag;
        EXPECT_EQ(tag.type, 9);
        EXPECT_EQ(tag.timestamp, r.timestamp);
        EXPECT_EQ(tag.stream_id, 0u);
        EXPECT_EQ(tag.size, au.size() + 5);
        EXPECT_EQ(out->pushed[0].body(), cat({{0x27, 0x01}, r.cts, au}));
        // The metadata reaches the output unchanged beside the tag.
        EXPECT_EQ(out->pushed[0].meta, RVMetaData(r.pts, r.dts));
    }
}

// The key flag comes from the NAL units inside the access unit: an IDR anywhere among them gives
// 0x17, and otherwise it is 0x27. When the length prefixes run past the buffer, the frame's own
// type decides instead, so type 5 still gives 0x17, and type 1 gives 0x27 even with an IDR byte
// present.
TEST(FlvVideoTag, KeyFrameWhenTheAccessUnitHoldsAnIdr) {
    struct Row {
        const char* what;
        int type;
        Bytes au;
        uint8_t byte0;
    } rows[] = {
        {"IDR", 5, accessUnit({kIdr}), 0x17},
        {"SEI then IDR (x264's first picture)", 6, accessUnit({kSei, kIdr}), 0x17},
        {"AUD, SEI, IDR", 9, accessUnit({kAud, kSei, kIdr}), 0x17},
        {"SEI then non-IDR slice", 6, accessUnit({kSei, kSlice}), 0x27},
        {"non-IDR slice", 1, accessUnit({kSlice}), 0x27},
        {"IDR type with a truncated length", 5, Bytes{0, 0, 0, 99, 0x65, 0x88}, 0x17},
        {"truncated length hiding an IDR", 1, Bytes{0, 0, 0, 99, 0x65, 0x88}, 0x27},
        {"empty", 1, Bytes{}, 0x27},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto out = std::make_shared<CollectingOutput>();
        RVH264Packetizer::push(out, *naluFrame(r.type, r.au), RVMetaData(40, 40));
        ASSERT_EQ(out->pushed.size(), 1u);
        EXPECT_EQ(out->pushed[0].body()[0], r.byte0);
        // The second byte is packet type 1, meaning a picture, in every row.
        EXPECT_EQ(out->pushed[0].body()[1], 1);
    }
}

TEST(FlvVideoTag, SequenceHeaderIsAnAvcDecoderConfigurationRecord) {
    // A 10-byte SPS NAL unit and a 4-byte PPS NAL unit behind 4 prefix bytes each (14 and 8 bytes).
    const Bytes spsNal = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8, 0x40};
    // Record layout: the version 01, then SPS bytes 1 to 3 copied (42 C0 1F), FF for 4-byte
    // lengths, and E1 for one SPS. After that comes each set with a 16-bit length, with a PPS
    // count of 01 between them.
    const Bytes ppsNal = {0x68, 0xCE, 0x3C, 0x80};
    auto sps = naluFrame(7, cat({{0xDE, 0xAD, 0xBE, 0xEF}, spsNal}));  // prefix bytes are skipped, whatever they hold
    auto pps = naluFrame(8, cat({{0, 0, 0, 4}, ppsNal}));
    auto out = std::make_shared<CollectingOutput>();
    RVH264Packetizer::pushSpsPps(out, *sps, *pps, RVMetaData(1000, 967));
    ASSERT_EQ(out->pushed.size(), 1u);
    // The record is 6 header bytes plus 2 + 10 for the SPS, plus 1 + 2 + 4 for the PPS, 25 bytes
    // in all.
    const Bytes record = cat({{0x01, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0x00, 0x0A}, spsNal, {0x01, 0x00, 0x04}, ppsNal});
    EXPECT_EQ(record.size(), 25u);
    // The sequence header is marked key with packet type 0 and carries the composition time 1000 -
    // 967 = 33, giving a tag size of 5 + 25 = 30.
    EXPECT_EQ(out->pushed[0].body(), cat({{0x17, 0x00, 0x00, 0x00, 0x21}, record}));
    EXPECT_EQ(out->pushed[0].tag->size, 30u);
    EXPECT_EQ(out->pushed[0].tag->timestamp, 1000u);
}

// Each row has a defect the packetizer must detect, and for each one it must push no tag at all.
// The last row's SPS length, 0x10000, does not fit the 16-bit length field.
TEST(FlvVideoTag, MalformedParameterSetsPushNothing) {
    const Bytes good = {0, 0, 0, 0, 0x67, 0x42, 0xC0, 0x1F};
    struct Row {
        Bytes sps, pps;
    } rows[] = {
        {Bytes{0, 0, 0, 0, 0x67, 0x42, 0xC0}, Bytes{0, 0, 0, 0, 0x68}},  // SPS without its level byte
        {good, Bytes{0, 0, 0, 0}},                                         // PPS without a NAL unit
        {Bytes{}, Bytes{}},
        {Bytes(4 + 0x10000, 0x11), Bytes{0, 0, 0, 0, 0x68}},               // too long for 16 bits
    };
    for (const auto& r : rows) {
        auto out = std::make_shared<CollectingOutput>();
        RVH264Packetizer::pushSpsPps(out, *naluFrame(7, r.sps), *naluFrame(8, r.pps), RVMetaData());
        EXPECT_TRUE(out->pushed.empty()) << r.sps.size() << "/" << r.pps.size();
    }
}

// The SEI unit is 06, then 05 for user data unregistered, then the size coding, the UUID, the text
// and a stop byte 80. The payload size L = 16 + m is written as one FF per whole 255, followed by
// the remainder; m = 494 gives L = 510 = 255 + 255 + 0, written FF FF 00.
TEST(FlvVideoTag, SeiUserDataLayoutAroundThe255Boundaries) {
    struct Row {
        size_t m;
        Bytes sizeCoding;
    } rows[] = {
        {1, {17}},
        {238, {0xFE}},            // L = 254
        {239, {0xFF, 0x00}},      // L = 255
        {493, {0xFF, 0xFE}},      // L = 509
        {494, {0xFF, 0xFF, 0x00}},  // L = 510
    };
    const auto au = accessUnit({kIdr});
    for (const auto& r : rows) {
        SCOPED_TRACE(r.m);
        const Bytes text(r.m, 'a');
        auto out = std::make_shared<CollectingOutput>();
        // The frame type 5, with an IDR inside, gives byte 0x17. pts 80 and dts 40 give a
        // composition time of 40, which is 0x28.
        RVH264Packetizer::pushDataSei(out, *naluFrame(5, au), *naluFrame(6, text), RVMetaData(80, 40));
        ASSERT_EQ(out->pushed.size(), 1u);
        const Bytes nalBody = cat({{0x06, 0x05}, r.sizeCoding, kUuid, text, {0x80}});
        const uint32_t n = static_cast<uint32_t>(nalBody.size());
        // The SEI unit goes first with its own 4-byte length, followed by the original access unit
        // unchanged.
        const Bytes expected =
            cat({{0x17, 0x01, 0x00, 0x00, 0x28}, {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)},
                 nalBody, au});
        EXPECT_EQ(out->pushed[0].body(), expected);
        EXPECT_EQ(out->pushed[0].tag->size, 5 + au.size() + 4 + nalBody.size());
    }
}

// The SEI unit is inserted just before the first slice, after any AUD or SEI the encoder put
// first. When there is no slice, or the lengths run past the buffer, it is appended at the end.
TEST(FlvVideoTag, SeiGoesInFrontOfTheFirstSlice) {
    const Bytes text = {'h', 'i'};
    // The unit is 22 bytes: type, payload type, size 18 (16 + 2), the UUID, two bytes of text and
    // the stop byte.
    const Bytes seiUnit = cat({{0, 0, 0, 22, 0x06, 0x05, 18}, kUuid, text, {0x80}});
    struct Row {
        const char* what;
        Bytes au;
        Bytes expected;  // after the 5 header bytes
    } rows[] = {
        {"after the encoder's own SEI and AUD", accessUnit({kAud, kSei, kIdr}),
         cat({accessUnit({kAud, kSei}), seiUnit, accessUnit({kIdr})})},
        {"before a second slice too", accessUnit({kSlice, kSlice}), cat({seiUnit, accessUnit({kSlice, kSlice})})},
        {"at the end when there is no slice", accessUnit({kSei}), cat({accessUnit({kSei}), seiUnit})},
        {"at the end when the lengths are broken", Bytes{0, 0, 0, 99, 0x65}, cat({Bytes{0, 0, 0, 99, 0x65}, seiUnit})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto out = std::make_shared<CollectingOutput>();
        RVH264Packetizer::pushDataSei(out, *naluFrame(1, r.au), *naluFrame(6, text), RVMetaData());
        const Bytes body = out->pushed.at(0).body();
        // The first five bytes are the FLV video header and are not compared here.
        EXPECT_EQ(Bytes(body.begin() + 5, body.end()), r.expected);
    }
}

// A zero-length text adds no SEI unit, so the body must equal that of a plain push with the same
// timestamps.
TEST(FlvVideoTag, EmptySeiGivesThePlainPicture) {
    const auto au = accessUnit({kSlice});
    auto a = std::make_shared<CollectingOutput>();
    auto b = std::make_shared<CollectingOutput>();
    RVH264Packetizer::pushDataSei(a, *naluFrame(1, au), *naluFrame(6, {}), RVMetaData(5, 5));
    RVH264Packetizer::push(b, *naluFrame(1, au), RVMetaData(5, 5));
    ASSERT_EQ(a->pushed.size(), 1u);
    EXPECT_EQ(a->pushed[0].body(), b->pushed[0].body());
}

TEST(FlvVideoTag, SeiTextWithZeroBytesStillParses) {
    // Text is UTF-8 without NUL in practice; should one slip in, the unit is escaped so no
    // start code or 00 00 0x run appears inside it.
    const Bytes text = {'a', 0, 0, 0, 'b', 0, 0, 3};
    auto out = std::make_shared<CollectingOutput>();
    RVH264Packetizer::pushDataSei(out, *naluFrame(1, accessUnit({kSlice})), *naluFrame(6, text), RVMetaData());
    const Bytes body = out->pushed.at(0).body();
    const size_t nalStart = 5;  // in front of the slice
    // The big-endian length of the inserted SEI unit counts its escaped bytes.
    const uint32_t len = (uint32_t(body[nalStart]) << 24) | (body[nalStart + 1] << 16) | (body[nalStart + 2] << 8) |
                         body[nalStart + 3];
    const size_t nalEnd = nalStart + 4 + len;
    // The slice must follow the SEI unit directly, so the escaped length must reach it exactly.
    ASSERT_EQ(nalEnd + accessUnit({kSlice}).size(), body.size());
    Bytes unescaped;
    int zeros = 0;
    // Walks the escaped bytes. Any byte below 3 after two zeros fails the test, while an 03 after
    // two zeros is dropped and clears the count, which rebuilds the raw unit.
    for (size_t i = nalStart + 4; i < nalEnd; ++i) {
        EXPECT_FALSE(zeros >= 2 && body[i] < 3) << "unescaped run at " << i;
        if (zeros >= 2 && body[i] == 3) {
            zeros = 0;
            continue;
        }
        unescaped.push_back(body[i]);
        zeros = body[i] == 0 ? zeros + 1 : 0;
    }
    // The size byte 16 + 8 = 24 covers the UUID and all 8 text bytes, the zeros included.
    EXPECT_EQ(unescaped, cat({{0x06, 0x05, uint8_t(16 + text.size())}, kUuid, text, {0x80}}));
}

// The message rides on each picture whose pts is at or after its timestamp while repeatNum is
// above zero, and each carried picture spends one repeat. A carried picture shows as a tag larger
// than a plain one.
TEST(SeiCarriage, RidesOnPicturesAtOrAfterItsTimestampForRepeatNumPictures) {
    const auto au = accessUnit({kSlice});
    auto frame = naluFrame(1, au);
    // A plain picture tag is the 5 header bytes plus the access unit.
    const size_t plainSize = 5 + au.size();

    struct Row {
        const char* what;
        std::optional<RVSEIMessage> pending;
        std::vector<uint64_t> pts;
        std::vector<bool> carries;
        int64_t repeatAfter;
    } rows[] = {
        {"no message", std::nullopt, {0, 40}, {false, false}, 0},
        {"repeat 0", RVSEIMessage("hi", 0), {0, 40}, {false, false}, 0},
        {"negative repeat", RVSEIMessage("hi", -3), {0}, {false}, -3},
        {"three repeats over five pictures", RVSEIMessage("hi", 3), {0, 40, 80, 120, 160},
         {true, true, true, false, false}, 0},
        {"waits for its timestamp", RVSEIMessage("hi", 2, 80), {0, 40, 80, 120, 160}, {false, false, true, true, false},
         0},
        {"timestamp after every picture", RVSEIMessage("hi", 2, 1000), {0, 40}, {false, false}, 2},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto out = std::make_shared<CollectingOutput>();
        // A null pointer stands for no pending message at all.
        for (uint64_t pts : r.pts)
            RVH264Packetizer::pushPicture(out, *frame, RVMetaData(pts, pts), r.pending ? &*r.pending : nullptr);
        ASSERT_EQ(out->pushed.size(), r.pts.size());
        for (size_t i = 0; i < r.pts.size(); ++i)
            EXPECT_EQ(out->pushed[i].tag->size > plainSize, r.carries[i]) << "picture " << i;
        if (r.pending) {
            // Repeats are spent only on carried pictures: the message timed at 1000 ms keeps both,
            // and the negative count stays at -3.
            EXPECT_EQ(r.pending->repeatNum(), r.repeatAfter);
        }
    }

    // An empty text is carried as nothing, yet still uses up a repeat.
    RVSEIMessage empty("", 2);
    auto out = std::make_shared<CollectingOutput>();
    RVH264Packetizer::pushPicture(out, *frame, RVMetaData(0, 0), &empty);
    EXPECT_EQ(out->pushed.at(0).tag->size, plainSize);
    // Of the two repeats, the empty text used one and left 1.
    EXPECT_EQ(empty.repeatNum(), 1);
}

// Byte 0 has 0xA (AAC) in its top four bits, then two rate bits, the sample-size bit 1 and the
// channel bit. For example, 0xAF is 1010 11 1 1 for 44100 Hz stereo. Rates other than 44100, 22050
// and 11025 give rate bits 0, and in these rows only two channels set the channel bit.
TEST(FlvAudioTag, SoundFormatByteForRateAndChannels) {
    struct Row {
        uint64_t rate;
        uint32_t channels;
        uint8_t byte0;
    } rows[] = {{44100, 1, 0xAE}, {44100, 2, 0xAF}, {22050, 1, 0xAA}, {22050, 2, 0xAB}, {11025, 1, 0xA6},
                {11025, 2, 0xA7}, {48000, 1, 0xA2}, {48000, 2, 0xA3}, {44100, 6, 0xAE}, {16000, 2, 0xA3}};
    const Bytes raw = {0x21, 0x10, 0x05};
    for (const auto& r : rows) {
        auto out = std::make_shared<CollectingOutput>();
        RVAACPacketizer::push(out, *RVAACFrame::frameWithBytes(1, raw), RVMetaData(23, 23), r.channels, r.rate);
        ASSERT_EQ(out->pushed.size(), 1u);
        EXPECT_EQ(out->pushed[0].body(), cat({{r.byte0, 0x01}, raw})) << r.rate << "/" << r.channels;
        // Type 8 marks an audio tag, and the timestamp is taken from the pts.
        EXPECT_EQ(out->pushed[0].tag->type, 8);
        EXPECT_EQ(out->pushed[0].tag->timestamp, 23u);
    }
}

// Only a type-0 payload of exactly two bytes becomes a sequence header, packet type 0. Shorter,
// longer or empty payloads go out as packet type 1.
TEST(FlvAudioTag, TwoBytePayloadIsTheSequenceHeader) {
    struct Row {
        Bytes payload;
        uint8_t packetType;
    } rows[] = {{{0x12, 0x10}, 0}, {{0x12}, 1}, {{0x12, 0x10, 0x56}, 1}, {{}, 1}};
    for (const auto& r : rows) {
        auto out = std::make_shared<CollectingOutput>();
        RVAACPacketizer::push(out, *RVAACFrame::frameWithBytes(0, r.payload), RVMetaData(), 1, 44100);
        EXPECT_EQ(out->pushed.at(0).body(), cat({{0xAE, r.packetType}, r.payload}));
        EXPECT_EQ(out->pushed.at(0).tag->size, r.payload.size() + 2);
    }
}

// What a sequence-header body announces, read back from its AudioSpecificConfig; anything
// that is not an AAC config, or names no rate, announces nothing.
TEST(FlvAudioTag, SequenceHeaderFormatReadsTheConfig) {
    // Config 12 08 splits into 5 bits for object type 2, 4 bits for rate index 4 (44100 Hz) and 4
    // bits for channel configuration 1. Likewise, 11 90 gives index 3 (48000 Hz) and 2 channels.
    struct Row {
        Bytes body;
        std::optional<RVAACPacketizer::StreamFormat> format;
    } rows[] = {
        {{0xAE, 0x00, 0x12, 0x08}, RVAACPacketizer::StreamFormat{44100, 1}},
        {{0xAF, 0x00, 0x11, 0x90}, RVAACPacketizer::StreamFormat{48000, 2}},
        {{0xAA, 0x00, 0x15, 0x88}, RVAACPacketizer::StreamFormat{8000, 1}},
        {{0xAE, 0x01, 0x12, 0x08}, std::nullopt},  // a frame, not a config
        {{0x2E, 0x00, 0x12, 0x08}, std::nullopt},  // not AAC
        {{0xAE, 0x00, 0x12}, std::nullopt},        // cut short
        {{0xAE, 0x00, 0x17, 0x88}, std::nullopt},  // index 15: no rate given
        {{0xAE, 0x00, 0x02, 0x08}, std::nullopt},  // object type 0
        {{0xAE, 0x00, 0x12, 0x00}, std::nullopt},  // channels given elsewhere (0)
        {{}, std::nullopt},
    };
    // The body size in the failure message tells the rows apart.
    for (const auto& r : rows) EXPECT_EQ(RVAACPacketizer::sequenceHeaderFormat(r.body), r.format) << r.body.size();
    // A config made by the packetizer reads back as what made it.
    auto out = std::make_shared<CollectingOutput>();
    // Two bytes with type 0 make the packetizer emit a sequence header, so its body parses as a
    // config.
    RVAACPacketizer::push(out, *RVAACFrame::frameWithBytes(0, Bytes{0x11, 0x90}), RVMetaData(), 2, 48000);
    EXPECT_EQ(RVAACPacketizer::sequenceHeaderFormat(out->pushed.at(0).body()),
              (RVAACPacketizer::StreamFormat{48000, 2}));
}

// The 7-byte ADTS header holds the frame length, header included: here 7 + 5 = 12 bytes. 12 >> 3 =
// 1 goes in byte 4, and (12 & 7) << 5 = 0x80 goes in byte 5, with the buffer-fullness bits 0x1F.
TEST(FlvAudioTag, AdtsHeaderIsStripped) {
    const Bytes raw = {0x21, 0x10, 0x05, 0x40, 0x11};
    const size_t len = 7 + raw.size();
    // ADTS, MPEG-4, no CRC, AAC LC, 44100 Hz (index 4), 1 channel, one raw block.
    const Bytes adts = cat({{0xFF, 0xF1, 0x50, 0x40, uint8_t(len >> 3), uint8_t(((len & 7) << 5) | 0x1F), 0xFC}, raw});
    auto out = std::make_shared<CollectingOutput>();
    RVAACPacketizer::push(out, *RVAACFrame::frameWithBytes(1, adts), RVMetaData(), 1, 44100);
    EXPECT_EQ(out->pushed.at(0).body(), cat({{0xAE, 0x01}, raw}));
    // A frame whose header length does not cover the buffer is not ADTS and stays whole.
    Bytes notAdts = adts;
    notAdts.push_back(0);
    // One extra byte makes the buffer 13 bytes against the header's 12, so rawPayload returns it
    // whole.
    EXPECT_EQ(RVAACPacketizer::rawPayload(notAdts).size(), notAdts.size());
}

// With a null output, every push call must return quietly, and afterwards the frame must still
// hold its whole access unit.
TEST(Packetizers, NoOutputMeansNothingHappensAndFramesStayWithTheCaller) {
    auto frame = naluFrame(5, accessUnit({kIdr}));
    RVH264Packetizer::push(nullptr, *frame, RVMetaData());
    RVH264Packetizer::pushSpsPps(nullptr, *frame, *frame, RVMetaData());
    RVH264Packetizer::pushDataSei(nullptr, *frame, *frame, RVMetaData());
    RVAACPacketizer::push(nullptr, *RVAACFrame::frameWithBytes(1, Bytes{1, 2, 3}), RVMetaData(), 1, 44100);
    EXPECT_EQ(frame->bytes().size(), accessUnit({kIdr}).size());

    // An output that does not take tags releases them (checked by the leak sanitizer).
    auto ignoring = std::make_shared<RVOutputProtocol>();
    // A plain RVOutputProtocol is used as it stands, so the tag goes to its own pushBuffer.
    RVH264Packetizer::push(ignoring, *frame, RVMetaData());
}

TEST(FrameRecords, OwnTheirBuffersAndTakeNewOnesWithoutLeaking) {
    // The asset-writer encoder's pattern: an empty frame handed the buffer of a whole access unit.
    auto frame = RVNALUFrame::frameWithType(5, nullptr, 0);
    const auto au = accessUnit({kIdr});
    auto* buffer = static_cast<uint8_t*>(std::malloc(au.size()));
    std::memcpy(buffer, au.data(), au.size());
    frame->setData(buffer);
    frame->setDataSize(au.size());
    // The frame keeps the very pointer it was given, so the buffer must not be freed by the test.
    EXPECT_EQ(frame->data(), buffer);  // adopted, not copied
    EXPECT_EQ(Bytes(frame->bytes().begin(), frame->bytes().end()), au);

    // Replacing a buffer frees the old one (the leak checker would report it otherwise).
    frame->setData(static_cast<uint8_t*>(std::malloc(3)));
    frame->setDataSize(3);
    frame->setData(frame->data());  // the same buffer again is kept
    EXPECT_EQ(frame->dataSize(), 3u);

    auto aac = RVAACFrame::frameWithBytes(0, Bytes{0x12, 0x10});
    EXPECT_EQ(aac->type(), 0);
    EXPECT_EQ(aac->dataSize(), 2u);
    // After the move the source holds a null data pointer, leaving the buffer with a single owner.
    RVAACFrame moved = std::move(*aac);
    EXPECT_EQ(aac->data(), nullptr);
    EXPECT_EQ(moved.dataSize(), 2u);
}
