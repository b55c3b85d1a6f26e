/*
 * Records a stream of FLV tags into one file in the application's documents directory, with one
 * mutex guarding the descriptor and the counters. The first pushFlvTag opens the file and writes
 * the 9-byte header. Each later tag is written as the previous tag's size, then an 11-byte tag
 * header, then the body, until the byte budget is reached or a write fails. closeLocked appends
 * the final previous-tag size and closes the descriptor, and a closed recorder stays closed.
 */
#include "publish/RVSaveAsFlv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/runtime/LogTags.h"
#include <tidecast/platform/foundation/Application.h>
#include "platform/runtime/Log.h"
#include "rtmp/amf.h"

namespace {

constexpr uint32_t kFlvHeaderLength = 9;
constexpr uint32_t kTagHeaderLength = 11;

// Big-endian fields through the RTMP library's AMF integer encoders.
void putBE32(uint8_t* out, uint32_t v) {
    // The end pointer bounds the encoder to exactly four bytes starting at out.
    ROVA_AMF_EncodeInt32(reinterpret_cast<char*>(out), reinterpret_cast<char*>(out) + 4, static_cast<int>(v));
}

void putBE24(uint8_t* out, uint32_t v) {
    // Callers pass a tag size already limited to 0xFFFFFF and a timestamp masked to its low 24
    // bits.
    ROVA_AMF_EncodeInt24(reinterpret_cast<char*>(out), reinterpret_cast<char*>(out) + 3, static_cast<int>(v));
}

}  // namespace

std::shared_ptr<RVSaveAsFlv> RVSaveAsFlv::create(std::string fileName, uint32_t maxLength) {
    return std::shared_ptr<RVSaveAsFlv>(new RVSaveAsFlv(std::move(fileName), maxLength));
}

RVSaveAsFlv::RVSaveAsFlv(std::string fileName, uint32_t maxLength)
    : fileName_(std::move(fileName)), maxLength_(maxLength) {}

// Closing here writes the trailing previous-tag size, so a recorder released without close() still
// leaves a complete file.
RVSaveAsFlv::~RVSaveAsFlv() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) closeLocked();
}

std::string RVSaveAsFlv::filePath() const {
    return platform::Application::shared()->documentsDirectory() + "/" + fileName_ + ".flv";
}

bool RVSaveAsFlv::isClosed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isClosed_;
}

uint32_t RVSaveAsFlv::filledLength() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filledLength_;
}

// Loops over partial writes and retries calls interrupted by a signal. A zero-byte write or any
// other error returns false and leaves errno for the caller's log line. Must be called with mutex_
// held and fd_ open.
bool RVSaveAsFlv::writeAll(const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool RVSaveAsFlv::setUpLocked() {
    // Set before anything can fail, so a failed open is attempted only once; pushFlvTag then
    // closes the recorder.
    isSetUp_ = true;
    RVLogInfo(kRVLogTagUtils, "start save flv_tag as file %s.flv", fileName_);
    const std::string path = filePath();
    ::unlink(path.c_str());
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        RVLogError(kRVLogTagUtils, "cannot create %s: %s", path, std::strerror(errno));
        return false;
    }
    // "FLV", version 1, audio and video present, header length 9.
    const uint8_t header[kFlvHeaderLength] = {'F', 'L', 'V', 1, 5, 0, 0, 0, kFlvHeaderLength};
    if (!writeAll(header, sizeof header)) return false;
    // The bytes counted against maxLength_ start at the header size.
    filledLength_ = kFlvHeaderLength;
    return true;
}

void RVSaveAsFlv::pushFlvTag(const flv_tag& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isSetUp_ && !setUpLocked()) {
        closeLocked();
        return;
    }
    if (isClosed_) return;
    // The tag header has only 24 bits for the body length, and a nonzero size needs a body to
    // copy.
    if (tag.size > 0xFFFFFF || (tag.size > 0 && !tag.data)) return;  // not a tag a file can hold
    const uint64_t length = uint64_t{kTagHeaderLength} + tag.size;
    // With the default limit of 524288 and 524200 bytes filled, a 100-byte body gives a length of
    // 111. Since 524311 exceeds the limit, the recorder closes without writing this tag.
    if (filledLength_ + length > maxLength_) {
        closeLocked();
        return;
    }
    uint8_t head[4 + kTagHeaderLength];
    // Each tag is preceded by the size of the tag before it (0 for the first), so
    // previousTagLength_ changes only after a successful write.
    putBE32(head, previousTagLength_);
    uint8_t* h = head + 4;
    h[0] = tag.type;
    putBE24(h + 1, tag.size);
    // A timestamp such as 0x01234567 is split into 0x234567 in the 24-bit field and 0x01 in the
    // extended byte at h[7].
    putBE24(h + 4, tag.timestamp & 0xFFFFFF);
    h[7] = static_cast<uint8_t>(tag.timestamp >> 24);
    putBE24(h + 8, tag.stream_id);
    if (!writeAll(head, sizeof head) || (tag.size > 0 && !writeAll(tag.data, tag.size))) {
        RVLogError(kRVLogTagUtils, "cannot write %s.flv: %s", fileName_, std::strerror(errno));
        closeLocked();
        return;
    }
    previousTagLength_ = static_cast<uint32_t>(length);
    filledLength_ += static_cast<uint32_t>(length);
    const int percent = maxLength_ ? static_cast<int>(uint64_t{filledLength_} * 100 / maxLength_) : 100;
    RVLogDebug(kRVLogTagUtils, "save flv_tag %i/%i [%i]", static_cast<int>(filledLength_),
               static_cast<int>(maxLength_), percent);
    // Reaching the limit exactly also closes the recorder, so no later tag is checked against a
    // full file.
    if (filledLength_ >= maxLength_) closeLocked();
}

void RVSaveAsFlv::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
}

void RVSaveAsFlv::closeLocked() {
    if (isClosed_) return;
    isClosed_ = true;
    isSetUp_ = true;  // a closed recorder never sets a file up again
    RVLogInfo(kRVLogTagUtils, "stop save flv_tag as file %s.flv", fileName_);
    // When setup failed there is no descriptor, so no tail is written. The tail's write result is
    // not checked because the file is closed either way.
    if (fd_ < 0) return;
    // The size of the last tag (0 when there was none) ends a complete FLV file.
    uint8_t tail[4];
    putBE32(tail, previousTagLength_);
    writeAll(tail, sizeof tail);
    ::close(fd_);
    fd_ = -1;
}
