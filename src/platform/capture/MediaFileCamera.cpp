// The media-file camera: libavformat demuxes, libavcodec decodes (on its own threads),
// libswscale turns each picture into BGRA at the size it is delivered in (scaling down in the
// same pass), in the range and with the matrix the picture states, with one converter kept
// while what it converts stays the same.
//
// Pictures are due at their presentation times measured from when production started, on the
// camera's own time line made of segments: within a segment the pictures follow at the file's
// pace, a gap between them (a pause, or pictures that failed to decode) waited out, for at most
// a minute; a new segment begins one picture interval after the last picture at each pass
// through the file, where the file's times go back, where they jump ahead in a container made
// to be joined (MPEG-TS: pieces joined into one file), and where they jump ahead further than a
// pause is waited out in any container (a damaged time: one warning a pass says where).
// At the end of the file it seeks back to its start, or opens the file again where the
// demuxer cannot seek (a raw elementary stream) or its seek gives no picture; a file whose pass
// gives one picture is a still: that picture is kept, converted once, and shown again at each
// pass. Like a camera set to a frame duration, it delivers at most one picture per active
// minimum frame duration: the pictures of a faster file are left out evenly, and those it
// keeps come that far apart.
//
// The search for the next picture reads a bounded number of packets per task on the device's
// queue, so a stop is never held up by a long run of pictures that fail; a pass (or the first
// seconds) without any picture ends production.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <tidecast/platform/capture/CaptureDevice.h>
#include <tidecast/platform/gpu/Image.h>
#include "platform/gpu/PngCheck.h"
#include "platform/media/LibavLog.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace platform {

namespace {

// libavformat's readers of image files: "image2", "image2pipe" and the "<kind>_pipe" family
// picked by the file's content. A file they read may hold one picture or several (a
// motion-JPEG stream, PNGs one after another, a numbered pattern); its pictures are held to the
// bound of every still picture, and bytes after a single picture are no picture of the file.
bool isPictureReader(const AVInputFormat* format) {
    if (!format || !format->name) return false;
    const std::string_view name = format->name;
    return name == "image2" || name == "image2pipe" || (name.size() > 5 && name.ends_with("_pipe"));
}

bool startsLikeAPng(const std::string& path) {
    static constexpr char kSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    std::ifstream in(path, std::ios::binary);
    std::array<char, 8> head{};
    return in.read(head.data(), head.size()) && std::equal(head.begin(), head.end(), kSignature);
}

std::vector<uint8_t> wholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ErrorPtr stillPictureTooLarge(int64_t width, int64_t height, const std::string& problem) {
    return Error::make(kCaptureErrorDomain, kCaptureErrorStillPictureTooLarge,
                       "the still picture of " + std::to_string(width) + " x " + std::to_string(height) +
                           " pixels is " + problem);
}

// A PNG as the image layer takes it for a picture (a watermark), judged before anything
// decodes it, and worded as the picture's refusal is, the still picture named instead: a PNG
// header, the bound of every still picture, and no damage. libavcodec would show a PNG that
// fails its checksums, and name nothing of what is wrong with a damaged one.
ErrorPtr pngRefusal(const std::vector<uint8_t>& bytes) {
    const gpu::PngRefusal refusal = gpu::pngRefusal(bytes, gpu::PngCheckExtent::kWholeFile);
    switch (refusal.kind) {
        case gpu::PngRefusal::Kind::kNone: return nullptr;
        case gpu::PngRefusal::Kind::kNotPng:
            return Error::make(kCaptureErrorDomain, kCaptureErrorCannotRead, "the still picture is not a PNG picture");
        case gpu::PngRefusal::Kind::kSize:
            return Error::make(kCaptureErrorDomain, kCaptureErrorStillPictureTooLarge,
                               "the still picture of " + refusal.words);
        case gpu::PngRefusal::Kind::kDamaged:
            return Error::make(kCaptureErrorDomain, kCaptureErrorCannotRead,
                               "the still picture cannot be decoded: " + refusal.words);
    }
    return nullptr;
}

// Why libavformat could not open the file (its code `rc`), in words.
std::string whyNotOpened(const std::string& path, int rc) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return "it does not exist";
    if (std::filesystem::is_regular_file(status)) {
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec && size == 0) return "it is empty";
    }
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    return text;
}

// The plain format of libavcodec's full-range "J" formats (JPEG pictures), *fullRange set
// for them. libswscale takes them only as their plain formats with the full range: handed one
// as it is, it warns.
AVPixelFormat plainPixelFormat(AVPixelFormat format, bool* fullRange) {
    *fullRange = true;
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
        default: *fullRange = false; return format;
    }
}

// libswscale's coefficient table (an SWS_CS_ value) for the YCbCr matrix a picture states;
// -1 for none, or one libswscale has no table for, which leaves its default (BT.601), as
// ffmpeg decodes such a picture.
int swscaleMatrix(AVColorSpace space) {
    switch (space) {
        case AVCOL_SPC_BT709: return SWS_CS_ITU709;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
        case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
        case AVCOL_SPC_FCC: return SWS_CS_FCC;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
        default: return -1;
    }
}

