// The H.264 bitstream reader: emulation prevention, Exp-Golomb codes, bit skipping, NAL unit
// framing and the parsers built on it, over hand-made bytes and over x264's own output.
#include "encode/NALUnit.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/media/X264Encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes given as a string of bits ("00100") packed MSB first behind a NAL header, padded
// with zero bits.
Bytes bitsAfterHeader(const std::string& bits, uint8_t header = 0x65) {
    // The header byte is written whole and first, so a reader calls ResetBitstream and then
    // Skip(8) to reach the first bit of `bits`.
    Bytes b = {header};
    uint8_t cur = 0;
    int n = 0;
    for (char c : bits) {
        // Bits go into cur most significant first, so each new bit pushes the earlier ones one
        // place to the left.
        cur = uint8_t((cur << 1) | (c == '1'));
        // After eight bits the byte is complete; it is stored and the accumulator starts again
        // from zero.
        if (++n == 8) {
            b.push_back(cur);
            cur = 0;
            n = 0;
        }
    }
    // A partial last byte is shifted so its bits sit at the top and the rest are zero padding; for
    // "00100" cur is 4 with n = 5, and 4 << 3 gives 0x20 after the header.
    if (n) b.push_back(uint8_t(cur << (8 - n)));
    return b;
}

}  // namespace

// GetBYTE is read until NoMoreBits, so each row's output is its input with every 03 that follows
// two zero bytes removed. Removing an 03 clears the zero count. An 03 after a single zero, or
// after a run broken by another byte, stays.
TEST(NALUnit, GetBYTERemovesEmulationPrevention) {
    struct Case {
        Bytes in;
        Bytes out;
    };
    // In the third row the dropped 03 clears the count, so the next 00 00 needs its own 03 before
    // 02 is reached.
    const Case cases[] = {
        {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
        {{0x00, 0x03}, {0x00, 0x03}},
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x00, 0x02}},
        {{0x00, 0x01, 0x00, 0x03}, {0x00, 0x01, 0x00, 0x03}},  // the zero run restarts after 01
        {{0x00, 0x00, 0x03}, {0x00, 0x00}},                    // a trailing 03 after two zeros
        {{0x05, 0x03, 0x00}, {0x05, 0x03, 0x00}},
    };
    for (const auto& c : cases) {
        NALUnit u(c.in.data(), static_cast<uint32_t>(c.in.size()));
        // ResetBitstream comes before the first read in every test here, after the unit is built
        // on its bytes.
        u.ResetBitstream();
        Bytes got;
        while (!u.NoMoreBits()) got.push_back(u.GetBYTE());
        EXPECT_EQ(got, c.out);
        EXPECT_EQ(u.GetBYTE(), 0) << "an exhausted unit reads 0";
    }
}

// Each bit string is read as ue(v), then read again as se(v) from a fresh unit. The signed values
// follow the code number k as +(k+1)/2 for odd k and -k/2 for even k, so "011", which is k = 2,
// gives -1.
TEST(NALUnit, ExpGolombCodes) {
    struct Case {
        std::string bits;
        uint32_t ue;
        int32_t se;
    };
    // Worked case "00100": two leading zeros, then the 1, then two more bits 00. That gives ue =
    // 2^2 - 1 + 0 = 3, and since 3 is odd, se = +2.
    const Case cases[] = {
        {"1", 0, 0},         {"010", 1, 1},       {"011", 2, -1},     {"00100", 3, 2},
        {"00101", 4, -2},    {"00110", 5, 3},     {"00111", 6, -3},   {"0001000", 7, 4},
        {"000010001", 16, -8}, {"000000011111111", 254, -127},
        {std::string(31, '0') + "1" + std::string(31, '1'), 0xFFFFFFFEu, 0},  // the longest code read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        Bytes b = bitsAfterHeader(c.bits);
        NALUnit u(b.data(), static_cast<uint32_t>(b.size()));
        u.ResetBitstream();
        // Skip(8) passes the NAL header byte that bitsAfterHeader put in front of the bits.
        u.Skip(8);
        EXPECT_EQ(u.GetUE(), c.ue);
        // Only codes below 1000 are read a second time. A second unit is used so that the position
        // left by the first read does not carry over.
        if (c.ue < 1000) {
            NALUnit s(b.data(), static_cast<uint32_t>(b.size()));
            s.ResetBitstream();
            s.Skip(8);
            EXPECT_EQ(s.GetSE(), c.se);
        }
    }
    // first_mb_in_slice as the access-unit grouping reads it.
    for (const auto& [bits, expected] : {std::pair{"1", 0u}, {"00100", 3u}}) {
        Bytes b = bitsAfterHeader(bits);
        NALUnit u(b.data(), static_cast<uint32_t>(b.size()));
        u.ResetBitstream();
        u.Skip(8);
        EXPECT_EQ(u.GetUE(), expected);
    }
}

