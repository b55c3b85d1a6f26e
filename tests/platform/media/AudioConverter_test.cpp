// The platform audio converter on libswresample (soxr) and libavcodec's AAC encoder: tone
// and length kept through resampling, sample formats, the pull model (nothing lost when the
// output is smaller than the input), and AAC packets, config and bitrate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "AudioSignals.h"
#include "platform/media/AudioConverter.h"

using platform::AudioBufferList;
using platform::AudioConverter;
using platform::AudioStreamBasicDescription;
using platform::OSStatus;

namespace {

// Any status other than `kAudioNoErr` from the pull is treated by these tests as "input paused".
// `fillComplexBuffer` may return it as is, as the live-resampling test accepts.
constexpr OSStatus kNothingNow = 0x6E6F7065;  // 'nope': the test source has nothing more yet

// Hands out interleaved bytes in pieces of at most `piece` frames; ends the input when
// `endAtFinish`, else says "nothing now".
struct Source {
    // Points into the caller's vector, which must outlive the `Source`.
    const uint8_t* data = nullptr;
    // Frames currently available. The live test raises this between fills to simulate audio
    // arriving.
    size_t frames = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channels = 0;
    // The most frames handed out per pull, whatever the converter asks for.
    uint32_t piece = 0;
    bool endAtFinish = false;
    // Frames already handed out. It never exceeds `frames`.
    size_t taken = 0;

    // Gives the smallest of the request, `piece` and the remaining frames. For example, a request
    // of 480 with piece 160 and 100 left gives 100. The frames go out as one interleaved buffer
    // pointing into `data`. When nothing is left it reports zero packets, with `kAudioNoErr`
    // meaning end of input and `kNothingNow` meaning "more later".
    static OSStatus pull(AudioConverter&, uint32_t& packets, AudioBufferList& list, void* user) {
        auto* s = static_cast<Source*>(user);
        if (s->taken == s->frames) {
            packets = 0;
            return s->endAtFinish ? platform::kAudioNoErr : kNothingNow;
        }
        const size_t n = std::min<size_t>({packets, s->piece, s->frames - s->taken});
        // The buffer is replaced with one entry, so `list` never keeps a buffer from an earlier
        // pull. The `const_cast` only fits the field type; the big-endian case checks the bytes
        // are not changed.
        list.mBuffers.assign(1, {s->channels, uint32_t(n * s->bytesPerFrame),
                                 const_cast<uint8_t*>(s->data + s->taken * s->bytesPerFrame)});
        s->taken += n;
        packets = uint32_t(n);
        return platform::kAudioNoErr;
    }
};

// A frame is `sizeof(T) * channels` bytes. The frame count is truncated, so a trailing partial
// frame is never handed out.
template <typename T>
Source sourceOf(const std::vector<T>& samples, uint32_t channels, uint32_t piece, bool endAtFinish = false) {
    Source s;
    s.data = reinterpret_cast<const uint8_t*>(samples.data());
    s.bytesPerFrame = sizeof(T) * channels;
    s.frames = samples.size() / channels;
    s.channels = channels;
    s.piece = piece;
    s.endAtFinish = endAtFinish;
    return s;
}

// A refused pair is reported by the `EXPECT`, but the null converter is still returned.
std::unique_ptr<AudioConverter> make(const AudioStreamBasicDescription& from, const AudioStreamBasicDescription& to) {
    std::unique_ptr<AudioConverter> c;
    EXPECT_EQ(AudioConverter::create(from, to, c), platform::kAudioNoErr);
    return c;
}

// Pulls PCM until a fill produces nothing; returns the interleaved int16 samples.
std::vector<int16_t> drainPcm(AudioConverter& c, Source& src, uint32_t channels, uint32_t capacity) {
    std::vector<int16_t> out;
    std::vector<int16_t> buf(size_t(capacity) * channels);
    for (;;) {
        uint32_t packets = capacity;
        AudioBufferList list(channels, uint32_t(buf.size() * 2), buf.data());
        c.fillComplexBuffer(Source::pull, &src, packets, list);
        if (packets == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + packets * channels);
    }
    return out;
}

}  // namespace

