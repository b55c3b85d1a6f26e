/*
 * Builds and measures test audio: synthetic 16-bit tones, single channels taken from interleaved
 * buffers, RMS and single-frequency measures, WAV files and hand-built RIFF pieces. It also
 * decodes audio files to floats through the ffmpeg program. The chunk builders write sizes as
 * given, so a chunk's announced size can differ from its body.
 */
#include "AudioSignals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "TestSupport.h"

namespace testsupport {

// Each channel sums the sines listed for it, and channels past the end of freqs reuse the last
// list. The sum is clamped to ±1 and scaled by 32767, so amplitude 0.5 peaks near 16384.
// startFrame continues the phase, so consecutive calls join without a jump.
std::vector<int16_t> makeTones(int sampleRate, int channels, size_t frames,
                               const std::vector<std::vector<double>>& freqs, double amplitude, size_t startFrame) {
    std::vector<int16_t> pcm(frames * size_t(channels));
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(startFrame + i) / sampleRate;
        for (int c = 0; c < channels; ++c) {
            const auto& tones = freqs[std::min<size_t>(size_t(c), freqs.size() - 1)];
            double v = 0;
            for (double f : tones) v += amplitude * std::sin(2 * std::numbers::pi * f * t);
            pcm[i * size_t(channels) + size_t(c)] = int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
        }
    }
    return pcm;
}

// Takes every channels-th sample from an interleaved buffer, starting at index channel.
template <typename T>
static std::vector<double> pick(std::span<const T> x, int channels, int channel) {
    std::vector<double> out;
    out.reserve(x.size() / size_t(channels));
    for (size_t i = size_t(channel); i < x.size(); i += size_t(channels)) out.push_back(double(x[i]));
    return out;
}

std::vector<double> channelOf(std::span<const int16_t> x, int channels, int channel) {
    return pick(x, channels, channel);
}
std::vector<double> channelOf(std::span<const float> x, int channels, int channel) {
    return pick(x, channels, channel);
}

// Works over the half-open range [from, to), which must lie within x; an empty range gives 0.
double rms(std::span<const float> x, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

// Goertzel filter: the power at freq divided by the total energy. For a pure tone of amplitude A
// that fits the block, power is about (N·A/2)² and energy is N·A²/2, so the result is near 1. With
// nothing at freq, the result is near 0.
double toneShare(std::span<const double> x, double freq, double sampleRate) {
    const double w = 2 * std::numbers::pi * freq / sampleRate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (double v : x) {
        const double s = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
        energy += v * v;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (energy <= 0 || x.empty()) return 0;
    return 2 * power / (double(x.size()) * energy);
}

// Writes a 44-byte header whose RIFF size is 36 plus the data bytes; 16000 Hz stereo gives a byte
// rate of 64000 and a block align of 4.
void writeWav16(const std::string& path, int sampleRate, int channels, std::span<const int16_t> interleaved) {
    std::string out;
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
    };
    const auto dataBytes = uint32_t(interleaved.size() * 2);
    out += "RIFF";
    put(36 + dataBytes, 4);
    out += "WAVEfmt ";
    put(16, 4);
    put(1, 2);  // PCM
    put(uint32_t(channels), 2);
    put(uint32_t(sampleRate), 4);
    put(uint32_t(sampleRate * channels * 2), 4);
    put(uint32_t(channels * 2), 2);
    put(16, 2);
    out += "data";
    put(dataBytes, 4);
    for (int16_t v : interleaved) put(uint16_t(v), 2);
    writeFile(path, out);
}

namespace {
std::string littleEndian(uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
    return out;
}
}  // namespace

// The announced size is written as given, not taken from body.
std::string wavChunk(const std::string& id, uint32_t announced, const std::string& body) {
    return id + littleEndian(announced, 4) + body;
}

std::string wavFormatChunk(uint32_t sampleRate, uint32_t channels) {
    return wavChunk("fmt ", 16,
                    littleEndian(1, 2) + littleEndian(channels, 2) + littleEndian(sampleRate, 4) +
                        littleEndian(sampleRate * channels * 2, 4) + littleEndian(channels * 2, 2) +
                        littleEndian(16, 2));
}

// The RIFF size counts the four "WAVE" bytes plus the chunks.
std::string riffWave(const std::string& chunks) {
    return "RIFF" + littleEndian(uint32_t(chunks.size() + 4), 4) + "WAVE" + chunks;
}

// Writes raw little-endian floats to path + ".f32", replacing any earlier file, then reads them
// back. A nonzero exit throws with the program's output, and trailing bytes short of a full float
// are dropped.
std::vector<float> decodeAudioWithFfmpeg(const std::string& path, std::string* errors) {
    const std::string raw = path + ".f32";
    std::string output;
    if (runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-vn", "-f", "f32le", "-c:a", "pcm_f32le",
                    raw},
                   &output) != 0)
        throw std::runtime_error("ffmpeg could not decode " + path + ": " + output);
    if (errors) *errors = output;
    const std::string bytes = readFile(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace testsupport