// What libswscale is to convert a picture from: its plain format, the range its samples are
// in where something says (1 full, 0 limited): the picture's own word, else full for a "J"
// format; and, for YCbCr, the matrix it states. -1 where nothing says, leaving libswscale's
// own default for the format (full for grey, limited for YUV; BT.601), and for RGB and palette
// pictures, which have neither.
struct ConversionSource {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int range = -1;
    int matrix = -1;
};

ConversionSource conversionSource(const AVFrame& frame) {
    bool jpegRange = false;
    ConversionSource source{plainPixelFormat(static_cast<AVPixelFormat>(frame.format), &jpegRange)};
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(source.format);
    if (!descriptor || (descriptor->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0) return source;
    if (frame.color_range == AVCOL_RANGE_JPEG) source.range = 1;
    else if (frame.color_range == AVCOL_RANGE_MPEG) source.range = 0;
    else if (jpegRange) source.range = 1;
    if (descriptor->nb_components >= 3) source.matrix = swscaleMatrix(frame.colorspace);  // grey has none
    return source;
}

// A colour as libavcodec carries it: what a stream's container states for its pictures
// (before any picture is decoded), or what a decoded picture has.
struct StatedColour {
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    bool operator==(const StatedColour&) const = default;
};

StatedColour colourOf(const AVFrame& frame) {
    return {frame.color_range, frame.colorspace, frame.color_primaries, frame.color_trc};
}

// HEVC's picture types (nal_unit_type) that matter here: leading pictures (shown before their
// key picture, sent after it) that decode from the key picture on (RADL) and those that refer
// to pictures before it (RASL); below 32, pictures (VCL), above, parameter sets and the like.
constexpr int kHevcRadlN = 6;
constexpr int kHevcRadlR = 7;
constexpr int kHevcRaslN = 8;
constexpr int kHevcRaslR = 9;
constexpr int kHevcFirstNonPicture = 32;

// The type of the first picture unit in an HEVC packet, or -1 where it has none or cannot be
// read. `lengthSize`: the size of each unit's length prefix (MP4, Matroska), 0 for start codes
// (MPEG-TS, a raw stream).
int hevcPictureType(const uint8_t* data, size_t size, int lengthSize) {
    auto pictureType = [](uint8_t header) {
        const int type = (header >> 1) & 0x3f;
        return type < kHevcFirstNonPicture ? type : -1;
    };
    if (!data) return -1;
    if (lengthSize > 0) {
        for (size_t at = 0; at + static_cast<size_t>(lengthSize) < size;) {
            size_t length = 0;
            for (int i = 0; i < lengthSize; ++i) length = (length << 8) | data[at + static_cast<size_t>(i)];
            at += static_cast<size_t>(lengthSize);
            if (length == 0 || length > size - at) return -1;
            if (const int type = pictureType(data[at]); type >= 0) return type;
            at += length;
        }
        return -1;
    }
    for (size_t at = 0; at + 3 < size; ++at) {
        if (data[at] != 0 || data[at + 1] != 0 || data[at + 2] != 1) continue;
        if (const int type = pictureType(data[at + 3]); type >= 0) return type;
        at += 2;
    }
    return -1;
}

// The leading pictures of the key picture where a pass starts decoding, which no decoder gives
// back: they follow it in decode order (before its first trailing picture), come before it on
// screen, and refer to pictures before it, which the pass does not hold. libavcodec drops them
// by design, without an error (HEVC's RASL pictures, the B-pictures of an open GOP in H.264
// and MPEG-2, as a clip cut at a key picture by stream copy into MPEG-TS or Matroska keeps
// them). A picture is told to be one by HEVC's own picture type, or by its time: earlier than
// the key picture's, or none where the key picture has one (Matroska keeps them without). One
// that comes back after all (a leading picture that refers only to the key picture) is an
// ordinary picture: it is matched by its time, or, with none, by a picture that comes back
// without one.
class LeadingPictures {
public:
    // Whether the next packet may be a leading picture (its HEVC picture type matters).
    bool open() const { return state_ == State::kOpen; }
    // A packet of the stream handed to the decoder; `hevcType`: its HEVC picture type, or -1.
    // `counted`: false for one the container marks to be dropped, which is counted there.
    void sent(const AVPacket& packet, int hevcType, bool counted) {
        const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
        if (state_ == State::kBeforeKey) {
            if (key) {
                state_ = State::kOpen;
                keyTime_ = packet.pts;
            }
            return;
        }
        if (state_ != State::kOpen) return;
        const bool rasl = hevcType == kHevcRaslN || hevcType == kHevcRaslR;
        const bool radl = hevcType == kHevcRadlN || hevcType == kHevcRadlR;  // leading, but they decode
        if (key || (hevcType >= 0 && !rasl && !radl)) {
            state_ = State::kClosed;  // a trailing picture: no leading one follows
        } else if (rasl) {
            if (counted) ++neverBack_;  // HEVC's decoder never gives these back
        } else if (keyTime_ != AV_NOPTS_VALUE && packet.pts != AV_NOPTS_VALUE && packet.pts >= keyTime_) {
            state_ = State::kClosed;
        } else if (keyTime_ != AV_NOPTS_VALUE && counted) {
            if (packet.pts != AV_NOPTS_VALUE) timed_.push_back(packet.pts);
            else ++untimed_;
        }
    }
    // A picture came back with time `pts`.
    void cameBack(int64_t pts) {
        if (pts == AV_NOPTS_VALUE) {
            if (untimed_ > 0) --untimed_;
        } else if (auto it = std::find(timed_.begin(), timed_.end(), pts); it != timed_.end()) {
            timed_.erase(it);
        }
    }
    uint64_t count() const { return timed_.size() + untimed_ + neverBack_; }
    void reset() { *this = LeadingPictures{}; }

private:
    enum class State { kBeforeKey, kOpen, kClosed };
    State state_ = State::kBeforeKey;
    int64_t keyTime_ = AV_NOPTS_VALUE;
    std::vector<int64_t> timed_;  // the times of those not come back
    uint64_t untimed_ = 0;        // those without a time not come back
    uint64_t neverBack_ = 0;      // RASL pictures
};

// Packets read in one step of the search for the next picture; the device's queue takes
// other work (a stop) between steps.
constexpr int kMediaFilePacketsPerStep = 32;

// In a container whose times may be discontinuous by nature (MPEG-TS and the like), a time
// that jumps ahead by more than this many picture intervals (and more than
// kSegmentJumpSeconds) is where two pieces were joined, and starts a new segment; shorter
// jumps are the file's own pauses. In other containers a jump ahead is a pause, up to
// kLongestPauseSeconds.
constexpr double kSegmentJumpIntervals = 5;
constexpr double kSegmentJumpSeconds = 1;

// The longest pause waited out, in any container: a time further ahead than this is no pause
// but a damaged time (or an hour, or years, of nothing to show), and starts a new segment as a
// join does, instead of holding the camera's pictures back that long.
constexpr double kLongestPauseSeconds = 60;

// A long wait for a picture (a pause in the file) is taken in steps of at most this long, so
// that a stopped production lets go of its picture soon.
constexpr auto kLongestWaitStep = std::chrono::milliseconds(250);

}  // namespace

