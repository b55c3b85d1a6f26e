/*
 * Encodes pixel buffers to H.264 by appending each one to one of two platform movie writers and
 * reading the length-prefixed NAL units back from the growing movie file. pushBuffer appends a
 * frame and then calls readNalu, which parses the bytes added since lastFilePosition_. foundNalu
 * groups those units into access units, and pushFramesToOutputWithMetaData hands each group to the
 * output, preceded once by SPS and PPS. After every frame, swapWriters runs on the writer queue
 * and counts it. Until parameter sets exist, it finishes a movie early so extractSpsAndPps can
 * read them. Afterwards it rotates between the two writer slots and rebuilds the full one.
 */
#include "encode/RVOldH264Encoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "platform/runtime/RVDispatch.h"
#include "platform/runtime/LogTags.h"
#include "encode/NALUnit.h"
#include "encode/RVH264Packetizer.h"
#include <tidecast/platform/foundation/Application.h>
#include "platform/foundation/Files.h"
#include <tidecast/platform/runtime/Error.h>
#include "platform/runtime/Log.h"

namespace {

// The writer queue's queue-specific key (its value is the text "context").
const char writerContextQueueKey[] = "context";
constexpr const char* kTempFolder = "rovav";

// Assembles four bytes most significant first, so 00 00 01 02 gives 258; used both for movie box
// sizes and for NAL length prefixes.
uint32_t readBE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Prefixes the unit with its size least significant byte first, so a 10-byte unit becomes 0A 00 00
// 00 followed by the 10 bytes; sps_ and pps_ are stored in this form.
std::vector<uint8_t> withLittleEndianLength(const uint8_t* unit, size_t size) {
    std::vector<uint8_t> out(4 + size);
    out[0] = uint8_t(size);
    out[1] = uint8_t(size >> 8);
    out[2] = uint8_t(size >> 16);
    out[3] = uint8_t(size >> 24);
    std::memcpy(out.data() + 4, unit, size);
    return out;
}

// Clamps the configured rate to 1..1000 before the cast so it can serve as a time scale: 0 becomes
// 1, 1200 becomes 1000, 30 stays 30.
int32_t frameRateOf(const RVVideoStreamingConfiguration& c) {
    return static_cast<int32_t>(std::max<uint64_t>(1, std::min<uint64_t>(c.expectedSourceVideoFrameRate(), 1000)));
}

// Renders a sample time as {value/timescale = seconds}, e.g. {60/30 = 2}; used only in the
// append-failure log.
std::string timeDescription(platform::SampleTime t) {
    std::ostringstream s;
    s << "{" << t.value << "/" << t.timescale << " = " << t.seconds() << "}";
    return s.str();
}

std::string currentThreadDescription() {
    std::ostringstream s;
    s << std::this_thread::get_id();
    return s.str();
}

}  // namespace

// Every failure returns an empty string, which tempFilePaths turns into an empty pair of paths.
std::string RVOldH264Encoder::cleanTempFile() {
    const std::string base = platform::Application::shared()->temporaryDirectory();
    if (base.empty()) {
        RVLogError(kRVLogTagEncode, "error:create temp path failed %s", "no temporary directory");
        return {};
    }
    const std::string dir = platform::files::joinPath(base, kTempFolder);
    platform::ErrorPtr error;
    if (!platform::files::makeDirectories(dir, 0700, &error)) {
        RVLogError(kRVLogTagEncode, "error:create temp path failed %s", error ? error->toString() : dir);
        return {};
    }
    // Only a real directory of our own: never write through a link or into someone else's.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path fails S_ISDIR; the owner must
    // also equal the effective user.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        RVLogError(kRVLogTagEncode, "error:create temp path failed %s", dir + " is not a directory of this user");
        return {};
    }
    return dir;
}