TEST(AudioConverter, Resampling16kTo48kKeepsToneAndLength) {
    // One second of a 1000 Hz mono tone at 16 kHz and amplitude 0.5.
    const auto pcm = testsupport::makeTones(16000, 1, 16000, {{1000}}, 0.5);  // 1 s
    auto c = make(platform::linearPCMDescription(16000, 1, 16), platform::linearPCMDescription(48000, 1, 16));
    // Live: the source has 160-frame pieces and says "nothing now" when it runs dry.
    Source live = sourceOf(pcm, 1, 160);
    std::vector<int16_t> out;
    std::vector<int16_t> buf(480);
    // 100 steps of 160 new frames each make all 16000 frames available by the end. Each fill is
    // capped at 480 output frames, exactly 160 times the 3:1 rate ratio.
    for (size_t step = 0; step < 100; ++step) {
        live.frames = std::min<size_t>(16000, (step + 1) * 160);  // 10 ms more audio each step
        uint32_t packets = 480;
        AudioBufferList list(1, 960, buf.data());
        const OSStatus s = c->fillComplexBuffer(Source::pull, &live, packets, list);
        ASSERT_TRUE(s == platform::kAudioNoErr || s == kNothingNow) << s;
        // The converter must set the byte size to match the frames it wrote: mono int16 means 2
        // bytes each.
        EXPECT_EQ(list.mBuffers[0].mDataByteSize, packets * 2);
        out.insert(out.end(), buf.begin(), buf.begin() + packets);
    }
    // Behind the ideal 48000 by no more than the filter delay, never ahead.
    EXPECT_LE(out.size(), 48000u);
    // 2400 frames is 50 ms at 48 kHz, the most the output may lag while the source is only paused.
    EXPECT_GE(out.size(), 48000u - 2400u);
    // The end of the input brings the rest.
    live.endAtFinish = true;
    // Marking the end lets the converter flush what its filter still holds. The total must then
    // land within 48 frames (1 ms) of 48000.
    const auto tail = drainPcm(*c, live, 1, 4096);
    out.insert(out.end(), tail.begin(), tail.end());
    EXPECT_NEAR(double(out.size()), 48000, 48);
    const auto x = testsupport::channelOf(std::span<const int16_t>(out), 1, 0);
    // Samples 12000 to 36000 are 0.25 s to 0.75 s, which keeps away from the filter's start-up and
    // end.
    const std::vector<double> middle(x.begin() + 12000, x.begin() + 36000);  // 0.5 s
    EXPECT_GT(testsupport::toneShare(middle, 1000, 48000), 0.999);
    // Almost no energy may sit at 3000 Hz, three times the tone.
    EXPECT_LT(testsupport::toneShare(middle, 3000, 48000), 1e-4);
}

