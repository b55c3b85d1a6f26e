/*
 * Checks sample time arithmetic and the three kinds of sample buffer: an image wrapping a pixel
 * buffer, linear PCM audio, and encoded data with its format description. Times are a value over a
 * timescale, with flags for rounding and infinity, and each buffer takes a triple of times whose
 * second entry is the presentation time. Each factory returns an empty pointer when its input
 * cannot form a sample.
 */
#include <tidecast/platform/media/SampleBuffer.h>

#include <gtest/gtest.h>

#include <cstring>

using platform::AudioStreamBasicDescription;
using platform::FormatDescription;
using platform::SampleBuffer;
using platform::SampleTime;

TEST(SampleTime, ValuesAndConversions) {
    EXPECT_FALSE(SampleTime::invalid().isValid());
    // A timescale of zero makes the time invalid.
    EXPECT_FALSE(SampleTime::make(5, 0).isValid());
    const auto t = SampleTime::make(1500, 1000);
    EXPECT_TRUE(t.isValid());
    EXPECT_DOUBLE_EQ(t.seconds(), 1.5);

    struct Case {
        SampleTime in;
        int32_t scale;
        int64_t value;
        bool rounded;
    };
    // 1500/1000 at 90000 is exactly 135000; 1/3 at 1000 is 333.33, kept as 333 and flagged
    // rounded; -1/3 gives -333 with the same flag; 48000/48000 is exactly 1000.
    const Case cases[] = {
        {SampleTime::make(1500, 1000), 90000, 135000, false},
        {SampleTime::make(1, 3), 1000, 333, true},
        {SampleTime::make(-1, 3), 1000, -333, true},
        {SampleTime::make(48000, 48000), 1000, 1000, false},
    };
    for (const auto& c : cases) {
        const auto out = c.in.convertScale(c.scale);
        EXPECT_TRUE(out.isValid());
        EXPECT_EQ(out.timescale, c.scale);
        EXPECT_EQ(out.value, c.value);
        EXPECT_EQ((out.flags & SampleTime::kHasBeenRounded) != 0, c.rounded);
    }
    EXPECT_FALSE(SampleTime::invalid().convertScale(1000).isValid());
    // int64 max times 1000 overflows, so the result is flagged positive infinity and seconds
    // reports 0 for it rather than a huge number.
    const auto huge = SampleTime::make(std::numeric_limits<int64_t>::max(), 1).convertScale(1000);
    EXPECT_TRUE(huge.flags & SampleTime::kPositiveInfinity);
    EXPECT_DOUBLE_EQ(huge.seconds(), 0.0);
}

TEST(SampleBuffer, ImageSampleCarriesItsBufferAndTiming) {
    auto pb = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 16, 8);
    platform::SampleTimingInfo timing{SampleTime::make(1, 30), SampleTime::make(40, 1000), SampleTime::invalid()};
    auto s = SampleBuffer::createForImageBuffer(pb, timing);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind(), SampleBuffer::Kind::kImage);
    EXPECT_EQ(s->imageBuffer(), pb);
    EXPECT_EQ(s->presentationTimeStamp(), SampleTime::make(40, 1000));
    EXPECT_EQ(s->formatDescription()->mediaSubType(), platform::kPixelFormat32BGRA);
    EXPECT_EQ(s->formatDescription()->width(), 16);
    // An image sample does not report its data as ready.
    EXPECT_FALSE(s->isDataReady());
    EXPECT_FALSE(SampleBuffer::createForImageBuffer(nullptr, timing));
}