// Each name joins the current milliseconds and a number below 1000 without a separator, e.g. 5000
// and 42 give rova-500042-1.mov and rova-500042-2.mov. After 100 taken pairs it gives up and
// returns two empty paths.
std::array<std::string, 2> RVOldH264Encoder::tempFilePaths() {
    const std::string dir = cleanTempFile();
    if (dir.empty()) return {};
    // Both statics are shared by every encoder, and mt19937 is not safe to call from two threads,
    // so each draw is taken under the mutex.
    static std::mutex randomMutex;
    static std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        unsigned number;
        {
            std::lock_guard<std::mutex> lock(randomMutex);
            number = static_cast<unsigned>(random() % 1000);
        }
        std::array<std::string, 2> paths = {
            platform::files::joinPath(dir, fmt::sprintf("rova-%lld%u-1.mov", ms, number)),
            platform::files::joinPath(dir, fmt::sprintf("rova-%lld%u-2.mov", ms, number))};
        // The pair shares one stem, so both names must be free before either is used.
        if (!platform::files::exists(paths[0]) && !platform::files::exists(paths[1])) return paths;
    }
    RVLogError(kRVLogTagEncode, "error:create temp path failed %s", "no free movie file name");
    return {};
}

RVOldH264Encoder::RVOldH264Encoder(const RVVideoStreamingConfiguration& configuration)
    : videoStreamingConfiguration_(configuration) {}

// The steps run in this order because setupWriters reads tmpFilePaths_ and runs its writer work
// through writerContextQueue_. The queue-specific value lets RVDispatchSync recognise when it is
// already on the writer queue.
std::shared_ptr<RVOldH264Encoder> RVOldH264Encoder::create(const RVVideoStreamingConfiguration& configuration) {
    std::shared_ptr<RVOldH264Encoder> e(new RVOldH264Encoder(configuration));
    e->tmpFilePaths_ = tempFilePaths();
    e->writerContextQueue_ = platform::DispatchQueue::create("rova.h264Encoder.writerQueue");
    e->writerContextQueue_->setSpecific(writerContextQueueKey, const_cast<char*>(writerContextQueueKey));
    e->setupWriters();
    return e;
}

// Writers and adaptors are released before their files are removed. Only slots flagged in
// madeFiles_ are deleted.
RVOldH264Encoder::~RVOldH264Encoder() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < 2; ++i) {
        assetWriters_[i].reset();
        pixelBuffers_[i].reset();
        if (madeFiles_[i] && !tmpFilePaths_[i].empty()) platform::files::remove(tmpFilePaths_[i]);
    }
}

// Synchronous, so tasks that capture locals by reference, as setupWriter's do, still see them
// alive while they run.
void RVOldH264Encoder::onWriterQueue(const std::function<void()>& task) {
    RVDispatchSync(writerContextQueue_, writerContextQueueKey, task);
}

// The flag is cleared even when nothing was removed, so the next setup decides afresh whether it
// created the file.
void RVOldH264Encoder::removeOwnFile(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (madeFiles_[index] && !tmpFilePaths_[index].empty()) platform::files::remove(tmpFilePaths_[index]);
    madeFiles_[index] = false;
}

// The second slot is set up only when the first succeeded.
void RVOldH264Encoder::setupWriters() {
    if (!setupWriter(0)) return;
    setupWriter(1);
}

