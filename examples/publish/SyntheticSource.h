#pragma once
// What stands in for a camera and a microphone: a moving BGRA picture (scrolling colour bars,
// a bright box travelling across them and a frame counter drawn as a bar code) and a sine
// tone as 16-bit PCM. Both are deterministic functions of the frame or sample index, so a
// recording can be compared against what was sent.
#include <cstdint>
#include <vector>

#include <tidecast/platform/media/PixelBuffer.h>

namespace publishexample {

// Picture number `index` of a width x height stream.
platform::PixelBufferPtr syntheticPicture(int width, int height, uint64_t index);

// A 440 Hz tone at a quarter of full scale, interleaved over `channels`.
class ToneGenerator {
public:
    ToneGenerator(uint32_t sampleRate, uint32_t channels, double frequency = 440.0);
    // The next `frames` frames (frames x channels samples).
    std::vector<int16_t> next(uint32_t frames);
    uint32_t sampleRate() const { return sampleRate_; }
    uint32_t channels() const { return channels_; }

private:
    uint32_t sampleRate_;
    uint32_t channels_;
    double step_;
    uint64_t position_ = 0;
};

}  // namespace publishexample