// libswscale's converter of the camera's pictures into BGRA at the size they are delivered in,
// kept while what it converts stays the same: the picture's size, format, range and matrix,
// and the delivered size. (sws_getCachedContext cannot keep it for RGB, grey and palette
// pictures: the flags it compares with gain one of libswscale's own when it builds, so it
// built a converter again for every picture.)
struct MediaFileCamera::Converter {
    struct Key {
        int width = 0;
        int height = 0;
        AVPixelFormat format = AV_PIX_FMT_NONE;
        int range = -1;
        int matrix = -1;
        int outWidth = 0;
        int outHeight = 0;
        bool operator==(const Key&) const = default;
    };
    SwsContext* sws = nullptr;
    Key key;

    ~Converter() {
        if (sws) sws_freeContext(sws);
    }

    // `frame` into `out`; `builds` and `conversions` count converters built and pictures
    // converted.
    bool convert(const AVFrame& frame, PixelBuffer& out, std::atomic<uint64_t>& builds,
                 std::atomic<uint64_t>& conversions) {
        const ConversionSource source = conversionSource(frame);
        const Key wanted{frame.width, frame.height, source.format, source.range, source.matrix,
                         out.width(), out.height()};
        if (!sws || !(wanted == key)) {
            if (sws) sws_freeContext(sws);
            builds.fetch_add(1);
            sws = sws_getContext(wanted.width, wanted.height, wanted.format, wanted.outWidth, wanted.outHeight,
                                 AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
            key = wanted;
            if (!sws) return false;
            int* inverse = nullptr;
            int* table = nullptr;
            int sourceRange = 0, range = 0, brightness = 0, contrast = 0, saturation = 0;
            if ((wanted.range >= 0 || wanted.matrix >= 0) &&
                sws_getColorspaceDetails(sws, &inverse, &sourceRange, &table, &range, &brightness, &contrast,
                                         &saturation) >= 0) {
                sws_setColorspaceDetails(sws, wanted.matrix >= 0 ? sws_getCoefficients(wanted.matrix) : inverse,
                                         wanted.range >= 0 ? wanted.range : sourceRange, table, range, brightness,
                                         contrast, saturation);
            }
        }
        conversions.fetch_add(1);
        PixelBuffer::ScopedLock lock(out, 0);
        uint8_t* dst[4] = {out.baseAddress(), nullptr, nullptr, nullptr};
        int dstStride[4] = {static_cast<int>(out.bytesPerRow()), 0, 0, 0};
        return sws_scale(sws, frame.data, frame.linesize, 0, frame.height, dst, dstStride) > 0;
    }
};

struct MediaFileCamera::Decoder {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // The first picture of this pass, kept while the pass has given no other and no pass of
    // the file has: a pass that gives one picture makes the file a still, shown from here.
    AVFrame* first = nullptr;
    const AVCodec* decoder = nullptr;
    StatedColour containerColour;  // what the container states of the stream's colour
    int stream = -1;
    AVRational timeBase{1, 1};
    double frameRate = 25;
    int width = 0;
    int height = 0;
    bool pictureReader = false;    // the reader is one of image files (isPictureReader)
    bool severalPictures = false;  // a pass gave more than one picture
    // A still picture: a pass gave one picture, which stays in `frame` and is shown again at
    // every pass; nothing is read or decoded again. A reader's seek back to the start cannot
    // be relied on for it (image2's gives no picture on a JPEG's second pass), and bytes after
    // the picture of an image file (padding, a trailer some tools write) are no picture of it.
    bool stillHeld = false;
    bool stillShown = false;  // the held picture was given in this pass
    // The still picture (or the first picture of a pass that may prove the file a still) as
    // last converted, at its size: a still is converted once, not for every picture shown.
    PixelBufferPtr converted;
    bool seeked = false;  // this pass began with a seek back to the start
    // The container's times may jump inside a file (pieces joined into one, as MPEG-TS is
    // made to be): a jump ahead is a join there, a pause elsewhere.
    bool timesMayJump = false;
    bool drained = false;  // the decoder was flushed at the end of the file
    bool fresh = true;     // nothing has been read since the file was opened
    // This pass: video packets handed to the decoder, and pictures it gave back.
    uint64_t packetsSent = 0;
    uint64_t picturesDecoded = 0;
    // This pass: pictures that are there only to be decoded and dropped, which the decoder
    // gives no picture for: those the container marks so (an MP4's edit list, for those
    // before the start of a clip trimmed at a picture that is not a key picture), and the
    // leading pictures of the key picture the pass starts at.
    uint64_t discarded = 0;
    LeadingPictures leading;
    // The size of the length before each unit of an HEVC packet (0: start codes); -1 for
    // another codec.
    int hevcLengthSize = -1;
    // This pass: the colour of its first picture, and whether a later one had another.
    std::optional<StatedColour> passColour;
    bool passColoursDiffer = false;
    // Counts every decoder opened (the camera's count), when set.
    std::atomic<uint64_t>* openCount = nullptr;