// Works from a copy of the configuration, so a concurrent reload cannot change the values halfway
// through. The movie and input time scales equal the clamped frame rate, so one tick is one frame:
// at 30 fps, frame 45 sits at 1.5 s.
bool RVOldH264Encoder::setupWriter(int index) {
    removeOwnFile(index);
    const RVVideoStreamingConfiguration config = videoStreamingConfiguration();
    const int32_t fps = frameRateOf(config);
    const std::string path = tmpFilePaths_[index];

    platform::VideoOutputSettings settings;
    settings.width = static_cast<int>(config.videoSize().width);
    settings.height = static_cast<int>(config.videoSize().height);
    settings.scalingMode = platform::kVideoScalingModeResizeAspectFill;
    settings.compression.averageBitRate = static_cast<int64_t>(config.averageVideoBitRate());
    settings.compression.maxKeyFrameInterval = static_cast<int>(config.videoMaxKeyframeInterval());
    settings.compression.expectedSourceFrameRate = static_cast<double>(config.expectedSourceVideoFrameRate());
    settings.compression.profileLevel = config.videoProfileLevel();
    settings.compression.allowFrameReordering = false;

    auto input = platform::AssetWriterInput::create(platform::MediaType::kVideo, settings);
    input->setExpectsMediaDataInRealTime(true);
    input->setMediaTimeScale(fps);
    platform::ErrorPtr error;
    auto writer = platform::AssetWriter::create(path, platform::kFileTypeQuickTimeMovie, &error);
    // On failure the slot is cleared on the writer queue, dropping any earlier writer and adaptor.
    // The false result stops setupWriters from building the second slot.
    if (!writer || !writer->canAddInput(input)) {
        RVLogError(kRVLogTagEncode, "error:asset writer %s cannot take the video input", path);
        onWriterQueue([&] { teardownWriter(index); });
        return false;
    }
    writer->setMovieTimeScale(fps);
    auto adaptor = platform::AssetWriterInputPixelBufferAdaptor::create(input);
    writer->addInput(input);

    // The file is checked before and after startWriting, so madeFiles_ claims only a file this
    // writer created, never one that already existed. The session starts at time 0, matching
    // frameCount_ restarting at 0. isWritterRunning_ reflects the writer set up most recently.
    onWriterQueue([&] {
        const bool existed = platform::files::exists(path);
        if (writer->status() != platform::AssetWriter::Status::Writing) writer->startWriting();
        if (!existed && platform::files::exists(path)) {
            std::lock_guard<std::mutex> lock(mutex_);
            madeFiles_[index] = true;
        }
        if (writer->status() == platform::AssetWriter::Status::Writing) {
            writer->startSessionAtSourceTime(platform::SampleTime::make(0, fps));
            isWritterRunning_ = true;
        } else {
            isWritterRunning_ = false;
        }
        // Writer and adaptor are published together under the mutex, so pushBuffer's snapshot sees
        // either both or neither.
        std::lock_guard<std::mutex> lock(mutex_);
        pixelBuffers_[index] = adaptor;
        assetWriters_[index] = writer;
    });
    return true;
}

// Clears the running flag first, so pushBuffer stops appending at once. The writer is moved out
// under the lock and released after it, so its destruction never runs while mutex_ is held.
void RVOldH264Encoder::teardownWriter(int index) {
    isWritterRunning_ = false;
    platform::AssetWriterPtr writer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writer = std::move(assetWriters_[index]);
        pixelBuffers_[index].reset();
    }
    // Dropped without finishing: the file stays as it is until the slot is set up again.
    writer.reset();
}