// Twelve zero bytes hold no terminating 1 bit, so GetUE has no code to finish and returns
// kInvalidCode. The reads that follow run past the end of the bytes, and each must return 0.
TEST(NALUnit, ReadsPastTheEndAreBounded) {
    const Bytes zeros(12, 0);  // no 1 bit anywhere
    NALUnit u(zeros.data(), static_cast<uint32_t>(zeros.size()));
    u.ResetBitstream();
    EXPECT_EQ(u.GetUE(), NALUnit::kInvalidCode);
    EXPECT_EQ(u.GetWord(32), 0u);
    EXPECT_EQ(u.GetSE(), 0);
    // A unit built with no bytes still takes ResetBitstream, returns kInvalidCode from GetUE and
    // reports type 0.
    NALUnit empty;
    empty.ResetBitstream();
    EXPECT_EQ(empty.GetUE(), NALUnit::kInvalidCode);
    EXPECT_EQ(empty.Type(), 0);
}

// For each skip from 0 to 24, the bit read next must be bit 1 + skip of the four bytes taken as
// one big-endian word. For example, skip 7 reads bit 8, the top bit of 0xCD, which is 1.
TEST(NALUnit, SkipCountsBitsAcrossBytes) {
    const Bytes b = {0xAB, 0xCD, 0xEF, 0x12};
    for (int skip = 0; skip <= 24; ++skip) {
        NALUnit u(b.data(), static_cast<uint32_t>(b.size()));
        u.ResetBitstream();
        u.GetBit();  // start inside a byte
        u.Skip(skip);
        const uint32_t all = 0xABCDEF12u;
        const int at = 1 + skip;
        // Shifting right by 31 - at brings bit `at`, counted from the most significant end, down
        // to bit 0.
        const uint32_t expected = (all >> (31 - at)) & 1u;
        EXPECT_EQ(u.GetBit(), expected) << "after skipping " << skip;
    }
}