TEST(AudioConverter, SampleFormatsAndChannels) {
    // Same rate: values are exact, so each case is checked sample by sample.
    std::vector<int16_t> stereo = {16384, -16384, 1000, 3000, 32767, -32768};
    {
        auto to = platform::linearPCMDescription(48000, 2, 32, true, true);  // float, one buffer per channel
        auto c = make(platform::linearPCMDescription(48000, 2, 16), to);
        Source src = sourceOf(stereo, 2, 64);
        // Two separate channel buffers of 12 bytes, which is 3 floats each, match the
        // non-interleaved float output.
        std::vector<float> left(3), right(3);
        AudioBufferList list(2);
        list.mBuffers[0] = {1, 12, left.data()};
        list.mBuffers[1] = {1, 12, right.data()};
        uint32_t packets = 3;
        c->fillComplexBuffer(Source::pull, &src, packets, list);
        ASSERT_EQ(packets, 3u);
        // int16 maps to float by dividing by 32768: 16384 gives 0.5, -32768 gives -1.0, and 32767
        // stays just below 1.
        EXPECT_EQ(left, (std::vector<float>{0.5f, 1000 / 32768.0f, 32767 / 32768.0f}));
        EXPECT_EQ(right, (std::vector<float>{-0.5f, 3000 / 32768.0f, -1.0f}));
    }
    {
        // Stereo to mono averages; mono to stereo copies.
        auto down = make(platform::linearPCMDescription(48000, 2, 16), platform::linearPCMDescription(48000, 1, 16));
        std::vector<int16_t> pairs = {16384, -16384, 1000, 3000, 20000, 10000};
        Source src = sourceOf(pairs, 2, 64, true);
        // Each stereo pair averages: (16384 - 16384) / 2 = 0, (1000 + 3000) / 2 = 2000, (20000 +
        // 10000) / 2 = 15000.
        EXPECT_EQ(drainPcm(*down, src, 1, 16), (std::vector<int16_t>{0, 2000, 15000}));
        std::vector<int16_t> mono = {7, -300};
        auto up = make(platform::linearPCMDescription(48000, 1, 16), platform::linearPCMDescription(48000, 2, 16));
        Source src2 = sourceOf(mono, 1, 64, true);
        EXPECT_EQ(drainPcm(*up, src2, 2, 16), (std::vector<int16_t>{7, 7, -300, -300}));
    }
    {
        // Big-endian input is read as such; the caller's bytes are not changed.
        auto from = platform::linearPCMDescription(48000, 1, 16);
        from.mFormatFlags |= platform::kAudioFormatFlagIsBigEndian;
        std::vector<int16_t> be = {0x0102, int16_t(0xFF7F)};  // bytes 02 01, 7F FF in memory
        const auto before = be;
        auto c = make(from, platform::linearPCMDescription(48000, 1, 16));
        Source src = sourceOf(be, 1, 64, true);
        EXPECT_EQ(drainPcm(*c, src, 1, 16), (std::vector<int16_t>{0x0201, 0x7FFF}));
        EXPECT_EQ(be, before);
    }
}

