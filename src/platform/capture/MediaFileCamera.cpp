// The media-file camera: libavformat demuxes, libavcodec decodes, libswscale turns each
// picture into BGRA at the size it is delivered in (scaling down in the same pass). Frames
// are due at their presentation times measured from when production started; at the end of
// the file it seeks back to the start and goes on, the times continuing one file-length
// later.
#include <algorithm>
#include <cmath>

#include <tidecast/platform/capture/CaptureDevice.h>
#include "platform/media/LibavLog.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace platform {

struct MediaFileCamera::Decoder {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwsContext* sws = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    AVRational timeBase{1, 1};
    double frameRate = 25;
    int width = 0;
    int height = 0;
    bool drained = false;  // the decoder was flushed at the end of the file

    ~Decoder() {
        if (sws) sws_freeContext(sws);
        if (frame) av_frame_free(&frame);
        if (packet) av_packet_free(&packet);
        if (codec) avcodec_free_context(&codec);
        if (format) avformat_close_input(&format);
    }

    ErrorPtr open(const std::string& path) {
        platform::media::routeLibavLog();
        if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
            format = nullptr;
            return Error::make(kCaptureErrorDomain, 1, "Couldn't open the video file");
        }
        if (avformat_find_stream_info(format, nullptr) < 0) {
            return Error::make(kCaptureErrorDomain, 2, "Couldn't read the video file");
        }
        const AVCodec* decoder = nullptr;
        stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
        if (stream < 0 || !decoder) return Error::make(kCaptureErrorDomain, 3, "The file has no video stream");
        AVStream* st = format->streams[stream];
        codec = avcodec_alloc_context3(decoder);
        if (!codec || avcodec_parameters_to_context(codec, st->codecpar) < 0 ||
            avcodec_open2(codec, decoder, nullptr) < 0) {
            return Error::make(kCaptureErrorDomain, 4, "Couldn't open the video decoder");
        }
        timeBase = st->time_base;
        AVRational rate = av_guess_frame_rate(format, st, nullptr);
        if (rate.num > 0 && rate.den > 0) frameRate = av_q2d(rate);
        width = codec->width;
        height = codec->height;
        if (width <= 0 || height <= 0 || width > PixelBuffer::kMaxDimension || height > PixelBuffer::kMaxDimension) {
            return Error::make(kCaptureErrorDomain, 5, "The video has no usable picture size");
        }
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (!packet || !frame) return Error::make(kCaptureErrorDomain, 6, "Out of memory");
        return nullptr;
    }

    bool rewind() {
        drained = false;
        avcodec_flush_buffers(codec);
        return av_seek_frame(format, stream, 0, AVSEEK_FLAG_BACKWARD) >= 0 ||
               avformat_seek_file(format, stream, INT64_MIN, 0, INT64_MAX, 0) >= 0;
    }

    // The next decoded picture into `frame`; false at the end of the file (or on an error).
    bool next() {
        for (;;) {
            int rc = avcodec_receive_frame(codec, frame);
            if (rc == 0) return true;
            if (rc != AVERROR(EAGAIN)) return false;  // end of stream or error
            if (drained) return false;
            rc = av_read_frame(format, packet);
            if (rc < 0) {
                drained = true;
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            if (packet->stream_index == stream) avcodec_send_packet(codec, packet);
            av_packet_unref(packet);
        }
    }

    // Seconds of the current picture (its best-effort timestamp).
    double seconds(double fallback) const {
        int64_t ts = frame->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = frame->pts;
        return ts == AV_NOPTS_VALUE ? fallback : ts * av_q2d(timeBase);
    }

    bool convert(PixelBuffer& out) {
        sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                   out.width(), out.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr,
                                   nullptr);
        if (!sws) return false;
        PixelBuffer::ScopedLock lock(out, 0);
        uint8_t* dst[4] = {out.baseAddress(), nullptr, nullptr, nullptr};
        int dstStride[4] = {static_cast<int>(out.bytesPerRow()), 0, 0, 0};
        return sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride) > 0;
    }
};

Size MediaFileCamera::deliveredSize(int width, int height, const Size& bound) {
    const double scale = std::min({1.0, bound.width / width, bound.height / height});
    if (!(scale > 0) || scale >= 1) return {static_cast<double>(width), static_cast<double>(height)};
    // Whole pixels inside the bound (a hair of slack against 0.9999... products).
    return {std::max(1.0, std::floor(width * scale + 1e-9)), std::max(1.0, std::floor(height * scale + 1e-9))};
}

