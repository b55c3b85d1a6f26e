/*
 * Drives one H.264 movie from pixel buffers. startWriting opens the x264 encoder, an I420
 * converter, an exclusively created file and a libavformat "mov" muxer that writes through custom
 * I/O callbacks on the file descriptor; each append converts, encodes, wraps the access unit in a
 * packet, then writes and flushes it before returning. All writer state sits behind mutex_, and
 * failures in startWriting and append go through failLocked, which records the error, sets Failed
 * and tears down the Muxer. Calls must come in order: addInput, startWriting,
 * startSessionAtSourceTime, appends, then finishWriting or cancelWriting. Inputs and adaptors
 * reach the writer through a weak pointer guarded by the input's own mutex.
 */
#include "platform/media/AssetWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/media/I420Converter.h"
#include "platform/media/LibavLog.h"
#include "platform/media/X264Encoder.h"
#include <tidecast/platform/runtime/DispatchQueue.h>
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace platform {

namespace {

// Ticks per second used when the input's media time scale is not positive; also the Muxer's
// starting time base.
constexpr int32_t kDefaultTimeScale = 600;
// Size of the av_malloc'ed buffer handed to avio_alloc_context; after that the AVIOContext owns
// it, and the Muxer destructor frees it through pb->buffer because avio may replace it.
constexpr int kIOBufferSize = 64 * 1024;

// Example: 0 or -5 gives 600, while 90000 stays 90000.
int32_t timeScaleOf(int32_t v) { return v > 0 ? v : kDefaultTimeScale; }

// AVIO write callback: loops until all `size` bytes are out because write() may write only part,
// retries on EINTR, and turns any other failure into a negative AVERROR code, which avio keeps in
// pb->error.
int writeToFile(void* opaque, uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, buf + done, size_t(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
    }
    return size;
}

// AVIO seek callback: AVSEEK_SIZE asks for the file length, answered from fstat; other whence
// values go to lseek with the AVSEEK_FORCE bit cleared, since lseek does not know that bit.
int64_t seekInFile(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t r = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

// Turns a libav error code into text for error descriptions.
std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

// The open movie: file, muxer and encoder.
struct AssetWriter::Muxer {
    // Owned descriptor, -1 until opened; it must outlive format->pb, whose opaque pointer points
    // at this very field.
    int fd = -1;
    AVFormatContext* format = nullptr;
    AVStream* stream = nullptr;
    // The media time scale as a time base; append converts SampleTime into it, then rescales
    // packets to the stream's base.
    AVRational inputTimeBase{1, kDefaultTimeScale};
    // One frame in input-time-base ticks, derived from the media scale and frame rate, never below
    // 1.
    int64_t frameDuration = 1;  // input time base
    std::unique_ptr<X264Encoder> encoder;
    std::unique_ptr<I420Converter> converter;

    // Frees the AVIO buffer and context before the format context, because with custom I/O
    // avformat_free_context leaves pb alone; then closes the file. No trailer is written here.
    ~Muxer() {
        if (format) {
            if (format->pb) {
                av_freep(&format->pb->buffer);
                avio_context_free(&format->pb);
            }
            avformat_free_context(format);
        }
        if (fd >= 0) ::close(fd);
    }
};

// The constructor is private, so make_shared cannot reach it; the input starts attached to no
// writer.
std::shared_ptr<AssetWriterInput> AssetWriterInput::create(MediaType mediaType, const VideoOutputSettings& settings) {
    return std::shared_ptr<AssetWriterInput>(new AssetWriterInput(mediaType, settings));
}

// Copies the weak writer pointer under the input's mutex and asks the writer only after releasing
// it, so it never waits on the writer's mutex while holding the input's, the reverse of addInput's
// lock order.
bool AssetWriterInput::isReadyForMoreMediaData() const {
    std::shared_ptr<AssetWriter> writer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writer = writer_.lock();
    }
    return writer && writer->readyForMoreMediaData();
}

std::shared_ptr<AssetWriterInputPixelBufferAdaptor> AssetWriterInputPixelBufferAdaptor::create(
    std::shared_ptr<AssetWriterInput> input) {
    if (!input) throw Exception("NSInvalidArgumentException", "a pixel buffer adaptor needs an input");
    return std::shared_ptr<AssetWriterInputPixelBufferAdaptor>(new AssetWriterInputPixelBufferAdaptor(std::move(input)));
}

// Same lock pattern as isReadyForMoreMediaData; throws when the input was never added or its
// writer is already gone.
bool AssetWriterInputPixelBufferAdaptor::appendPixelBuffer(const PixelBufferPtr& pixelBuffer, SampleTime time) {
    std::shared_ptr<AssetWriter> writer;
    {
        std::lock_guard<std::mutex> lock(input_->mutex_);
        writer = input_->writer_.lock();
    }
    if (!writer)
        throw Exception("NSInternalInconsistencyException",
                        "Cannot append pixel buffer: the input is not attached to a writer");
    return writer->append(pixelBuffer, time);
}

AssetWriter::AssetWriter(std::string path) : path_(std::move(path)) {}

// Drops any open muxer without a trailer, so a writer destroyed mid-write leaves the file as
// written so far.
AssetWriter::~AssetWriter() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked(false);
}

// Only a non-empty path and an exact match with kFileTypeQuickTimeMovie succeed; the file itself
// is not touched until startWriting.
std::shared_ptr<AssetWriter> AssetWriter::create(const std::string& path, const std::string& fileType, ErrorPtr* error) {
    if (path.empty() || fileType != kFileTypeQuickTimeMovie) {
        if (error)
            *error = Error::make(kAssetWriterErrorDomain, kAssetWriterErrorUnknown,
                                 path.empty() ? "no output path" : "unsupported file type " + fileType);
        return nullptr;
    }
    return std::shared_ptr<AssetWriter>(new AssetWriter(path));
}

int32_t AssetWriter::movieTimeScale() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return movieTimeScale_;
}