// A forced swap makes the other slot current, restarts the frame count, and sets the read position
// to the sample data offset. It then rebuilds the slot just left. The rebuild happens after the
// index flip, so pushBuffer never uses a slot that is being rebuilt.
void RVOldH264Encoder::swapWriters(bool force) {
    const RVVideoStreamingConfiguration config = videoStreamingConfiguration();
    if (force) {
        int c;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            c = static_cast<int>(currentWriterIndex_);
            currentWriterIndex_ = 1 - c;
            frameCount_ = 0;
            lastFilePosition_ = static_cast<int64_t>(platform::kMovieSampleDataOffset);
        }
        teardownWriter(c);
        setupWriter(c);
        return;
    }
    // n is the index of the frame just appended, because pushBuffer stamps that frame with
    // frameCount_ before calling here.
    int64_t n;
    bool haveParameterSets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        n = frameCount_;
        frameCount_ = n + 1;
        haveParameterSets = !sps_.empty() && !pps_.empty();
    }
    if (haveParameterSets) {
        // With keyframe interval 60, the forced swap fires when n reaches 301. That is the 302nd
        // frame, so each movie holds 5 x 60 + 2 frames.
        if (n > 5 * static_cast<int64_t>(config.videoMaxKeyframeInterval())) swapWriters(true);
        return;
    }
    // Without parameter sets it waits for the 4th frame (n = 3), then finishes this movie so its
    // header can be read.
    if (n + 1 < 4) return;

    // Finish this movie early: its header holds the parameter sets.
    int c;
    platform::AssetWriterPtr writer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        c = static_cast<int>(currentWriterIndex_);
        writer = assetWriters_[c];
        currentWriterIndex_ = 1 - c;
        frameCount_ = 0;
        lastFilePosition_ = static_cast<int64_t>(platform::kMovieSampleDataOffset);
    }
    // While this flag is set, pushBuffer drops every frame until the finished slot is rebuilt. An
    // empty slot has nothing to finish, so the flag is cleared at once.
    endingSource_ = true;
    if (!writer) {
        endingSource_ = false;
        return;
    }
    const int32_t fps = frameRateOf(config);
    try {
        // Ends at n + 1 ticks, the end of the last frame: for the 4th frame at 30 fps, 4/30 s.
        writer->endSessionAtSourceTime(platform::SampleTime::make(n + 1, fps));
    } catch (const platform::Exception& e) {
        RVLogError(kRVLogTagEncode, "error:end session failed: %s", e.reason());
    }
    // The completion holds only a weak pointer, so a pending finish neither keeps the encoder
    // alive nor touches it after destruction. Its work moves onto the writer queue, where the slot
    // rebuilds also run.
    std::weak_ptr<RVOldH264Encoder> weak = weak_from_this();
    writer->finishWriting([weak, c] {
        auto self = weak.lock();
        if (!self) return;
        RVDispatchAsync(self->writerContextQueue_, writerContextQueueKey, [self, c] {
            self->extractSpsAndPps(c);
            self->teardownWriter(c);
            self->setupWriter(c);
            self->endingSource_ = false;
        });
    });
}