    enum class Step { kPicture, kEnd, kMore };

    ~Decoder() {
        if (first) av_frame_free(&first);
        if (frame) av_frame_free(&frame);
        if (packet) av_packet_free(&packet);
        if (codec) avcodec_free_context(&codec);  // joins the decoder's threads
        if (format) avformat_close_input(&format);
    }

    ErrorPtr open(const std::string& path) {
        platform::media::routeLibavLog();
        if (startsLikeAPng(path)) {
            if (ErrorPtr refused = pngRefusal(wholeFile(path))) return refused;
        }
        if (const int rc = avformat_open_input(&format, path.c_str(), nullptr, nullptr); rc < 0) {
            format = nullptr;
            return Error::make(kCaptureErrorDomain, kCaptureErrorCannotOpen,
                               "Couldn't open the video file: " + whyNotOpened(path, rc));
        }
        // Any other image file is held to the bound of every still picture by the decoder's
        // own pixel limit, which refuses the picture from its header instead of allocating it.
        pictureReader = isPictureReader(format->iformat);
        timesMayJump = (format->iformat->flags & AVFMT_TS_DISCONT) != 0;
        // What the container says of each stream's colour, taken before the search for stream
        // information decodes pictures: what that decode finds (pictures that may belong to
        // a later piece of a joined file) is no word of the container.
        std::vector<StatedColour> containerColours;
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVCodecParameters* par = format->streams[i]->codecpar;
            containerColours.push_back({par->color_range, par->color_space, par->color_primaries, par->color_trc});
        }
        std::vector<AVDictionary*> streamOptions(format->nb_streams, nullptr);
        if (pictureReader) {
            for (auto& options : streamOptions) av_dict_set_int(&options, "max_pixels", gpu::Image::kMaxPixelCount, 0);
        }
        const int found = avformat_find_stream_info(format, streamOptions.empty() ? nullptr : streamOptions.data());
        for (auto& options : streamOptions) av_dict_free(&options);
        if (found < 0) return Error::make(kCaptureErrorDomain, kCaptureErrorCannotRead, "Couldn't read the video file");
        stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
        if (stream < 0 || !decoder)
            return Error::make(kCaptureErrorDomain, kCaptureErrorNoVideoStream, "The file has no video stream");
        if (static_cast<size_t>(stream) < containerColours.size()) containerColour = containerColours[stream];
        if (const AVCodecParameters* par = format->streams[stream]->codecpar; par->codec_id == AV_CODEC_ID_HEVC) {
            // An "hvcC" record (its first byte 1) gives the length size; Annex B has none.
            hevcLengthSize = par->extradata_size >= 23 && par->extradata[0] == 1 ? (par->extradata[21] & 3) + 1 : 0;
        }
        if (!openDecoder())
            return Error::make(kCaptureErrorDomain, kCaptureErrorNoDecoder, "Couldn't open the video decoder");
        AVStream* st = format->streams[stream];
        timeBase = st->time_base;
        AVRational rate = av_guess_frame_rate(format, st, nullptr);
        if (rate.num > 0 && rate.den > 0) frameRate = av_q2d(rate);
        width = codec->width;
        height = codec->height;
        if (pictureReader) {
            if (width <= 0 || height <= 0) {
                return Error::make(kCaptureErrorDomain, kCaptureErrorNoPictureSize,
                                   "the still picture cannot be read, or is larger than " +
                                       std::to_string(gpu::Image::kMaxPixelCount) + " pixels");
            }
            if (std::string problem = gpu::stillPictureSizeProblem(width, height); !problem.empty())
                return stillPictureTooLarge(width, height, problem);
        }
        if (width <= 0 || height <= 0 || width > PixelBuffer::kMaxDimension || height > PixelBuffer::kMaxDimension) {
            return Error::make(kCaptureErrorDomain, kCaptureErrorNoPictureSize, "The video has no usable picture size");
        }
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        first = av_frame_alloc();
        if (!packet || !frame || !first)
            return Error::make(kCaptureErrorDomain, kCaptureErrorOutOfMemory, "Out of memory");
        return nullptr;
    }