TEST(SampleBuffer, AudioBuffersFollowTheLayout) {
    // 48 kHz signed packed PCM with 4 bytes a packet, 1 frame a packet, 4 bytes a frame, 2
    // channels of 16 bits.
    AudioStreamBasicDescription interleaved{48000, platform::kAudioFormatLinearPCM,
                                            platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked,
                                            4, 1, 4, 2, 16, 0};
    // Ten frames of 4 bytes, 40 bytes in all.
    std::vector<uint8_t> pcm(4 * 10);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i);
    auto s = SampleBuffer::createForAudio(interleaved, pcm, 10, SampleTime::make(0, 48000));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind(), SampleBuffer::Kind::kAudio);
    EXPECT_EQ(s->formatDescription()->audioStreamBasicDescription(), interleaved);
    // The duration is the frame count over the sample rate, 10/48000.
    EXPECT_EQ(s->duration(), SampleTime::make(10, 48000));
    auto buffers = s->audioBuffers();
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].size(), 40u);

    auto planar = interleaved;
    planar.mFormatFlags |= platform::kAudioFormatFlagIsNonInterleaved;
    // Non-interleaved, each channel becomes its own buffer of 2-byte frames, so the same 40 bytes
    // split into two buffers of 20.
    planar.mBytesPerFrame = planar.mBytesPerPacket = 2;
    auto p = SampleBuffer::createForAudio(planar, pcm, 10, SampleTime::make(0, 48000));
    ASSERT_TRUE(p);
    buffers = p->audioBuffers();
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_EQ(buffers[1].data()[0], 20);  // the second channel starts after 10 frames of 2 bytes

    // Short data, a format that is not PCM, a negative count.
    EXPECT_FALSE(SampleBuffer::createForAudio(interleaved, std::vector<uint8_t>(39), 10, {}));
    auto aac = interleaved;
    aac.mFormatID = platform::kAudioFormatMPEG4AAC;
    EXPECT_FALSE(SampleBuffer::createForAudio(aac, pcm, 10, {}));
    EXPECT_FALSE(SampleBuffer::createForAudio(interleaved, pcm, -1, {}));
}

TEST(SampleBuffer, EncodedSampleWithParameterSetsAndKeyFlag) {
    const std::vector<uint8_t> sps = {0x67, 0x42, 0xc0, 0x1f}, pps = {0x68, 0xce, 0x3c, 0x80};
    auto format = FormatDescription::createForH264(640, 360, {sps, pps});
    EXPECT_EQ(format->mediaSubType(), FormatDescription::kCodecH264);
    ASSERT_EQ(format->parameterSetCount(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(format->parameterSetAtIndex(1).begin(), format->parameterSetAtIndex(1).end()), pps);
    // An index past the last parameter set gives an empty span.
    EXPECT_TRUE(format->parameterSetAtIndex(2).empty());
    EXPECT_EQ(format->nalUnitHeaderLength(), 4);

    // One length-prefixed unit: a 4-byte big-endian length of 2, then those 2 bytes.
    const std::vector<uint8_t> au = {0, 0, 0, 2, 0x65, 0x88};
    platform::SampleTimingInfo timing{SampleTime::invalid(), SampleTime::make(33, 1000), SampleTime::make(33, 1000)};
    auto key = SampleBuffer::createForEncodedData(format, au, timing, true);
    EXPECT_TRUE(key->isKeyFrame());
    EXPECT_FALSE(key->dependsOnOthers());
    EXPECT_TRUE(key->isDataReady());
    uint8_t out[6] = {};
    EXPECT_EQ(key->copyDataBytes(0, 6, out), 0);
    EXPECT_EQ(0, std::memcmp(out, au.data(), 6));
    // Offset 4 plus length 3 reaches byte 7 of a 6-byte sample.
    EXPECT_NE(key->copyDataBytes(4, 3, out), 0);  // runs past the end
    // An offset past the end fails even for zero bytes.
    EXPECT_NE(key->copyDataBytes(7, 0, out), 0);

    auto delta = SampleBuffer::createForEncodedData(format, au, timing, false);
    EXPECT_TRUE(delta->dependsOnOthers());
    // A failed encode: no data to read.
    auto failed = SampleBuffer::createForEncodedData(format, {}, timing, false);
    EXPECT_FALSE(failed->isDataReady());
    EXPECT_NE(failed->copyDataBytes(0, 1, out), 0);

    // An audio format description carrying a magic cookie, which it must return unchanged.
    auto asc = FormatDescription::createForAudio({44100, platform::kAudioFormatMPEG4AAC, 0, 0, 1024, 0, 2, 0, 0},
                                                 {0x12, 0x10});
    EXPECT_EQ(asc->mediaType(), platform::MediaType::kAudio);
    EXPECT_EQ(asc->magicCookie(), (std::vector<uint8_t>{0x12, 0x10}));
}