// Reads the whole finished movie. On any parse failure sps_ and pps_ are set empty, so
// hasParameterSets stays false and swapWriters finishes the next movie after 4 more frames to try
// again.
void RVOldH264Encoder::extractSpsAndPps(int index) {
    const std::string path = tmpFilePaths_[index];
    const auto bytes = path.empty() ? std::nullopt : platform::files::readFileBytes(path);
    std::vector<uint8_t> sps, pps;
    if (bytes) {
        // Past three top-level boxes (ftyp, wide, mdat) to the movie header.
        size_t pos = 0;
        bool ok = true;
        for (int box = 0; box < 3 && ok; ++box) {
            // The size minus pos is computed before comparing, which cannot underflow. pos stays
            // within the file while ok holds, because each box size is checked to fit before it is
            // added.
            if (bytes->size() - pos < 8) {
                ok = false;
                break;
            }
            const uint32_t size = readBE32(bytes->data() + pos);
            if (size < 8 || size > bytes->size() - pos) ok = false;
            pos += size;
        }
        if (ok) {
            const uint8_t* rest = bytes->data() + pos;
            const size_t n = bytes->size() - pos;
            static const uint8_t kAvcC[4] = {'a', 'v', 'c', 'C'};
            // Takes the first 'avcC' byte sequence after the skipped boxes.
            const uint8_t* found = std::search(rest, rest + n, kAvcC, kAvcC + 4);
            if (found != rest + n) {
                const uint8_t* r = found + 4;
                const size_t left = static_cast<size_t>(rest + n - r);
                // version, profile, compatibility, level, length size, SPS count, SPS length
                if (left >= 8) {
                    // L is the first SPS length, read from bytes 6 and 7 after the tag; the SPS
                    // starts at byte 8. One PPS count byte follows, then the PPS length, then the
                    // PPS. With L = 10, the PPS length is at bytes 19 and 20 and the PPS starts at
                    // byte 21. Only the first SPS and PPS are taken.
                    const size_t L = (size_t(r[6]) << 8) | r[7];
                    if (L > 0 && left >= 8 + L + 3) {
                        const size_t M = (size_t(r[8 + L + 1]) << 8) | r[8 + L + 2];
                        if (M > 0 && left >= 8 + L + 3 + M) {
                            sps = withLittleEndianLength(r + 8, L);
                            pps = withLittleEndianLength(r + 8 + L + 3, M);
                        }
                    }
                }
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sps_ = std::move(sps);
    pps_ = std::move(pps);
}

// Reads from lastFilePosition_ to the current end of the file. Units are stepped over even when
// they are not forwarded, because there is no output yet or no parameter sets.
void RVOldH264Encoder::readNalu(const std::string& path, const RVMetaData& metaData) {
    int64_t position;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        position = lastFilePosition_;
    }
    const auto size = platform::files::fileSize(path);
    if (!size || *size <= static_cast<uint64_t>(position)) return;
    const auto data = platform::files::readRange(path, static_cast<uint64_t>(position),
                                                 static_cast<size_t>(*size - static_cast<uint64_t>(position)));
    if (!data) return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data->data());
    const size_t n = data->size();
    const bool wanted = outputObject() && hasParameterSets();
    size_t pos = 0;
    while (n - pos >= 4) {
        const uint32_t length = readBE32(bytes + pos);
        // Example: from position 36 with 1000 new bytes, a 600-byte unit uses 604. The next unit,
        // of length 500, needs 504 but only 396 remain, so the loop stops and the position becomes
        // 640.
        if (length > n - pos - 4) break;  // not complete yet: read again, whole, next time
        RVLogVerbose(kRVLogTagEncode, "new nalu");
        const size_t unit = 4 + size_t(length);
        if (length > 0 && wanted) {
            // The low five bits of the NAL header give the type. Units above type 5, such as SEI,
            // SPS and PPS (6 to 8), are skipped. Each forwarded frame keeps its 4-byte length
            // prefix.
            const int32_t type = bytes[pos + 4] & 0x1F;
            if (type <= 5)
                foundNalu(RVNALUFrame::frameWithBytes(type, std::span<const uint8_t>(bytes + pos, unit)), metaData);
        }
        pos += unit;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lastFilePosition_ += static_cast<int64_t>(pos);
}

// Byte 4 is the NAL header, after the length prefix. The 0x60 mask keeps nal_ref_idc in place, so
// it is 0, 0x20, 0x40 or 0x60. A new access unit begins when nal_ref_idc switches to or from zero,
// when the type switches to or from IDR (5), or when a slice has first_mb_in_slice 0. The
// collected group is pushed only once the first unit of the next access unit arrives.
void RVOldH264Encoder::foundNalu(std::shared_ptr<RVNALUFrame> frame, const RVMetaData& metaData) {
    RVLogVerbose(kRVLogTagEncode, "found na nalu");
    if (!frame || frame->dataSize() < 5) return;
    const int32_t t = frame->type();
    const int32_t r = frame->data()[4] & 0x60;
    if (frameQueue_) {
        bool startsNew = (r != preNaluIdc_ && (r == 0 || preNaluIdc_ == 0)) ||
                         (t != preNaluType_ && (t == 5 || preNaluType_ == 5));
        if (!startsNew && t >= 1 && t <= 5) {
            NALUnit unit(frame->data() + 4, static_cast<uint32_t>(frame->dataSize() - 4));
            unit.ResetBitstream();
            // Skips the one-byte NAL header so that GetUE reads the slice header's first field.
            unit.Skip(8);
            startsNew = unit.GetUE() == 0;  // first_mb_in_slice
        }
        if (startsNew) {
            RVLogVerbose(kRVLogTagEncode, "push frame nalus, and clear frame nalu queue");
            pushFramesToOutputWithMetaData(metaData);
            frameQueue_.reset();
        }
    }
    preNaluIdc_ = r;
    preNaluType_ = t;
    if (!frameQueue_) {
        RVLogVerbose(kRVLogTagEncode, "new frame nauls queue");
        frameQueue_.emplace();
    }
    frameQueue_->push_back(std::move(frame));
}

// A single unit passes through as it is. Several are copied back to back, length prefixes
// included, into one buffer that takes the type of the first unit. If allocation fails, the group
// is not pushed, and the caller still clears the queue.
void RVOldH264Encoder::pushFramesToOutputWithMetaData(const RVMetaData& metaData) {
    if (!frameQueue_ || frameQueue_->empty()) return;
    std::shared_ptr<RVNALUFrame> frame;
    if (frameQueue_->size() == 1) {
        frame = frameQueue_->front();
    } else {
        uint64_t total = 0;
        for (const auto& f : *frameQueue_) total += f->dataSize();
        auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
        if (!buffer) return;
        uint8_t* p = buffer;
        for (const auto& f : *frameQueue_) {
            std::memcpy(p, f->data(), static_cast<size_t>(f->dataSize()));
            p += f->dataSize();
        }
        frame = RVNALUFrame::frameWithType(frameQueue_->front()->type(), nullptr, 0);
        frame->setData(buffer);
        frame->setDataSize(total);
    }
    const auto output = outputObject();
    // The SPS and PPS go out once, before the first IDR group since configSent_ was last cleared.
    // If they are not extracted yet, a later IDR sends them.
    if (frame->type() == 5 && !configSent_.load()) {
        std::vector<uint8_t> sps, pps;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sps = sps_;
            pps = pps_;
        }
        if (!sps.empty() && !pps.empty()) {
            configSent_ = true;
            RVH264Packetizer::pushSpsPps(output, *RVNALUFrame::frameWithBytes(7, sps), *RVNALUFrame::frameWithBytes(8, pps),
                                         metaData);
        }
    }
    if (auto d = delegate()) d->didEncodeAFrameSize(shared_from_this(), frame->dataSize());
    // The pending SEI message is handed over with each coded picture.
    RVPushCodedPicture(output, *frame, metaData, seiMessage_);
}

void RVOldH264Encoder::pushBuffer(const platform::PixelBufferPtr& pixelBuffer, const RVMetaData& metaData) {
    // Frames are dropped while a finished movie waits for its parameter sets to be read.
    if (endingSource_.load()) return;
    if (!pixelBuffer) {
        RVLogError(kRVLogTagEncode, "error:pixel buffer is NULL");
        return;
    }
    int index;
    int64_t count;
    platform::AssetWriterPtr writer;
    std::shared_ptr<platform::AssetWriterInputPixelBufferAdaptor> adaptor;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        index = static_cast<int>(currentWriterIndex_);
        count = frameCount_;
        writer = assetWriters_[index];
        adaptor = pixelBuffers_[index];
    }
    using Status = platform::AssetWriter::Status;
    // A missing slot or a writer that has stopped forces a swap to the other slot. This frame is
    // dropped.
    if (!writer || !adaptor || writer->status() == Status::Completed || writer->status() == Status::Failed ||
        writer->status() == Status::Cancelled) {
        onWriterQueue([this] { swapWriters(true); });
        return;
    }
    // A writer that is not ready drops the frame without counting it, so sample times stay
    // consecutive.
    if (!adaptor->assetWriterInput()->isReadyForMoreMediaData() || !isWritterRunning_.load() ||
        writer->status() != Status::Writing)
        return;

    // The time is frameCount_ ticks at fps ticks per second, matching the time scales set in
    // setupWriter.
    const platform::SampleTime time = platform::SampleTime::make(count, frameRateOf(videoStreamingConfiguration()));
    try {
        {
            // The buffer is locked read-only only while it is appended.
            platform::PixelBuffer::ScopedLock lock(*pixelBuffer, platform::PixelBuffer::kLockReadOnly);
            adaptor->appendPixelBuffer(pixelBuffer, time);
        }
        // The file is read back before the frame is counted, because swapWriters may reset
        // lastFilePosition_ and switch files.
        readNalu(tmpFilePaths_[index], metaData);
        onWriterQueue([this] { swapWriters(false); });
    } catch (const platform::Exception& e) {
        RVLogError(kRVLogTagEncode,
                   "error:PixelBufferAdaptor exception: %s, writer: %p, adaptor: %p, time: %s, current idx: %ld, app "
                   "state: %lu, current thread: %s, queue: %s",
                   e.what(), static_cast<const void*>(writer.get()), static_cast<const void*>(adaptor.get()),
                   timeDescription(time), static_cast<long>(index),
                   static_cast<unsigned long>(platform::Application::shared()->state()), currentThreadDescription(),
                   writerContextQueue_->label());
        onWriterQueue([this] { swapWriters(true); });
    }
}