    // A decoder of the stream that knows only what the container states of its colour: a
    // picture then has the colour its own parameter sets state, or the last one stated before
    // it, or the container's. (A decoder keeps the colour the last parameter sets stated for
    // later pictures whose own state none: flushed after a pass through two joined pieces, it
    // would give the first piece the second's range.)
    bool openDecoder() {
        if (codec) avcodec_free_context(&codec);  // joins the decoder's threads
        if (openCount) openCount->fetch_add(1);
        codec = avcodec_alloc_context3(decoder);
        if (!codec || avcodec_parameters_to_context(codec, format->streams[stream]->codecpar) < 0) return false;
        codec->color_range = containerColour.range;
        codec->colorspace = containerColour.space;
        codec->color_primaries = containerColour.primaries;
        codec->color_trc = containerColour.transfer;
        // libavcodec's own threads (0: as many as it finds cores for): a heavy file decoded
        // on one thread falls behind its own rate.
        codec->thread_count = 0;
        codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        AVDictionary* codecOptions = nullptr;
        if (pictureReader) av_dict_set_int(&codecOptions, "max_pixels", gpu::Image::kMaxPixelCount, 0);
        const int opened = avcodec_open2(codec, decoder, &codecOptions);
        av_dict_free(&codecOptions);
        return opened >= 0;
    }

    // Whether the pass could have left the decoder a colour that is not the file's own, for
    // pictures of the next pass that state none: unless every picture to show handed to the
    // decoder in the pass came back, all in one colour, one of them may have stated another
    // (one that failed, or one still on its way through the decoder when production stopped).
    // Those it drops by design do not count: they share the parameter sets of the pictures
    // after them in their group.
    bool passMayHaveLeftAColour() const { return backlog() != 0 || passColoursDiffer; }

    // Back to the first picture by seeking: true when it did (nothing to do while nothing has
    // been read since the file was opened). Demuxers of raw elementary streams cannot. The
    // decoder is flushed, or started afresh where the pass may have left it another colour:
    // a fresh one starts all its threads and picture buffers again, which costs a heavy file a
    // longer pause and more CPU at every loop.
    bool rewind() {
        if (fresh) return true;
        if (stillHeld) {
            stillShown = false;
            return true;
        }
        const bool afresh = passMayHaveLeftAColour();
        drained = false;
        packetsSent = 0;
        picturesDecoded = 0;
        discarded = 0;
        leading.reset();
        passColour.reset();
        passColoursDiffer = false;
        av_frame_unref(first);
        converted.reset();
        seeked = true;
        if (afresh) {
            if (!openDecoder()) return false;
        } else {
            avcodec_flush_buffers(codec);
        }
        return av_seek_frame(format, stream, 0, AVSEEK_FLAG_BACKWARD) >= 0 ||
               avformat_seek_file(format, stream, INT64_MIN, 0, INT64_MAX, 0) >= 0;
    }