// The third argument of Parse is the size of the length prefix, with 0 meaning Annex B start
// codes. The fourth tells whether the end of the buffer may close the last unit.
TEST(NALUnit, FramesUnitsByLengthAndByStartCode) {
    const Bytes lengthFramed = {0x00, 0x00, 0x00, 0x03, 0x65, 0x88, 0x80, 0x00, 0x00, 0x00, 0x09, 0x41};
    NALUnit u;
    // A prefix of 00 00 00 03 frames three bytes. Length counts only those, and TotalSize adds the
    // prefix, 4 + 3 = 7, which is the offset of the next unit.
    ASSERT_TRUE(u.Parse(lengthFramed.data(), lengthFramed.size(), 4, false));
    EXPECT_EQ(u.Type(), 5);
    EXPECT_EQ(u.Length(), 3u);
    EXPECT_EQ(u.TotalSize(), 7u);
    // Allowing the buffer end to close the unit does not help when the prefix claims more bytes
    // than remain.
    EXPECT_FALSE(u.Parse(lengthFramed.data() + 7, lengthFramed.size() - 7, 4, true)) << "9 bytes announced, 1 there";
    const Bytes twoByte = {0x00, 0x02, 0x67, 0x42};
    // With a 2-byte prefix 00 02, the unit is 67 42, and its type is the low five bits of 0x67,
    // which is 7.
    ASSERT_TRUE(u.Parse(twoByte.data(), twoByte.size(), 2, false));
    EXPECT_EQ(u.Type(), 7);

    const Bytes annexB = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x00, 0x00, 0x00, 0x01, 0x65};
    // With start codes, Start points at the start code itself. TotalSize reaches the next start
    // code, so adding it to the offset steps to the following unit.
    ASSERT_TRUE(u.Parse(annexB.data(), annexB.size(), 0, false));
    EXPECT_EQ(u.Type(), 7);
    EXPECT_EQ(u.Length(), 2u);
    EXPECT_EQ(u.Start(), annexB.data());
    const size_t next = u.TotalSize();
    ASSERT_TRUE(u.Parse(annexB.data() + next, annexB.size() - next, 0, false));
    EXPECT_EQ(u.Type(), 8);
    EXPECT_EQ(u.Length(), 2u) << "the zero byte of the next 4-byte start code is not part of the unit";
    const size_t last = next + u.TotalSize();
    EXPECT_FALSE(u.Parse(annexB.data() + last, annexB.size() - last, 0, false)) << "no end seen yet";
    // With the end of the buffer allowed to close it, the last unit after the start code parses as
    // type 5.
    EXPECT_TRUE(u.Parse(annexB.data() + last, annexB.size() - last, 0, true));
    EXPECT_EQ(u.Type(), 5);
}

// Each case opens x264 at the given size and profile with level 31. It parses the SPS, the avcC
// record built from the SPS and PPS, and the slice header of the first picture the encoder
// returns.
TEST(NALUnit, ParsesX264ParameterSetsAndSlices) {
    struct Case {
        int width, height;
        const char* profile;
        int profileIdc;
    };
    const Case cases[] = {{368, 640, "baseline", 66}, {640, 368, "main", 77}, {1280, 720, "high", 100}, {176, 144, "high", 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.profile);
        platform::X264Settings s;
        s.width = c.width;
        s.height = c.height;
        s.profile = c.profile;
        // CABAC is turned off only for the baseline case, profile_idc 66, and on for main and
        // high.
        s.cabac = c.profileIdc != 66;
        s.level = 31;
        auto e = platform::X264Encoder::open(s);
        ASSERT_TRUE(e);
        Bytes sps = e->sps();
        NALUnit unit(sps.data(), static_cast<uint32_t>(sps.size()));
        SeqParamSet params;
        ASSERT_TRUE(params.Parse(unit));
        EXPECT_EQ(params.Profile(), c.profileIdc);
        EXPECT_EQ(params.Level(), 31);
        EXPECT_EQ(params.CroppedWidth(), c.width);
        EXPECT_EQ(params.CroppedHeight(), c.height);
        // EncodedWidth is the width rounded up to whole 16-pixel macroblocks, (w + 15) / 16 * 16.
        EXPECT_EQ(params.EncodedWidth(), (c.width + 15) / 16 * 16);
        EXPECT_TRUE(params.FrameOnly());

        // The avcC record the movie writer stores round-trips.
        const Bytes record = platform::makeAvcDecoderConfigurationRecord(e->sps(), e->pps());
        avcCHeader header;
        ASSERT_TRUE(header.Parse(record));
        EXPECT_EQ(header.LengthSize(), 4);
        EXPECT_EQ(header.Profile(), c.profileIdc);
        // The SPS and PPS held in the record must match the encoder's own bytes exactly.
        EXPECT_EQ(Bytes(header.sps().Data(), header.sps().Data() + header.sps().Length()), e->sps());
        EXPECT_EQ(Bytes(header.pps().Data(), header.pps().Data() + header.pps().Length()), e->pps());

        // A grey picture: the first slice is an IDR slice starting at macroblock 0, frame 0.
        Bytes planes(size_t(c.width) * c.height * 3 / 2, 128);
        // The grey picture sits in one buffer: a full luma plane, then two quarter-size chroma
        // planes, w * h * 3 / 2 bytes in all, every byte 128.
        platform::I420Picture pic;
        pic.width = c.width;
        pic.height = c.height;
        pic.planes[0] = planes.data();
        // For 176x144 the luma plane is 25344 bytes, each chroma plane 6336 bytes, and the whole
        // buffer 38016 bytes.
        pic.planes[1] = planes.data() + size_t(c.width) * c.height;
        pic.planes[2] = pic.planes[1] + size_t(c.width) * c.height / 4;
        pic.strides[0] = c.width;
        pic.strides[1] = pic.strides[2] = c.width / 2;
        platform::X264Encoder::Output out;
        ASSERT_TRUE(e->encode(pic, 0, out));
        EXPECT_TRUE(out.keyFrame);
        NALUnit slice;
        // The encoder's access unit uses 4-byte length prefixes, and this case expects its first
        // unit to be the IDR slice itself.
        ASSERT_TRUE(slice.Parse(out.accessUnit.data(), out.accessUnit.size(), 4, false));
        SliceHeader header0;
        // SliceHeader takes the parsed SPS because the bit widths of some slice fields, such as
        // frame_num, depend on the SPS.
        ASSERT_TRUE(header0.Parse(slice, params));
        EXPECT_EQ(slice.Type(), 5);
        EXPECT_EQ(header0.FirstMB(), 0u);
        EXPECT_EQ(header0.FrameNumber(), 0u);
    }
}