TEST(AudioConverter, SmallOutputKeepsTheRestOfTheInput) {
    // The source hands 1000 frames at once; 300-frame fills take them out in order, none lost.
    std::vector<int16_t> ramp(1000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = int16_t(i);
    auto c = make(platform::linearPCMDescription(44100, 1, 16), platform::linearPCMDescription(44100, 1, 16));
    Source src = sourceOf(ramp, 1, 1000);
    // Same rate in and out, so the samples match exactly. The 1000 frames arrive in one pull and
    // come back as 300, 300, 300 and 100. The next fill yields 0 because the source says "nothing
    // now".
    EXPECT_EQ(drainPcm(*c, src, 1, 300), ramp);
}

TEST(AudioConverter, UnsupportedPairs) {
    auto pcm = platform::linearPCMDescription(48000, 2, 16);
    auto pcm24 = pcm;
    pcm24.mBitsPerChannel = 24;
    pcm24.mBytesPerFrame = pcm24.mBytesPerPacket = 6;
    auto noRate = pcm;
    noRate.mSampleRate = 0;
    auto nanRate = pcm;
    nanRate.mSampleRate = std::nan("");
    auto nine = platform::linearPCMDescription(48000, 9, 16);
    auto badFrameSize = pcm;
    badFrameSize.mBytesPerFrame = 3;
    auto he = platform::aacDescription(48000, 2);
    he.mFormatFlags = 5;
    auto oddAacRate = platform::aacDescription(47000, 2);
    // Every pair must be refused with `FormatNotSupported`. The pairs are: 24-bit input, zero or
    // NaN rate, nine channels, a 3-byte frame size that disagrees with the layout, AAC with format
    // flags 5, AAC at 47000 Hz, AAC input, and an all-default description.
    const std::pair<AudioStreamBasicDescription, AudioStreamBasicDescription> cases[] = {
        {pcm24, pcm},   {noRate, pcm}, {pcm, nanRate}, {nine, pcm}, {badFrameSize, pcm},
        {pcm, he},      {pcm, oddAacRate}, {platform::aacDescription(48000, 2), pcm},
        {AudioStreamBasicDescription{}, pcm},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::unique_ptr<AudioConverter> c;
        EXPECT_EQ(AudioConverter::create(cases[i].first, cases[i].second, c),
                  platform::kAudioConverterErr_FormatNotSupported)
            << "case " << i;
        // A refusal must leave the output pointer null.
        EXPECT_EQ(c, nullptr);
    }
    // A codec list naming no encoder of this layer is refused too.
    std::unique_ptr<AudioConverter> c;
    const platform::AudioClassDescription other{platform::kAudioEncoderComponentType, platform::kAudioFormatMPEG4AAC,
                                                0x6170706C};
    // `createSpecific` applies the same refusal when the listed manufacturer code is not one it
    // accepts.
    EXPECT_EQ(AudioConverter::createSpecific(pcm, platform::aacDescription(48000, 2), {&other, 1}, c),
              platform::kAudioConverterErr_FormatNotSupported);
}

TEST(AudioConverter, EncoderList) {
    std::vector<platform::AudioClassDescription> list;
    EXPECT_EQ(platform::audioFormatEncoders(platform::kAudioFormatMPEG4AAC, list), platform::kAudioNoErr);
    // Exactly one AAC encoder is listed, and it is the libav one.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (platform::AudioClassDescription{platform::kAudioEncoderComponentType,
                                                        platform::kAudioFormatMPEG4AAC,
                                                        platform::kAudioCodecManufacturerLibav}));
    // Asking with a component type or with linear PCM as the format succeeds but lists nothing.
    EXPECT_EQ(platform::audioFormatEncoders(platform::kAudioEncoderComponentType, list), platform::kAudioNoErr);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(platform::audioFormatEncoders(platform::kAudioFormatLinearPCM, list), platform::kAudioNoErr);
    EXPECT_TRUE(list.empty());
}