std::shared_ptr<MediaFileCamera> MediaFileCamera::create(const std::string& path, int64_t position,
                                                         CaptureDeviceCapabilities caps, ErrorPtr* error) {
    auto decoder = std::make_unique<Decoder>();
    if (ErrorPtr e = decoder->open(path)) {
        if (error) *error = e;
        return nullptr;
    }
    const double rate = std::max(1.0, std::round(decoder->frameRate));
    std::vector<CaptureDeviceFormatPtr> formats;
    if (!caps.formats.empty()) {
        // The host's sizes are bounds: each keeps its size, the rate is the file's.
        for (const auto& f : caps.formats) {
            if (f) formats.push_back(CaptureDeviceFormat::create(f->width(), f->height(), {{1, rate}},
                                                                 f->videoMaxZoomFactor()));
        }
    }
    if (formats.empty()) {
        // The file's own size within the largest preset, then every preset size below it.
        const Size own = deliveredSize(decoder->width, decoder->height, kLargestPictureSize);
        formats.push_back(CaptureDeviceFormat::create(static_cast<int>(own.width), static_cast<int>(own.height),
                                                      {{1, rate}}, 16));
        for (const auto& preset : kPresetPictureSizes) {
            if (preset.width <= own.width && preset.height <= own.height && preset != own) {
                formats.push_back(CaptureDeviceFormat::create(static_cast<int>(preset.width),
                                                              static_cast<int>(preset.height), {{1, rate}}, 16));
            }
        }
    }
    caps.formats.clear();
    auto camera = std::shared_ptr<MediaFileCamera>(new MediaFileCamera(path, position, std::move(caps), formats));
    camera->decoder_ = std::move(decoder);
    return camera;
}

namespace {
std::atomic<uint64_t> mediaFileCameraCount{0};
}

MediaFileCamera::MediaFileCamera(std::string path, int64_t position, CaptureDeviceCapabilities caps,
                                 std::vector<CaptureDeviceFormatPtr> formats)
    : CaptureDevice("mediafile-" + std::to_string(mediaFileCameraCount.fetch_add(1)), "Media File Camera", position,
                    std::move(caps), std::move(formats)),
      path_(std::move(path)) {}

MediaFileCamera::~MediaFileCamera() = default;

void MediaFileCamera::beginProducing() {
    ++generation_;
    if (!decoder_->rewind()) RVLogWarn(kRVLogTagCapture, "media file camera: cannot rewind %s", path_.c_str());
    plays_.fetch_add(1);
    startNs_ = Clock::monotonicNs();
    loopOffset_ = 0;
    emitted_ = 0;
    decodeNext();
}

void MediaFileCamera::endProducing() { ++generation_; }

void MediaFileCamera::decodeNext() {
    Decoder& d = *decoder_;
    const double frameSeconds = 1.0 / (d.frameRate > 0 ? d.frameRate : 25);
    if (!d.next()) {
        // The end: play the file again from its start, one file length later.
        if (emitted_ == 0 || !d.rewind() || !d.next()) {
            RVLogWarn(kRVLogTagCapture, "media file camera: no picture in %s", path_.c_str());
            return;
        }
        loopOffset_ += (lastTime_ - firstTime_) + frameSeconds;
        plays_.fetch_add(1);
        emitted_ = 0;
    }
    const double fileTime = d.seconds(static_cast<double>(emitted_) * frameSeconds);
    if (emitted_ == 0) firstTime_ = fileTime;
    lastTime_ = std::max(lastTime_, fileTime);
    if (emitted_ == 0) lastTime_ = fileTime;
    const double due = loopOffset_ + std::max(0.0, fileTime - firstTime_);
    ++emitted_;

    // Never larger than the active format: a bigger picture is scaled down by the conversion
    // itself, a smaller one is delivered as it is.
    const auto format = activeFormat();
    const Size size = format ? deliveredSize(d.frame->width, d.frame->height,
                                             {static_cast<double>(format->width()), static_cast<double>(format->height())})
                             : Size{static_cast<double>(d.frame->width), static_cast<double>(d.frame->height)};
    PixelBufferPtr out = makeFrameBuffer(static_cast<int>(size.width), static_cast<int>(size.height));
    if (!out || !d.convert(*out)) return;
    SampleTimingInfo timing;
    timing.duration = SampleTime::make(static_cast<int64_t>(std::llround(frameSeconds * 1e6)), 1'000'000);
    timing.presentationTimeStamp = SampleTime::make(static_cast<int64_t>(std::llround(due * 1e6)), 1'000'000);

    const uint64_t dueNs = startNs_ + static_cast<uint64_t>(due * 1e9);
    const uint64_t now = Clock::monotonicNs();
    const uint64_t generation = generation_;
    std::weak_ptr<CaptureDevice> weak = weak_from_this();
    auto deliver = [weak, out, timing, generation] {
        auto self = std::static_pointer_cast<MediaFileCamera>(weak.lock());
        if (!self || self->generation_ != generation) return;
        self->emitFrame(out, timing);
        self->decodeNext();
    };
    if (dueNs <= now) {
        deviceQueue()->async(std::move(deliver));
    } else {
        deviceQueue()->asyncAfter(std::chrono::nanoseconds(dueNs - now), std::move(deliver));
    }
}

}  // namespace platform