// The SEI payload size 300 is written as FF, worth 255, plus 2D, which is 45. The NAL header, the
// payload type and these two size bytes put the payload at offset 4.
TEST(NALUnit, SEIMessageAndGarbage) {
    // user data unregistered, 300-byte payload: size coded as FF 2D.
    Bytes sei = {0x06, 0x05, 0xFF, 0x2D};
    sei.resize(sei.size() + 300, 0x41);
    sei.push_back(0x80);
    NALUnit unit(sei.data(), static_cast<uint32_t>(sei.size()));
    SEIMessage message;
    ASSERT_TRUE(message.Parse(unit));
    EXPECT_EQ(message.Type(), 5u);
    EXPECT_EQ(message.PayloadSize(), 300u);
    EXPECT_EQ(message.PayloadOffset(), 4u);
    // The size byte 0x10 announces 16 payload bytes, but only one follows, so Parse must fail.
    const Bytes truncated = {0x06, 0x05, 0x10, 0x41};
    NALUnit shortUnit(truncated.data(), static_cast<uint32_t>(truncated.size()));
    EXPECT_FALSE(message.Parse(shortUnit));

    // Random bytes never crash or loop the parsers.
    std::mt19937 random(7);
    // The fixed seed 7 makes the 2000 random inputs the same on every run.
    for (int i = 0; i < 2000; ++i) {
        Bytes junk(1 + random() % 64);
        for (auto& b : junk) b = uint8_t(random());
        // The low five bits of the first byte are set to 7 (SPS), 5 (IDR slice) or 6 (SEI) in
        // turn, so each parser sees headers of its own type; the top three bits stay random.
        junk[0] = uint8_t((junk[0] & 0xE0) | (i % 3 == 0 ? 7 : i % 3 == 1 ? 5 : 6));
        NALUnit u(junk.data(), static_cast<uint32_t>(junk.size()));
        SeqParamSet sps;
        if (sps.Parse(u)) {
            EXPECT_LE(sps.EncodedWidth(), SeqParamSet::kMaxDimension);
            EXPECT_LE(sps.EncodedHeight(), SeqParamSet::kMaxDimension);
        }
        SliceHeader slice;
        // The slice parser gets the SPS object even when its own Parse failed. Only the absence of
        // a crash or hang is checked here.
        slice.Parse(u, sps);
        SEIMessage m;
        if (m.Parse(u)) {
            // A message parsed from random bytes must still lie entirely within those bytes.
            EXPECT_LE(m.PayloadOffset() + m.PayloadSize(), junk.size());
        }
        avcCHeader record;
        record.Parse(junk);
    }
}