// Read only by startWriting; zero or less leaves the muxer's movie_timescale option unset.
void AssetWriter::setMovieTimeScale(int32_t timeScale) {
    std::lock_guard<std::mutex> lock(mutex_);
    movieTimeScale_ = timeScale;
}

bool AssetWriter::canAddInput(const std::shared_ptr<AssetWriterInput>& input) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only one input, only before startWriting, and only video; the settings checks follow.
    if (!input || input_ || status_ != Status::Unknown || input->mediaType() != MediaType::kVideo) return false;
    const VideoOutputSettings& s = input->outputSettings();
    // Example: 1920x1080 passes, while 1921x1080 or 1x1 fail; both sides must be even and at least
    // 2.
    if (s.codec != FormatDescription::kCodecH264 || s.width < 2 || s.height < 2 || (s.width % 2) || (s.height % 2) ||
        s.width > PixelBuffer::kMaxDimension || s.height > PixelBuffer::kMaxDimension)
        return false;
    if (s.compression.allowFrameReordering || s.compression.averageBitRate < 0 || s.compression.maxKeyFrameInterval < 0)
        return false;
    // An empty profile level is allowed and later means main profile.
    if (!s.compression.profileLevel.empty() && !parseH264ProfileLevel(s.compression.profileLevel)) return false;
    return true;
}

// canAddInput takes and releases the writer's mutex itself, so the check and the assignment are
// separate critical sections; the input's mutex is then taken inside the writer's.
void AssetWriter::addInput(const std::shared_ptr<AssetWriterInput>& input) {
    if (!canAddInput(input)) throw Exception("NSInvalidArgumentException", "Cannot add input to the asset writer");
    std::lock_guard<std::mutex> lock(mutex_);
    input_ = input;
    std::lock_guard<std::mutex> inputLock(input->mutex_);
    input->writer_ = weak_from_this();
}