TEST(AudioConverter, AacPacketsConfigAndBitrate) {
    struct Case {
        int rate;
        uint32_t channels;
        std::vector<uint8_t> asc;
    };
    // `asc` is the expected first two bytes of the magic cookie for each rate and channel count.
    const Case cases[] = {{44100, 1, {0x12, 0x08}}, {44100, 2, {0x12, 0x10}}, {48000, 1, {0x11, 0x88}},
                          {48000, 2, {0x11, 0x90}}, {22050, 2, {0x13, 0x90}}, {11025, 1, {0x15, 0x08}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.rate << " Hz, " << k.channels << " ch");
        std::unique_ptr<AudioConverter> c;
        const std::vector<platform::AudioClassDescription> codecs = {
            {platform::kAudioEncoderComponentType, platform::kAudioFormatMPEG4AAC,
             platform::kAudioCodecManufacturerLibav}};
        ASSERT_EQ(AudioConverter::createSpecific(platform::linearPCMDescription(k.rate, k.channels, 16),
                                                 platform::aacDescription(k.rate, k.channels), codecs, c),
                  platform::kAudioNoErr);
        // 64 kbit/s per channel, read back unchanged.
        ASSERT_EQ(c->setEncodeBitRate(64000 * k.channels), platform::kAudioNoErr);
        EXPECT_EQ(c->encodeBitRate(), 64000 * k.channels);
        uint32_t maxSize = 0;
        c->maximumOutputPacketSize(maxSize);
        // The largest packet scales with channels: 768 bytes for mono, 1536 for stereo.
        EXPECT_EQ(maxSize, 768 * k.channels);
        const auto cookie = c->magicCookie();
        ASSERT_GE(cookie.size(), 2u);
        EXPECT_EQ(std::vector<uint8_t>(cookie.begin(), cookie.begin() + 2), k.asc);

        // 2 s; the first frame comes out with the second (encoder delay), one per 1024 frames.
        const size_t frames = size_t(k.rate) * 2;
        const auto pcm = testsupport::makeTones(k.rate, int(k.channels), frames, {{440}, {1250}}, 0.3);
        // Pieces of 441 frames do not divide 1024, so encoder frames span several pulls.
        Source src = sourceOf(pcm, k.channels, 441);
        std::vector<uint8_t> buf(maxSize);
        size_t packets = 0, bytes = 0;
        for (;;) {
            // One packet per fill, with its packet description filled in `d`.
            uint32_t n = 1;
            platform::AudioStreamPacketDescription d;
            AudioBufferList list(k.channels, maxSize, buf.data());
            const OSStatus s = c->fillComplexBuffer(Source::pull, &src, n, list, &d);
            ASSERT_TRUE(s == platform::kAudioNoErr || s == kNothingNow);
            if (n == 0) break;
            ASSERT_EQ(d.mStartOffset, 0);
            ASSERT_EQ(d.mDataByteSize, list.mBuffers[0].mDataByteSize);
            ASSERT_FALSE(buf[0] == 0xFF && (buf[1] & 0xF0) == 0xF0) << "ADTS header in a raw frame";
            ++packets;
            bytes += d.mDataByteSize;
        }
        // With the source only paused, one frame is still held back. For example, 44100 Hz gives
        // 88200 / 1024 = 86 full frames, so 85 packets.
        EXPECT_EQ(packets, frames / 1024 - 1);
        if (k.rate >= 44100) {
            // Bits over the duration of the packets returned. For example, 85 packets at 44100 Hz
            // cover about 1.974 s. Lower rates are not held to the target.
            const double kbps = bytes * 8.0 / (packets * 1024.0 / k.rate) / 1000;
            EXPECT_NEAR(kbps, 64.0 * k.channels, 64.0 * k.channels * 0.25);
        }
        // The end of the input flushes the last frames.
        src.endAtFinish = true;
        size_t tail = 0;
        for (;;) {
            uint32_t n = 1;
            AudioBufferList list(k.channels, maxSize, buf.data());
            c->fillComplexBuffer(Source::pull, &src, n, list);
            if (n == 0) break;
            ++tail;
        }
        // Ending the input must flush at least two more packets: the held-back frame and the
        // partial one.
        EXPECT_GE(tail, 2u);
    }
}

TEST(AudioConverter, AacFromAnotherRateAndChannelCount) {
    // 44.1 kHz mono into 48 kHz stereo AAC: resampled on the way in, frames at the output rate.
    auto c = make(platform::linearPCMDescription(44100, 1, 16), platform::aacDescription(48000, 2));
    const auto pcm = testsupport::makeTones(44100, 1, 44100, {{440}}, 0.3);
    Source src = sourceOf(pcm, 1, 512);
    // 1536 bytes is the largest stereo AAC packet, per the limit checked above.
    std::vector<uint8_t> buf(1536);
    size_t packets = 0;
    for (;;) {
        uint32_t n = 1;
        AudioBufferList list(2, uint32_t(buf.size()), buf.data());
        c->fillComplexBuffer(Source::pull, &src, n, list);
        if (n == 0) break;
        ++packets;
    }
    // 48000 frames less the resampler's and the encoder's delays.
    EXPECT_GE(packets, 48000u / 1024 - 4);
    EXPECT_LE(packets, 48000u / 1024);
    // A bitrate of zero is a parameter error on an AAC converter.
    EXPECT_EQ(c->setEncodeBitRate(0), platform::kAudio_ParamError);
    auto pcmConverter = make(platform::linearPCMDescription(44100, 1, 16), platform::linearPCMDescription(48000, 1, 16));
    // A PCM-only converter has no bitrate property and no magic cookie.
    EXPECT_EQ(pcmConverter->setEncodeBitRate(64000), platform::kAudioConverterErr_PropertyNotSupported);
    EXPECT_TRUE(pcmConverter->magicCookie().empty());
}