    // The next decoded picture into `frame` (kPicture); kEnd once the file is over and the
    // decoder drained; kMore when `packetBudget` packets were read without a picture. A
    // packet or picture the decoder refuses is skipped.
    Step next(int packetBudget) {
        if (stillHeld) {
            if (stillShown) return Step::kEnd;
            stillShown = true;
            return Step::kPicture;
        }
        int errorsInRow = 0;
        for (;;) {
            const int rc = avcodec_receive_frame(codec, frame);
            if (rc == 0) {
                ++picturesDecoded;
                leading.cameBack(frame->pts);
                if (!passColour) passColour = colourOf(*frame);
                else if (!(*passColour == colourOf(*frame))) passColoursDiffer = true;
                if (picturesDecoded == 1 && !severalPictures) {
                    av_frame_unref(first);
                    if (av_frame_ref(first, frame) < 0) av_frame_unref(first);
                } else if (picturesDecoded == 2) {
                    severalPictures = true;
                    av_frame_unref(first);
                    converted.reset();
                }
                return Step::kPicture;
            }
            if (rc == AVERROR_EOF) return Step::kEnd;
            if (rc != AVERROR(EAGAIN)) {
                // A picture that failed, told late by a decoder thread. A decoder that only
                // ever fails ends the pass.
                if (++errorsInRow > kMediaFilePacketsPerStep) return Step::kEnd;
                continue;
            }
            errorsInRow = 0;
            if (drained) return Step::kEnd;
            if (packetBudget-- <= 0) return Step::kMore;
            fresh = false;
            if (av_read_frame(format, packet) < 0) {
                drained = true;
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            if (packet->stream_index == stream) {
                ++packetsSent;
                const bool discard = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
                discarded += discard ? 1 : 0;
                const int hevcType =
                    hevcLengthSize < 0 || !leading.open()
                        ? -1
                        : hevcPictureType(packet->data, static_cast<size_t>(packet->size), hevcLengthSize);
                leading.sent(*packet, hevcType, !discard);
                avcodec_send_packet(codec, packet);  // a refused packet is a picture that failed
            }
            av_packet_unref(packet);
        }
    }

    // At the end of a pass: whether the file is a still, held from now on. A pass that gave one
    // picture makes it one; whatever else an image file's reader found in it (and sent on) is
    // then no picture that failed.
    bool holdStill() {
        if (stillHeld) return true;
        if (picturesDecoded != 1 || severalPictures || !first->buf[0]) return false;
        av_frame_unref(frame);
        av_frame_move_ref(frame, first);
        stillHeld = stillShown = true;
        if (pictureReader) {
            packetsSent = 1;
            discarded = 0;
            leading.reset();
        }
        return true;
    }

    // Whether the current picture is the still picture, or may prove to be: the first of a
    // pass while no pass has given more.
    bool mayBeStill() const { return stillHeld || (picturesDecoded == 1 && !severalPictures); }

    // Seconds of the current picture (its best-effort timestamp), when it has a time.
    std::optional<double> seconds() const {
        int64_t ts = frame->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = frame->pts;
        if (ts == AV_NOPTS_VALUE) return std::nullopt;
        return ts * av_q2d(timeBase);
    }

    double frameInterval() const { return 1.0 / (frameRate > 0 ? frameRate : 25); }

    // The pictures of this pass that are the file's to show: those handed to the decoder but
    // the ones it drops by design.
    uint64_t picturesToShow() const {
        const uint64_t dropped = discarded + leading.count();
        return packetsSent > dropped ? packetsSent - dropped : 0;
    }

    // Pictures to show handed to the decoder this pass that it has not given back: those still
    // on their way through its threads, and those that failed.
    int64_t backlog() const {
        return static_cast<int64_t>(picturesToShow()) - static_cast<int64_t>(picturesDecoded);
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
    camera->decoderOpens_.store(1);  // the decoder opened above
    decoder->openCount = &camera->decoderOpens_;
    camera->decoder_ = std::move(decoder);
    camera->converter_ = std::make_unique<Converter>();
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
    startNs_ = Clock::monotonicNs();
    timeline_ = Timeline{};
    emitted_ = 0;
    emittedSinceStart_ = 0;
    warnedFailures_ = false;
    parked_.reset();
    // The first step is a task of its own, so that a failure it meets is told after the
    // start has returned, never from inside it.
    const uint64_t generation = generation_;
    std::weak_ptr<CaptureDevice> weak = weak_from_this();
    deviceQueue()->async([weak, generation] {
        auto self = std::static_pointer_cast<MediaFileCamera>(weak.lock());
        if (!self || self->generation_ != generation || !self->toStartOfFile()) return;
        self->plays_.fetch_add(1);
        self->decodeNext();
    });
}

void MediaFileCamera::endProducing() {
    ++generation_;
    parked_.reset();
}

// A production that waits with a picture no sink took goes on: that picture is handed to the
// new sink now, and the pictures after it follow at the file's pace from it.
void MediaFileCamera::sinkReplaced() {
    if (!parked_) return;
    Parked parked = std::move(*parked_);
    parked_.reset();
    const double now = static_cast<double>(Clock::monotonicNs() - startNs_) / 1e9;
    const double late = std::max(0.0, now - parked.at);
    timeline_.delay(late);
    const double at = parked.at + late;
    parked.timing.presentationTimeStamp = SampleTime::make(static_cast<int64_t>(std::llround(at * 1e6)), 1'000'000);
    deliverWhenDue(std::move(parked.picture), parked.timing, startNs_ + static_cast<uint64_t>(at * 1e9), generation_);
}

void MediaFileCamera::fail(long code, const std::string& description) {
    ++generation_;  // nothing more of this production runs
    reportFailure(Error::make(kCaptureErrorDomain, code, description));
}

// Where the demuxer cannot seek (a raw H.264 or HEVC stream, whose reader a failed seek leaves
// at the end), the file is opened again: a rewind that fails is never taken for a file without
// pictures.
bool MediaFileCamera::toStartOfFile() { return decoder_->rewind() || openAgain(); }

// The file opened again for a pass from its start; false (production ended with the reason)
// when it cannot be.
bool MediaFileCamera::openAgain() {
    auto reopened = std::make_unique<Decoder>();
    reopened->openCount = &decoderOpens_;
    if (ErrorPtr e = reopened->open(path_)) {
        fail(e->code, "the video file cannot be read again from its start: " + e->description);
        return false;
    }
    decoder_ = std::move(reopened);
    return true;
}

// The next step on the device's queue, unless production stopped (or restarted) meanwhile.
void MediaFileCamera::continueDecoding() {
    const uint64_t generation = generation_;
    std::weak_ptr<CaptureDevice> weak = weak_from_this();
    deviceQueue()->async([weak, generation] {
        auto self = std::static_pointer_cast<MediaFileCamera>(weak.lock());
        if (self && self->generation_ == generation) self->decodeNext();
    });
}

void MediaFileCamera::decodeNext() {
    switch (decoder_->next(kMediaFilePacketsPerStep)) {
        case Decoder::Step::kPicture: deliverPicture(); return;
        case Decoder::Step::kEnd: endOfPass(); return;
        case Decoder::Step::kMore: break;
    }
    const auto timeout = firstPictureTimeout_.load();
    if (emittedSinceStart_ == 0 && Clock::monotonicNs() - startNs_ > static_cast<uint64_t>(timeout.count())) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(timeout).count());
        fail(kCaptureErrorNoPicture, std::string("the video file has no picture that can be decoded: none within ") +
                                         seconds + " s of starting, " + std::to_string(decoder_->packetsSent) +
                                         " pictures read");
        return;
    }
    continueDecoding();
}

