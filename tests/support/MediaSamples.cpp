/*
 * Builds small H.264 and AAC inputs by running ffmpeg on lavfi test sources and turns them into
 * the forms the packetizers take. splitAnnexB cuts a byte stream at 3- and 4-byte start codes;
 * parseH264AnnexB takes the first SPS and PPS out and packs the other NAL units, each behind a
 * 4-byte big-endian length, into one access unit per picture. parseAdts walks ADTS frames by their
 * own length fields, keeping each frame with and without its header and deriving a 2-byte
 * AudioSpecificConfig from the first one. Every failure ends in std::runtime_error.
 */
#include "MediaSamples.h"

#include <stdexcept>

#include "TestSupport.h"

namespace testsupport {

// A 4-byte start code is 00 00 00 01; the 3-byte test fails there (third byte 0), so the second
// test catches it.
std::vector<std::vector<uint8_t>> splitAnnexB(std::span<const uint8_t> s) {
    std::vector<std::vector<uint8_t>> nals;
    auto startCodeAt = [&](size_t i) -> size_t {  // length of a start code at i, or 0
        if (i + 3 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return 3;
        if (i + 4 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1) return 4;
        return 0;
    };
    // Bytes before the first start code belong to no unit and are skipped.
    size_t i = 0;
    while (i < s.size() && startCodeAt(i) == 0) ++i;
    // Each unit runs from just past its start code to the next start code or the end of the
    // stream.
    while (i < s.size()) {
        const size_t begin = i + startCodeAt(i);
        size_t end = begin;
        while (end < s.size() && startCodeAt(end) == 0) ++end;
        // Zeros at a unit's end are dropped, so 00 00 00 01 read as 00 then 00 00 01 leaves no
        // stray zero; a unit that is all zeros disappears.
        size_t trimmed = end;
        while (trimmed > begin && s[trimmed - 1] == 0) --trimmed;  // trailing zero bytes
        if (trimmed > begin) nals.emplace_back(s.begin() + begin, s.begin() + trimmed);
        i = end;
    }
    return nals;
}

H264Sample parseH264AnnexB(std::span<const uint8_t> stream) {
    H264Sample sample;
    std::vector<std::vector<uint8_t>> pending;  // non-slice units waiting for their picture
    H264Picture* current = nullptr;
    auto append = [](H264Picture& p, const std::vector<uint8_t>& nal) {
        const uint32_t n = static_cast<uint32_t>(nal.size());
        p.accessUnit.insert(p.accessUnit.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        p.accessUnit.insert(p.accessUnit.end(), nal.begin(), nal.end());
    };
    for (auto& nal : splitAnnexB(stream)) {
        // The low 5 bits of the header byte are the NAL type: 7 SPS, 8 PPS, 1 non-IDR slice, 5 IDR
        // slice.
        const int type = nal[0] & 0x1F;
        if (type == 7) {
            // Only the first SPS and first PPS are kept; repeats are dropped, not carried into any
            // access unit.
            if (sample.sps.empty()) sample.sps = nal;
            continue;
        }
        if (type == 8) {
            if (sample.pps.empty()) sample.pps = nal;
            continue;
        }
        const bool slice = type == 1 || type == 5;
        if (!slice) {
            pending.push_back(std::move(nal));
            continue;
        }
        // first_mb_in_slice is Exp-Golomb coded, so a value of 0 is the single bit 1, the top bit
        // of the byte after the header.
        const bool firstSlice = nal.size() > 1 && (nal[1] & 0x80) != 0;
        // A slice arriving before any picture opens one even if it does not start at macroblock 0.
        if (firstSlice || !current) {
            sample.pictures.emplace_back();
            current = &sample.pictures.back();
        }
        // Non-slice units gathered since the last slice go in front of this slice, and the first
        // one fixes firstNalType when the picture is still empty.
        for (auto& p : pending) {
            if (current->accessUnit.empty()) current->firstNalType = p[0] & 0x1F;
            append(*current, p);
        }
        pending.clear();
        if (current->accessUnit.empty()) current->firstNalType = type;
        if (type == 5) current->idr = true;
        append(*current, nal);
    }
    // Non-slice units left after the last slice belong to no picture and are dropped.
    if (sample.sps.empty() || sample.pps.empty() || sample.pictures.empty())
        throw std::runtime_error("H.264 stream without SPS, PPS or pictures");
    return sample;
}

AacSample parseAdts(std::span<const uint8_t> s) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    AacSample sample;
    size_t pos = 0;
    while (pos < s.size()) {
        // The mask checks the 12 sync bits and the two layer bits, leaving the MPEG version and
        // protection_absent bits free.
        if (s.size() - pos < 7 || s[pos] != 0xFF || (s[pos + 1] & 0xF6) != 0xF0)
            throw std::runtime_error("bad ADTS header at " + std::to_string(pos));
        const uint8_t* h = &s[pos];
        // protection_absent set means no CRC and a 7-byte header; otherwise a 2-byte CRC follows,
        // giving 9.
        const size_t headerSize = (h[1] & 0x01) ? 7 : 9;
        // ADTS stores the profile minus one, so profile 1 becomes object type 2 (AAC-LC).
        const int objectType = ((h[2] >> 6) & 0x03) + 1;
        const int rateIndex = (h[2] >> 2) & 0x0F;
        const int channels = ((h[2] & 0x01) << 2) | (h[3] >> 6);
        // The 13-bit frame length counts the header, so it must exceed the header size and fit in
        // what is left.
        const size_t frameLength = (size_t(h[3] & 0x03) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
        if (rateIndex > 12 || frameLength <= headerSize || frameLength > s.size() - pos)
            throw std::runtime_error("bad ADTS frame at " + std::to_string(pos));
        if (sample.audioSpecificConfig.empty()) {
            sample.sampleRate = kRates[rateIndex];
            sample.channels = channels;
            // Object type in 5 bits, rate index in 4, channel configuration in 4: LC at 44100 Hz
            // (index 4) in stereo gives 0x1210, bytes 12 10. Only the first frame sets these.
            const uint16_t asc = static_cast<uint16_t>((objectType << 11) | (rateIndex << 7) | (channels << 3));
            sample.audioSpecificConfig = {uint8_t(asc >> 8), uint8_t(asc)};
        }
        sample.adtsFrames.emplace_back(h, h + frameLength);
        sample.rawFrames.emplace_back(h + headerSize, h + frameLength);
        pos += frameLength;
    }
    if (sample.rawFrames.empty()) throw std::runtime_error("empty ADTS stream");
    return sample;
}

namespace {
// Output is limited to error-level messages, and -y lets a file from an earlier call be replaced.
void runFfmpeg(std::vector<std::string> args) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    if (runProgram(argv, &output) != 0) throw std::runtime_error("ffmpeg failed: " + output);
}
}  // namespace

std::string makeH264File(const std::string& dir, int width, int height, int fps, int frames, int gop,
                         const std::string& profile) {
    // The name carries only the size, so calls with the same dir and size write the same file.
    const std::string path = dir + "/sample-" + std::to_string(width) + "x" + std::to_string(height) + ".h264";
    runFfmpeg({"-f", "lavfi", "-i",
               "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + std::to_string(fps),
               "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", profile,
               "-preset", "ultrafast", "-g", std::to_string(gop), "-keyint_min", std::to_string(gop), "-sc_threshold",
               "0", "-f", "h264", path});
    return path;
}

std::string makeAacFile(const std::string& dir, int sampleRate, int channels, double seconds) {
    // Named by rate and channel count; duration is not in the name.
    const std::string path = dir + "/sample-" + std::to_string(sampleRate) + "-" + std::to_string(channels) + ".aac";
    runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(sampleRate), "-t",
               std::to_string(seconds), "-ac", std::to_string(channels), "-c:a", "aac", "-b:a", "64k", "-f", "adts",
               path});
    return path;
}

std::string makeFlvFile(const std::string& dir, int width, int height, int fps, double seconds, int gop,
                        const std::string& videoBitrate) {
    const std::string path = dir + "/sample-" + std::to_string(width) + "x" + std::to_string(height) + ".flv";
    // Two lavfi inputs, video then audio; -t sits before the output and so bounds both streams.
    runFfmpeg({"-f", "lavfi", "-i",
               "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + std::to_string(fps),
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds),
               "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-bf", "0", "-preset", "ultrafast",
               "-g", std::to_string(gop), "-keyint_min", std::to_string(gop), "-sc_threshold", "0", "-b:v",
               videoBitrate, "-c:a", "aac", "-ac", "1", "-b:a", "64k", "-f", "flv", path});
    return path;
}

}  // namespace testsupport
