/*
 * Writes and reads FLV as flat byte streams: a 9-byte header and a zero PreviousTagSize0, then for
 * each tag an 11-byte header, the body, and a 4-byte big-endian size equal to 11 plus the body
 * length. The writer builds each whole tag record in memory and hands it to fwrite in one call,
 * raising std::runtime_error when fewer bytes are accepted or when the final flush or close fails.
 * parseFlv walks the same layout, checking every length against the bytes left before reading them
 * and each trailing size against the tag just read. readFlvFile loads a whole file and hands it to
 * parseFlv.
 */
#include "FlvFile.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {

namespace {
// Big-endian 24-bit field, the width FLV uses for body sizes and low timestamp bits; bits above 24
// are dropped.
void put24(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
// Top byte, then the low 24 bits, so 9 is written as 00 00 00 09.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    put24(out, v & 0xFFFFFF);
}
// Callers must make sure 3 (or 4) bytes remain at p; these read big-endian without bounds checks.
uint32_t get24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
uint32_t get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | get24(p + 1); }
}  // namespace

FlvFileWriter::FlvFileWriter(const std::string& path, bool hasAudio, bool hasVideo) : path_(path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) throw std::runtime_error("cannot create " + path);
    // Flags byte: 0x04 for audio, 0x01 for video, so a file with both gets 0x05.
    std::vector<uint8_t> header = {'F', 'L', 'V', 0x01,
                                   static_cast<uint8_t>((hasAudio ? 0x04 : 0) | (hasVideo ? 0x01 : 0))};
    put32(header, 9);  // header size
    put32(header, 0);  // PreviousTagSize0
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size())
        throw std::runtime_error("cannot write " + path);
}

FlvFileWriter::~FlvFileWriter() {
    if (file_) std::fclose(file_);
}

// A 100-byte body at 70000 ms gives size 100, low timestamp bits 70000, extension byte 0, and a
// 115-byte record whose trailing size is 111.
void FlvFileWriter::writeTag(uint8_t type, uint32_t timestamp, std::span<const uint8_t> body) {
    if (!file_) throw std::runtime_error("writer closed");
    // The size field holds only 24 bits.
    if (body.size() > 0xFFFFFF) throw std::runtime_error("tag body too large for FLV");
    std::vector<uint8_t> out;
    out.reserve(body.size() + 15);
    out.push_back(type);
    put24(out, static_cast<uint32_t>(body.size()));
    // The low 24 bits go first and the top byte follows as the extension, the order parseFlv
    // reassembles.
    put24(out, timestamp & 0xFFFFFF);
    out.push_back(static_cast<uint8_t>(timestamp >> 24));
    put24(out, 0);  // stream id
    out.insert(out.end(), body.begin(), body.end());
    // The trailing size counts the tag header and body but not its own 4 bytes.
    put32(out, static_cast<uint32_t>(11 + body.size()));
    if (std::fwrite(out.data(), 1, out.size(), file_) != out.size())
        throw std::runtime_error("cannot write " + path_);
}

void FlvFileWriter::close() {
    if (!file_) return;
    // Flushing and testing ferror before fclose makes buffered data that never reached the file
    // count as a failure.
    const bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
    const bool closed = std::fclose(file_) == 0;
    // Cleared before any throw, so a second close() or the destructor does nothing.
    file_ = nullptr;
    if (!ok || !closed) throw std::runtime_error("cannot finish " + path_);
}

std::vector<FlvFileTag> parseFlv(std::span<const uint8_t> b) {
    if (b.size() < 9 || b[0] != 'F' || b[1] != 'L' || b[2] != 'V') throw std::runtime_error("not an FLV file");
    // The header size is read from offset 5, and parsing resumes there, so extra header bytes are
    // skipped.
    const uint32_t headerSize = get32(&b[5]);
    if (headerSize < 9 || headerSize > b.size()) throw std::runtime_error("bad FLV header size");
    size_t pos = headerSize;
    // Each `b.size() - pos` comes after pos is known to be within b, so it cannot wrap.
    if (b.size() - pos < 4) throw std::runtime_error("missing PreviousTagSize0");
    pos += 4;
    std::vector<FlvFileTag> tags;
    while (pos < b.size()) {
        if (b.size() - pos < 11) throw std::runtime_error("truncated tag header at " + std::to_string(pos));
        const uint8_t* h = &b[pos];
        FlvFileTag tag;
        tag.type = h[0] & 0x1F;  // low 5 bits; the filter bit is not used here
        const uint32_t size = get24(h + 1);
        tag.timestamp = get24(h + 4) | (uint32_t(h[7]) << 24);
        // With 20 bytes left after the tag header, a size of 21 is rejected before any body byte
        // is copied.
        if (b.size() - pos - 11 < size) throw std::runtime_error("tag body runs past the end at " + std::to_string(pos));
        tag.body.assign(h + 11, h + 11 + size);
        pos += 11 + size;
        if (b.size() - pos < 4) throw std::runtime_error("missing previous tag size after tag at " + std::to_string(pos));
        // The size stored after a tag must equal its 11-byte header plus body, or parsing stops
        // with the offset.
        if (get32(&b[pos]) != 11 + size) throw std::runtime_error("previous tag size mismatch at " + std::to_string(pos));
        pos += 4;
        tags.push_back(std::move(tag));
    }
    return tags;
}

std::vector<FlvFileTag> readFlvFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseFlv(bytes);
}

}  // namespace testsupport