// The end of the file: tell what failed, then play it again from its start, one picture
// interval after the last picture. A pass without a single picture ends production: the file
// has none to show.
void MediaFileCamera::endOfPass() {
    if (emitted_ == 0 && decoder_->seeked) {
        // The reader's seek back to the start gave nothing: this pass starts again from the
        // file opened anew.
        if (openAgain()) continueDecoding();
        return;
    }
    Decoder& d = *decoder_;
    d.holdStill();
    const uint64_t failed = static_cast<uint64_t>(std::max<int64_t>(0, d.backlog()));
    filePictures_.store(d.picturesToShow());
    failedPictures_.store(failed);
    if (emitted_ == 0) {
        fail(kCaptureErrorNoPicture, "the video file has no picture that can be decoded (" + std::to_string(failed) +
                                         " of " + std::to_string(d.picturesToShow()) + " pictures failed)");
        return;
    }
    if (failed > 0 && !warnedFailures_) {
        warnedFailures_ = true;
        RVLogWarn(kRVLogTagCapture, "media file camera: %llu of %llu pictures in %s could not be decoded",
                  static_cast<unsigned long long>(failed), static_cast<unsigned long long>(d.picturesToShow()),
                  path_.c_str());
    }
    if (!toStartOfFile()) return;
    timeline_.newPass = true;
    timeline_.farJumpTold = false;
    plays_.fetch_add(1);
    emitted_ = 0;
    continueDecoding();
}

void MediaFileCamera::Timeline::delay(double seconds) {
    segmentStart += seconds;
    lastDue += seconds;
    nextSlot += seconds;
}

double MediaFileCamera::Timeline::place(std::optional<double> fileTime, double interval, bool timesMayJump,
                                        int64_t backlog) {
    const double t = fileTime ? *fileTime : started ? lastFileTime + interval : 0;
    farJump.reset();
    bool newSegment = !started || newPass || t <= lastFileTime;
    if (!newSegment && timesMayJump) {
        // A jump ahead is a join, unless pictures that failed to decode since the last one
        // fill (at least half of) it: a damaged stretch keeps the file's times. The decoder's
        // backlog grows by one for each such picture; its own delay moves it by a picture or
        // two at most.
        const double gap = t - lastFileTime;
        const double missing = gap / interval - 1;
        const auto failed = static_cast<double>(backlog - lastBacklog);
        newSegment = gap > std::max(kSegmentJumpIntervals * interval, kSegmentJumpSeconds) && 2 * failed < missing;
    }
    if (!newSegment && t - lastFileTime > kLongestPauseSeconds) {
        // What would be waited out is too long for a pause.
        newSegment = true;
        farJump = FarJump{lastFileTime, t};
    }
    if (newSegment) {
        segmentStart = started ? lastDue + interval : 0;
        segmentFirstTime = t;
        newPass = false;
    }
    started = true;
    lastFileTime = t;
    lastBacklog = backlog;
    lastDue = segmentStart + (t - segmentFirstTime);
    return lastDue;
}