void RVOldH264Encoder::pushSEIMessage(const RVSEIMessage& message) { seiMessage_.set(message); }

void RVOldH264Encoder::setOutput(const std::shared_ptr<RVOutputProtocol>& output) { links_.setOutput(output); }

std::shared_ptr<RVOutputProtocol> RVOldH264Encoder::outputObject() const { return links_.output(); }

std::shared_ptr<RVEncoderDelegate> RVOldH264Encoder::delegate() const { return links_.delegate(); }

void RVOldH264Encoder::setDelegate(std::weak_ptr<RVEncoderDelegate> delegate) { links_.setDelegate(delegate); }

// A missing configuration or an equal one is ignored.
void RVOldH264Encoder::reloadVideoStreamingConfiguration(const std::optional<RVVideoStreamingConfiguration>& configuration) {
    if (!configuration || *configuration == videoStreamingConfiguration()) return;
    configuration->validate();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const RVVideoStreamingConfiguration& old = videoStreamingConfiguration_;
        // The stored parameter sets describe the old picture size, profile and frame rate:
        // when one of those changes they are taken again from a new movie.
        if (old.videoSize() != configuration->videoSize() || old.videoProfileLevel() != configuration->videoProfileLevel() ||
            old.expectedSourceVideoFrameRate() != configuration->expectedSourceVideoFrameRate()) {
            sps_.clear();
            pps_.clear();
        }
        videoStreamingConfiguration_ = *configuration;
    }
    // Rebuilds the idle slot with the new settings. The forced swap then makes it current and
    // rebuilds the other slot, so both writers use the new configuration.
    onWriterQueue([this] {
        const int idle = 1 - static_cast<int>(currentWriterIndex());
        teardownWriter(idle);
        setupWriter(idle);
        swapWriters(true);
    });
    // Clearing configSent_ makes the parameter sets go out again before the next IDR.
    configSent_ = false;
}

RVVideoStreamingConfiguration RVOldH264Encoder::videoStreamingConfiguration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return videoStreamingConfiguration_;
}

std::vector<uint8_t> RVOldH264Encoder::sps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sps_;
}

std::vector<uint8_t> RVOldH264Encoder::pps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pps_;
}

bool RVOldH264Encoder::hasParameterSets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !sps_.empty() && !pps_.empty();
}

int64_t RVOldH264Encoder::frameCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frameCount_;
}

int64_t RVOldH264Encoder::currentWriterIndex() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentWriterIndex_;
}

int64_t RVOldH264Encoder::lastFilePosition() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastFilePosition_;
}

// Indexes other than 0 and 1 give null.
platform::AssetWriterPtr RVOldH264Encoder::assetWriter(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index == 0 || index == 1 ? assetWriters_[index] : nullptr;
}