// Called with the writer's mutex held; keeps only the latest error and drops the muxer, so later
// calls see Failed and no file descriptor stays open.
void AssetWriter::failLocked(const std::string& description) {
    RVLogError(kRVLogTagEncode, "asset writer %s: %s", path_, description);
    error_ = Error::make(kAssetWriterErrorDomain, kAssetWriterErrorUnknown, description);
    status_ = Status::Failed;
    closeLocked(false);
}

// With writeTrailer, av_write_trailer writes the 'moov' box; a trailer or flush error sets Failed
// directly, which finishWriting then leaves as it is. The muxer is dropped in every case, closing
// the file.
void AssetWriter::closeLocked(bool writeTrailer) {
    if (!muxer_) return;
    if (writeTrailer) {
        const int rc = av_write_trailer(muxer_->format);
        if (rc >= 0) avio_flush(muxer_->format->pb);
        if (rc < 0 || muxer_->format->pb->error < 0) {
            error_ = Error::make(kAssetWriterErrorDomain, kAssetWriterErrorUnknown,
                                 "could not finish the movie: " + avError(rc < 0 ? rc : muxer_->format->pb->error));
            status_ = Status::Failed;
        }
    }
    muxer_.reset();
}

bool AssetWriter::startWriting() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first call does work; later calls just report whether the writer is writing, and a
    // failed writer is not retried.
    if (status_ != Status::Unknown) return status_ == Status::Writing;
    if (!input_) {
        failLocked("no input to write");
        return false;
    }
    const VideoOutputSettings& s = input_->outputSettings();
    const int32_t mediaScale = timeScaleOf(input_->mediaTimeScale());
    auto m = std::make_unique<Muxer>();

    X264Settings x;
    x.width = s.width;
    x.height = s.height;
    // A missing frame rate means 30 fps. Example: 29.97 rounds to 30 for x264, while frameDuration
    // below uses the unrounded value: 600 / 29.97 gives 20 ticks.
    const double fps = s.compression.expectedSourceFrameRate > 0 ? s.compression.expectedSourceFrameRate : 30.0;
    x.frameRate = std::max(1, static_cast<int>(std::lround(fps)));
    x.timebase = mediaScale;
    x.keyFrameInterval = s.compression.maxKeyFrameInterval;
    x.averageBitRate = s.compression.averageBitRate;
    // canAddInput already accepted a non-empty profile level, so dereferencing the parsed optional
    // relies on that check.
    const auto level = s.compression.profileLevel.empty() ? std::optional<H264ProfileLevel>(H264ProfileLevel{"main", -1})
                                                          : parseH264ProfileLevel(s.compression.profileLevel);
    x.profile = level->profile;
    x.level = level->level;
    // CABAC is off only for the baseline profile.
    x.cabac = level->profile != "baseline";
    std::string why;
    // Opened before the file is created, so settings x264 refuses leave no file behind; its SPS
    // and PPS feed the avcC record below.
    m->encoder = X264Encoder::open(x, &why);
    if (!m->encoder) {
        failLocked("encoder: " + why);
        return false;
    }
    m->converter = std::make_unique<I420Converter>(s.width, s.height);
    m->inputTimeBase = AVRational{1, mediaScale};
    m->frameDuration = std::max<int64_t>(1, std::llround(mediaScale / fps));

    // O_EXCL fails when the path already exists and O_NOFOLLOW refuses a symbolic link as the last
    // component; mode 0600 is further narrowed by the umask.
    m->fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m->fd < 0) {
        failLocked(std::string("cannot create the movie file: ") + std::strerror(errno));
        return false;
    }
    // Before this line an early return destroys `m` locally; from here on failLocked's reset of
    // muxer_ closes the descriptor and frees the format context.
    muxer_ = std::move(m);
    Muxer& mx = *muxer_;
    media::routeLibavLog();
    // The filename is null because all output goes through the custom AVIOContext below.
    if (avformat_alloc_output_context2(&mx.format, nullptr, "mov", nullptr) < 0 || !mx.format) {
        failLocked("no mov muxer");
        return false;
    }
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIOBufferSize));
    // write_flag 1 and no read callback; opaque is the Muxer's fd field, which lives as long as
    // the AVIOContext.
    mx.format->pb = buffer ? avio_alloc_context(buffer, kIOBufferSize, 1, &mx.fd, nullptr, writeToFile, seekInFile) : nullptr;
    if (!mx.format->pb) {
        // If avio_alloc_context failed, the buffer is still ours to free; av_free accepts null.
        av_free(buffer);
        failLocked("out of memory");
        return false;
    }
    // Tells libavformat not to close pb itself; the Muxer destructor frees it.
    mx.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    mx.stream = avformat_new_stream(mx.format, nullptr);
    if (!mx.stream) {
        failLocked("out of memory");
        return false;
    }
    // Only a request; avformat_write_header may settle on another stream time base, which is why
    // append rescales packets from inputTimeBase.
    mx.stream->time_base = mx.inputTimeBase;
    AVCodecParameters* par = mx.stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = s.width;
    par->height = s.height;
    // The avcC record goes into extradata, padded with AV_INPUT_BUFFER_PADDING_SIZE zero bytes as
    // libavcodec requires, and from it the mov muxer writes the sample description.
    const std::vector<uint8_t> avcC = makeAvcDecoderConfigurationRecord(mx.encoder->sps(), mx.encoder->pps());
    par->extradata = static_cast<uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    // An empty record also fails here; allocated extradata is then freed along with the stream
    // when the format context is.
    if (!par->extradata || avcC.empty()) {
        failLocked("no decoder configuration");
        return false;
    }
    std::memcpy(par->extradata, avcC.data(), avcC.size());
    par->extradata_size = static_cast<int>(avcC.size());

    // Plain QuickTime layout: samples go to the file as they come, the header at the end.
    AVDictionary* options = nullptr;
    // The track time scale equals the media scale, so the packet rescale in append normally leaves
    // times unchanged.
    av_dict_set_int(&options, "video_track_timescale", mediaScale, 0);
    if (movieTimeScale_ > 0) av_dict_set_int(&options, "movie_timescale", movieTimeScale_, 0);
    // avformat_write_header consumes the options it recognises and leaves the rest in the
    // dictionary, which is freed either way.
    const int rc = avformat_write_header(mx.format, &options);
    av_dict_free(&options);
    if (rc < 0) {
        failLocked("cannot write the movie header: " + avError(rc));
        return false;
    }
    // Flushed so the header bytes reach the file, and any write error shows in pb->error, before
    // the status turns to writing.
    avio_flush(mx.format->pb);
    if (mx.format->pb->error < 0) {
        failLocked("cannot write the movie header: " + avError(mx.format->pb->error));
        return false;
    }
    status_ = Status::Writing;
    return true;
}