void MediaFileCamera::deliverPicture() {
    Decoder& d = *decoder_;
    const double interval = d.frameInterval();
    const double due = timeline_.place(d.seconds(), interval, d.timesMayJump, d.backlog());
    if (timeline_.farJump && !timeline_.farJumpTold) {
        timeline_.farJumpTold = true;
        RVLogWarn(kRVLogTagCapture,
                  "media file camera: the times in %s jump %.3f s ahead after %.3f s of the file, further than a "
                  "pause is waited out (%g s): the pictures after it follow on at the file's pace",
                  path_.c_str(), timeline_.farJump->to - timeline_.farJump->from, timeline_.farJump->from,
                  kLongestPauseSeconds);
    }

    // At most one picture per active minimum frame duration, when that is longer than the
    // file's own (its rate as the formats offer it, a whole number): a picture that could only
    // be shown once the next one is due is left out, the others wait for their turn.
    const SampleTime minimum = activeMinFrameDuration();
    const double ownRate = std::max(1.0, std::round(d.frameRate));
    const double spacing =
        minimum.isNumeric() && minimum.seconds() > 1 / ownRate + 1e-9 ? minimum.seconds() : 0;
    const double at = std::max(due, timeline_.nextSlot);
    if (at - due >= interval * (1 - 1e-6)) {
        ++emitted_;  // decoded, and left out
        ++emittedSinceStart_;
        continueDecoding();
        return;
    }
    timeline_.nextSlot = at + spacing;

    // Never larger than the active format: a bigger picture is scaled down by the conversion
    // itself, a smaller one is delivered as it is.
    const auto format = activeFormat();
    const Size size = format ? deliveredSize(d.frame->width, d.frame->height,
                                             {static_cast<double>(format->width()), static_cast<double>(format->height())})
                             : Size{static_cast<double>(d.frame->width), static_cast<double>(d.frame->height)};
    PixelBufferPtr out = makeFrameBuffer(static_cast<int>(size.width), static_cast<int>(size.height));
    if (!out || !convertPicture(*out)) {
        continueDecoding();  // skipped like a picture that failed to decode
        return;
    }
    ++emitted_;
    ++emittedSinceStart_;

    SampleTimingInfo timing;
    const double duration = std::max(interval, spacing);
    timing.duration = SampleTime::make(static_cast<int64_t>(std::llround(duration * 1e6)), 1'000'000);
    timing.presentationTimeStamp = SampleTime::make(static_cast<int64_t>(std::llround(at * 1e6)), 1'000'000);

    deliverWhenDue(std::move(out), timing, startNs_ + static_cast<uint64_t>(at * 1e9), generation_);
}

// The current picture into `out`. A still picture (and the first picture of a pass that may
// prove the file a still) is converted once for the size it is delivered in, kept, and copied
// for each picture shown.
bool MediaFileCamera::convertPicture(PixelBuffer& out) {
    Decoder& d = *decoder_;
    if (!d.mayBeStill()) return converter_->convert(*d.frame, out, converterBuilds_, conversions_);
    if (!d.converted || d.converted->width() != out.width() || d.converted->height() != out.height()) {
        d.converted.reset();
        PixelBufferPtr converted = PixelBuffer::create(kPixelFormat32BGRA, out.width(), out.height());
        if (!converted || !converter_->convert(*d.frame, *converted, converterBuilds_, conversions_)) return false;
        d.converted = std::move(converted);
    }
    return d.converted->copyTo(out) == kPixelBufferSuccess;
}

// The picture is handed over at `dueNs` (from a task of its own), then the next one is looked
// for. A wait longer than kLongestWaitStep (a pause in the file) is taken in steps, each
// looking whether production still runs, so that a stop lets go of the picture soon instead of
// at the pause's end.
void MediaFileCamera::deliverWhenDue(PixelBufferPtr out, const SampleTimingInfo& timing, uint64_t dueNs,
                                     uint64_t generation) {
    std::weak_ptr<CaptureDevice> weak = weak_from_this();
    auto deliver = [weak, out = std::move(out), timing, dueNs, generation] {
        auto self = std::static_pointer_cast<MediaFileCamera>(weak.lock());
        if (!self || self->generation_ != generation) return;
        if (Clock::monotonicNs() < dueNs) {
            self->deliverWhenDue(out, timing, dueNs, generation);
            return;
        }
        // A picture no sink took means the production is stopping, or its sink was let go of:
        // none is decoded and converted after it. A new production starts its own; a new sink
        // given to this one takes it (sinkReplaced). The sink may also have stopped (or
        // restarted) the production from inside the frame.
        if (!self->emitFrame(out, timing)) {
            if (self->generation_ == generation)
                self->parked_ = Parked{out, timing, timing.presentationTimeStamp.seconds()};
            return;
        }
        if (self->generation_ == generation) self->decodeNext();
    };
    const uint64_t now = Clock::monotonicNs();
    if (dueNs <= now) {
        deviceQueue()->async(std::move(deliver));
    } else {
        const auto wait = std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(dueNs - now), kLongestWaitStep);
        deviceQueue()->asyncAfter(wait, std::move(deliver));
    }
}

}  // namespace platform
