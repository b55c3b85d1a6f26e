#pragma once
// Test signals for the audio paths: tones as 16-bit interleaved PCM, the share of a
// signal's energy at one frequency (Goertzel), and reading back PCM that ffmpeg decoded.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

// `frames` frames of `channels` channels; channel c carries the sum of the tones in
// freqs[c] (the last entry repeats for further channels), each at `amplitude` (0..1 of full
// scale). `startFrame` continues a signal made in pieces.
std::vector<int16_t> makeTones(int sampleRate, int channels, size_t frames,
                               const std::vector<std::vector<double>>& freqs, double amplitude,
                               size_t startFrame = 0);

// Every `channels`-th sample from `channel` on, as doubles.
std::vector<double> channelOf(std::span<const int16_t> interleaved, int channels, int channel);
std::vector<double> channelOf(std::span<const float> interleaved, int channels, int channel);

// Root mean square of x[from, to) (0 for an empty range).
double rms(std::span<const float> x, size_t from, size_t to);

// Share (0..1) of the energy of `x` at `freq`: 1 for a pure tone on a bin of the window
// (use a whole number of seconds so every whole frequency is on a bin).
double toneShare(std::span<const double> x, double freq, double sampleRate);

// Writes a 16-bit PCM WAV file of interleaved samples.
void writeWav16(const std::string& path, int sampleRate, int channels, std::span<const int16_t> interleaved);

// WAV bytes made by hand, for files whose header says what their bytes do not: a
// chunk (its id, the size its header announces, then `body` as it is, whatever that size
// says), a 16-bit PCM format chunk, and the RIFF WAVE header around chunks.
std::string wavChunk(const std::string& id, uint32_t announced, const std::string& body);
std::string wavFormatChunk(uint32_t sampleRate, uint32_t channels);
std::string riffWave(const std::string& chunks);

// Decodes the audio of a media file with ffmpeg into interleaved 32-bit floats (at the
// file's rate and channel count); throws std::runtime_error with ffmpeg's output when it
// fails. `errors` receives what ffmpeg reported at error level (empty for a clean decode).
std::vector<float> decodeAudioWithFfmpeg(const std::string& path, std::string* errors = nullptr);

}  // namespace testsupport
