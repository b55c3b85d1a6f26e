/*
 * Builds test videos by running ffmpeg and ffprobe as child programs, then rewriting bytes in
 * memory and saving them as a new file. A clip is encoded from ffmpeg's test source and can be
 * trimmed by stream copy. Damage takes one of two forms: a clip's video packets are overwritten
 * with noise at the offsets ffprobe reports, or chosen slice headers in a raw H.264 stream are
 * rewritten. Every function returns an empty path or false when a step fails.
 */
#include "VideoFiles.h"

#include <random>
#include <sstream>
#include <vector>

namespace testsupport {

std::string makeVideoClip(const TempDir& dir, const std::string& name, const std::string& size, int rate,
                          int pictures) {
    const std::string path = dir.file(name);
    const int status = runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=" + size + ":rate=" + std::to_string(rate), "-frames:v",
                                   std::to_string(pictures), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
                                   "ultrafast", path});
    // Only ffmpeg's exit status decides; the path is returned solely on status 0.
    return status == 0 ? path : "";
}

std::string streamCopyFrom(const TempDir& dir, const std::string& source, const std::string& from,
                           const std::string& name, const std::string& seconds) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-ss", from, "-i", source};
    // With `seconds` empty no -t is passed, so the copy runs to the end of `source`.
    if (!seconds.empty()) args.insert(args.end(), {"-t", seconds});
    args.insert(args.end(), {"-c", "copy", dir.file(name)});
    return runProgram(args) == 0 ? dir.file(name) : "";
}

bool writeSpoiledClip(const std::string& clip, const std::string& out, size_t keep, size_t until) {
    std::string listing;
    if (runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pos,size", "-of",
                    "default=nw=1", clip},
                   &listing) != 0) {
        return false;
    }
    std::string bytes = readFile(clip);
    // "size=N" then "pos=N" per packet.
    std::istringstream lines(listing);
    std::string line;
    // `size` is reset to -1 after each packet, so a pos line without its own size line fails the
    // bounds check below and the whole call fails with `out` unwritten.
    long long size = -1;
    size_t index = 0;
    // Fixed seed: the same clip always receives the same noise, so a failing run repeats exactly.
    std::mt19937 noise(48);
    while (std::getline(lines, line)) {
        if (line.rfind("size=", 0) == 0) size = std::stoll(line.substr(5));
        if (line.rfind("pos=", 0) != 0) continue;
        const long long pos = std::stoll(line.substr(4));
        if (size < 0 || pos < 0 || static_cast<size_t>(pos + size) > bytes.size()) return false;
        // Packets are counted in listing order; with keep 2 and until 4, only the third and fourth
        // packets get noise.
        if (index >= keep && index < until) {
            for (long long i = 0; i < size; ++i) bytes[static_cast<size_t>(pos + i)] = static_cast<char>(noise());
        }
        ++index;
        size = -1;
    }
    if (index <= keep) return false;  // nothing was spoiled
    writeFile(out, bytes);
    return true;
}

bool writeRefusedPictures(const std::string& annexB, const std::string& out, size_t from, size_t until) {
    std::string bytes = readFile(annexB);
    size_t picture = 0;
    // NAL units start after 00 00 01 (never found inside one); a picture's first slice (type
    // 1 or 5) begins with first_mb_in_slice 0, the bit 1.
    for (size_t at = bytes.find(std::string("\0\0\1", 3)); at != std::string::npos && at + 5 < bytes.size();
         at = bytes.find(std::string("\0\0\1", 3), at + 3)) {
        // The low five bits after the start code are nal_unit_type, and the loop's `at + 5` bound
        // guarantees both bytes written below exist.
        const int type = bytes[at + 3] & 0x1f;
        if ((type != 1 && type != 5) || !(bytes[at + 4] & 0x80)) continue;
        if (picture >= from && picture < until) {
            // first_mb_in_slice 0, then a slice type of 14 zero bits and more: far beyond 9.
            bytes[at + 4] = '\x80';
            bytes[at + 5] = '\x01';
        }
        ++picture;
    }
    // Fewer than `until` pictures fails even if some were already altered in memory; `out` is then
    // never written.
    if (picture < until) return false;
    writeFile(out, bytes);
    return true;
}

std::string makeUndecodableClip(const TempDir& dir, const std::string& size, int rate) {
    const std::string clip = makeVideoClip(dir, "clip.mp4", size, rate, 5);
    const std::string spoiled = dir.file("spoiled.mp4");
    // `keep` 0 with the default `until` spoils every video packet, and spoiling is tried only once
    // the clip exists.
    return !clip.empty() && writeSpoiledClip(clip, spoiled, 0) ? spoiled : "";
}

}  // namespace testsupport