void AssetWriter::startSessionAtSourceTime(SampleTime time) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != Status::Writing || !input_)
        throw Exception("NSInternalInconsistencyException", "Cannot start a session: the writer is not writing");
    if (!time.isNumeric()) throw Exception("NSInvalidArgumentException", "Cannot start a session at an invalid time");
    // Example: media scale 600 and a start of 3 s give sessionStart_ 1800; appends subtract it, so
    // that instant becomes time 0.
    sessionStart_ = time.convertScale(timeScaleOf(input_->mediaTimeScale())).value;
    sessionStarted_ = true;
}

// Checks state only; the given time is not stored and does not change what is written.
void AssetWriter::endSessionAtSourceTime(SampleTime time) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != Status::Writing || !sessionStarted_)
        throw Exception("NSInternalInconsistencyException", "Cannot end a session that was not started");
}

bool AssetWriter::readyForMoreMediaData() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_ == Status::Writing && !finishing_;
}

// Runs the whole pipeline on the caller's thread under the writer's mutex, so concurrent appends
// and status queries wait for encoding and file I/O.
bool AssetWriter::append(const PixelBufferPtr& pixelBuffer, SampleTime time) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != Status::Writing || finishing_ || !sessionStarted_)
        throw Exception("NSInternalInconsistencyException",
                        "Cannot append pixel buffer: the writer is not writing or its session has not started");
    if (!pixelBuffer) throw Exception("NSInvalidArgumentException", "Cannot append a null pixel buffer");
    if (!time.isNumeric()) throw Exception("NSInvalidArgumentException", "Cannot append at an invalid time");
    Muxer& m = *muxer_;
    // Example: scale 600, sessionStart_ 1800, a frame at 3.5 s gives t = 2100 - 1800 = 300.
    // lastTime_ starts at -1, so the first frame may sit at exactly 0; equal or falling times fail
    // the writer.
    const int64_t t = time.convertScale(m.inputTimeBase.den).value - sessionStart_;
    if (t < 0 || t <= lastTime_) {
        failLocked("presentation times must rise and not precede the session start");
        return false;
    }
    I420Picture picture;
    // From here on any failure fails the whole writer, not just this frame.
    if (!m.converter->convert(*pixelBuffer, picture)) {
        failLocked("unsupported pixel format " + fourCharString(pixelBuffer->pixelFormatType()));
        return false;
    }
    X264Encoder::Output out;
    if (!m.encoder->encode(picture, t, out)) {
        failLocked("the encoder failed");
        return false;
    }
    AVPacket* packet = av_packet_alloc();
    if (!packet || av_new_packet(packet, static_cast<int>(out.accessUnit.size())) < 0) {
        av_packet_free(&packet);
        failLocked("out of memory");
        return false;
    }
    std::memcpy(packet->data, out.accessUnit.data(), out.accessUnit.size());
    packet->stream_index = 0;
    // pts and dts are both t, which relies on canAddInput having rejected frame reordering.
    packet->pts = packet->dts = t;
    // Every packet gets the nominal frame duration, whatever gap follows to the next frame.
    packet->duration = m.frameDuration;
    if (out.keyFrame) packet->flags |= AV_PKT_FLAG_KEY;
    // Converts pts, dts and duration from the media scale to the time base the muxer settled on in
    // avformat_write_header.
    av_packet_rescale_ts(packet, m.inputTimeBase, m.stream->time_base);
    // The packet stays ours and is freed right after; the flush puts the sample in the file before
    // append returns.
    int rc = av_write_frame(m.format, packet);
    av_packet_free(&packet);
    if (rc >= 0) {
        avio_flush(m.format->pb);
        rc = m.format->pb->error;
    }
    if (rc < 0) {
        failLocked("cannot write the frame: " + avError(rc));
        return false;
    }
    lastTime_ = t;
    return true;
}

// The completion always runs on the global dispatch queue, never on the caller's thread, even when
// there is nothing to finish; a null completion becomes a no-op in that case.
void AssetWriter::finishWriting(std::function<void()> completion) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ == Status::Writing && !finishing_) {
            finishing_ = true;
        } else {
            completion = completion ? completion : [] {};
            DispatchQueue::global()->async(std::move(completion));
            return;
        }
    }
    // The lambda holds a shared_ptr to the writer, keeping it alive until the trailer is written.
    // finishing_ keeps appends out meanwhile, and the status is checked again because
    // cancelWriting may run in between.
    DispatchQueue::global()->async([self = shared_from_this(), completion = std::move(completion)] {
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (self->status_ == Status::Writing) {
                self->closeLocked(true);
                // closeLocked sets Failed when the trailer or flush fails; only a status still at
                // Writing becomes Completed.
                if (self->status_ == Status::Writing) self->status_ = Status::Completed;
            }
            self->finishing_ = false;
        }
        if (completion) completion();
    });
}

// Works before startWriting too; completed, failed or cancelled writers stay unchanged. The
// partial file stays on disk as written.
void AssetWriter::cancelWriting() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != Status::Writing && status_ != Status::Unknown) return;
    closeLocked(false);
    status_ = Status::Cancelled;
}

AssetWriter::Status AssetWriter::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

ErrorPtr AssetWriter::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

}  // namespace platform
