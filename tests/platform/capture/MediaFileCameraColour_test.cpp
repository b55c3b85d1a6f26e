// A file camera's pictures keep their levels and colours from the file to its BGRA: every pixel
// format and range, and every YCbCr matrix a picture states, read back by value at the file's
// size and scaled. The one converter the camera keeps is built again whenever what it converts
// changes: the delivered size (the preset switched while a 4K still or video plays), the range
// and the matrix (the pieces of a joined file, on every pass).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "CaptureTestSupport.h"
#include "PngFiles.h"
#include "TestSupport.h"
#include "VideoFiles.h"
#include <tidecast/platform/capture/CaptureSession.h>

using namespace platform;
using capturetest::Rig;

namespace {

using Rgb = std::array<int, 3>;

constexpr uint32_t kBand = 32;    // pixels across a band
constexpr uint32_t kHeight = 32;  // pixels down every band

// 75% colour bars, and white.
const std::vector<Rgb> kColourBars = {{191, 0, 0},     {0, 191, 0},     {0, 0, 191},    {0, 191, 191},
                                      {191, 0, 191},   {191, 191, 0},   {255, 255, 255}};

// `bands` turned by `by` places to the left.
std::vector<Rgb> turned(std::vector<Rgb> bands, size_t by) {
    std::rotate(bands.begin(), bands.begin() + static_cast<std::ptrdiff_t>(by % bands.size()), bands.end());
    return bands;
}

// An 8-bit RGB PNG of `bands` side by side, kBand x kHeight each, as dir/name.
std::string bandsPng(const testsupport::TempDir& dir, const std::string& name, const std::vector<Rgb>& bands) {
    const uint32_t width = kBand * static_cast<uint32_t>(bands.size());
    std::vector<uint8_t> samples;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (int c : bands[x / kBand]) samples.push_back(static_cast<uint8_t>(c));
        }
    }
    const auto png = testsupport::pngPicture(width, kHeight, 8, 2, samples);
    testsupport::writeFile(dir.file(name), std::string(png.begin(), png.end()));
    return dir.file(name);
}

// `pictures` pictures of the picture file `source` at 10 a second, written by ffmpeg with
// `options` as dir/name.
std::string ffmpegVideo(const testsupport::TempDir& dir, const std::string& source, const std::string& name,
                        int pictures, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-loop", "1", "-i", source,
                                     "-frames:v", std::to_string(pictures), "-r", "10"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir.file(name));
    EXPECT_EQ(testsupport::runProgram(args), 0) << name;
    return dir.file(name);
}

// ffmpeg's options for H.264 in yuv420p converted from RGB with `matrix` (the scale filter's
// name) in `range` ("tv" or "full"), lossless, stating `tags` (ffmpeg's own options).
std::vector<std::string> h264Options(const std::string& matrix, const std::string& range,
                                     std::vector<std::string> tags, const std::string& extraFilter = "") {
    std::vector<std::string> args = {"-vf", extraFilter + "scale=out_color_matrix=" + matrix + ":out_range=" + range,
                                     "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0"};
    args.insert(args.end(), tags.begin(), tags.end());
    return args;
}

// `path` (H.264 whose parameter sets state no colour) copied as dir/name, in the container its
// extension names, which states BT.709 limited range for it: what a phone's or an editor's
// recording often is.
std::string statedByTheContainerOnly(const testsupport::TempDir& dir, const std::string& path,
                                     const std::string& name) {
    EXPECT_EQ(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-c", "copy", "-colorspace",
                                       "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range",
                                       "tv", dir.file(name)}),
              0)
        << name;
    return dir.file(name);
}

// What ffprobe says a file's video states: "color_space/color_range".
std::string statedColour(const std::string& path) {
    std::string out;
    testsupport::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=color_space,color_range", "-of", "default=noprint_wrappers=1", path},
                            &out);
    // The first value of each (an MPEG-TS file lists its stream again under its program).
    auto value = [&](const std::string& key) {
        const size_t at = out.find(key + "=");
        if (at == std::string::npos) return std::string("?");
        const size_t from = at + key.size() + 1;
        return out.substr(from, out.find('\n', from) - from);
    };
    return value("color_space") + "/" + value("color_range");
}

// Each of `bands`, side by side across `frame`, read at its centre: within `tolerance` of
// what it should be in each of R, G and B.
void expectBands(PixelBuffer& frame, const std::vector<Rgb>& bands, int tolerance = 3) {
    for (size_t i = 0; i < bands.size(); ++i) {
        const auto bgra = capturetest::pixelAt(frame, (i + 0.5) / bands.size(), 0.5);
        const Rgb got{bgra[2], bgra[1], bgra[0]};
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(got[c], bands[i][c], tolerance)
                << "band " << i << ": rgb(" << got[0] << "," << got[1] << "," << got[2] << ") for rgb(" << bands[i][0]
                << "," << bands[i][1] << "," << bands[i][2] << ")";
        }
    }
}

// The first picture the camera of `path` delivers in a format of width x height.
PixelBufferPtr firstPictureAt(const std::string& path, uint32_t width, uint32_t height) {
    CaptureDeviceCapabilities caps;
    caps.formats.push_back(CaptureDeviceFormat::create(static_cast<int>(width), static_cast<int>(height)));
    ErrorPtr error;
    auto camera = MediaFileCamera::create(path, kCaptureDevicePositionBack, caps, &error);
    EXPECT_TRUE(camera) << (error ? error->description : "");
    if (!camera) return nullptr;
    const auto samples = capturetest::firstPictures(camera, 1, kCaptureSessionPresetInputPriority);
    return samples.empty() ? nullptr : samples.front()->imageBuffer();
}

// Each of `files` (a name and a path) read back at its own size and scaled to half: its
// bands as `bands` says.
using NamedFiles = std::vector<std::pair<std::string, std::string>>;
void expectEveryFileShows(const NamedFiles& files, const std::vector<Rgb>& bands) {
    const uint32_t width = kBand * static_cast<uint32_t>(bands.size());
    for (const auto& [name, path] : files) {
        for (uint32_t scale : {1u, 2u}) {
            SCOPED_TRACE(name + (scale == 1 ? " at its own size" : " scaled to half"));
            auto frame = firstPictureAt(path, width / scale, kHeight / scale);
            ASSERT_TRUE(frame);
            ASSERT_EQ(frame->width(), static_cast<int>(width / scale));
            expectBands(*frame, bands);
        }
    }
}

}  // namespace

// Every picture reaches the camera's BGRA pictures with the levels it has, whatever its pixel
// format and range, at its own size and scaled down (as nearly every photo is): bands of known
// grey levels read back as ffmpeg's own decode of each file shows them. libswscale takes grey
// as full range, JPEG's formats are full range, a plain YUV video is in the range it states
// (a full-range VP9), or limited where it states none.
TEST(MediaFileCameraTest, EveryPictureKeepsItsLevels) {
    testsupport::TempDir dir;
    constexpr std::array<int, 7> kLevels = {0, 16, 24, 128, 230, 235, 255};
    std::vector<Rgb> greys;
    for (int level : kLevels) greys.push_back({level, level, level});
    constexpr uint32_t kWidth = kBand * kLevels.size();
    // A PNG of the bands as dir/name, of `bitDepth` and `colourType` as PNG names them: each
    // pixel's `bytesPerPixel` bytes written by `pixel` from its band's level and number.
    using Pixel = std::function<void(uint8_t*, uint8_t, uint8_t)>;
    auto greyPng = [&](const std::string& name, uint8_t bitDepth, uint8_t colourType, size_t bytesPerPixel,
                       const Pixel& pixel, const std::vector<uint8_t>& palette = {}) {
        std::vector<uint8_t> samples(kWidth * kHeight * bytesPerPixel);
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x)
                pixel(&samples[(y * kWidth + x) * bytesPerPixel], static_cast<uint8_t>(kLevels[x / kBand]),
                      static_cast<uint8_t>(x / kBand));
        }
        const auto png = testsupport::pngPicture(kWidth, kHeight, bitDepth, colourType, samples, palette);
        testsupport::writeFile(dir.file(name), std::string(png.begin(), png.end()));
        return dir.file(name);
    };
    std::vector<uint8_t> palette;
    for (int level : kLevels) palette.insert(palette.end(), 3, static_cast<uint8_t>(level));
    const std::string rgb = bandsPng(dir, "rgb.png", greys);
    NamedFiles cases = {
        {"8-bit grey", greyPng("grey8.png", 8, 0, 1, [](uint8_t* p, uint8_t level, uint8_t) { p[0] = level; })},
        {"16-bit grey", greyPng("grey16.png", 16, 0, 2, [](uint8_t* p, uint8_t level, uint8_t) {
             p[0] = p[1] = level;  // level * 257
         })},
        {"grey with alpha", greyPng("greyalpha.png", 8, 4, 2, [](uint8_t* p, uint8_t level, uint8_t) {
             p[0] = level;
             p[1] = 255;
         })},
        {"palette", greyPng("palette.png", 8, 3, 1, [](uint8_t* p, uint8_t, uint8_t band) { p[0] = band; }, palette)},
        {"RGB", rgb},
    };
    if (testsupport::programExists("ffmpeg")) {
        cases.insert(cases.end(), {
            {"a JPEG, 4:2:0", ffmpegVideo(dir, rgb, "bands.jpg", 1, {"-pix_fmt", "yuvj420p", "-q:v", "1"})},
            {"an H.264 video, limited range",
             ffmpegVideo(dir, rgb, "bands.mp4", 3, {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                                                    "-qp", "0"})},
            {"a VP9 video, full range in a plain YUV format",
             ffmpegVideo(dir, rgb, "bands.webm", 3, {"-vf", "scale=out_range=full", "-pix_fmt", "yuv420p",
                                                     "-color_range", "pc", "-c:v", "libvpx-vp9", "-lossless", "1"})},
        });
    }
    expectEveryFileShows(cases, greys);
}

// Every YCbCr picture is converted with the matrix it states (BT.709, BT.601 named either way,
// SMPTE 240M, FCC, BT.2020), whether its own parameter sets state it or only its container
// does, and with BT.601 where nothing states one, as ffmpeg decodes it: colour bars written as
// RGB and turned into YCbCr by ffmpeg with each matrix read back as they were written. (BT.709
// bars converted as BT.601 are up to 33 levels off.) An HEVC picture takes only what its own
// parameter sets state: one that states nothing is BT.601 whatever its container says.
TEST(MediaFileCameraTest, EveryPictureIsConvertedWithTheMatrixItStates) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    const std::string bars = bandsPng(dir, "bars.png", kColourBars);
    struct Case {
        const char* name;
        const char* matrix;     // ffmpeg's scale filter's name for it
        const char* tag;        // ffmpeg's -colorspace value; "" for none
        const char* stated;     // what ffprobe reads of the file
        const char* container;  // "": the file as written; else the container (Matroska, MP4) that
                                // alone states BT.709 for the untagged stream
        bool hevc;              // HEVC (lossless) instead of H.264
    };
    const Case cases[] = {
        {"BT.709", "bt709", "bt709", "bt709/tv", "", false},
        {"BT.601 as BT.470BG", "bt601", "bt470bg", "bt470bg/tv", "", false},
        {"BT.601 as SMPTE 170M", "smpte170m", "smpte170m", "smpte170m/tv", "", false},
        {"SMPTE 240M", "smpte240m", "smpte240m", "smpte240m/tv", "", false},
        {"FCC", "fcc", "fcc", "fcc/tv", "", false},
        {"BT.2020", "bt2020", "bt2020nc", "bt2020nc/tv", "", false},
        {"nothing stated", "bt601", "", "unknown/unknown", "", false},
        {"BT.709 stated by Matroska only", "bt709", "", "bt709/tv", "mkv", false},
        {"BT.709 stated by MP4 only", "bt709", "", "bt709/tv", "mp4", false},
        // ffprobe reads what the decoder gives: no matrix, limited range.
        {"HEVC stating nothing, BT.709 stated by Matroska", "bt601", "", "unknown/tv", "mkv", true},
    };
    NamedFiles files;
    for (const Case& c : cases) {
        std::vector<std::string> tags;
        if (*c.tag) tags = {"-color_range", "tv", "-colorspace", c.tag};
        const std::string name = std::string(c.matrix) + (*c.tag ? "" : "-untagged") +
                                 (*c.container ? std::string("-for-") + c.container : "") + ".mp4";
        const std::vector<std::string> hevc = {"-vf", std::string("scale=out_color_matrix=") + c.matrix,
                                               "-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params",
                                               "log-level=error:lossless=1"};
        std::string path = ffmpegVideo(dir, bars, (c.hevc ? "hevc-" : "") + name, 3,
                                       c.hevc ? hevc : h264Options(c.matrix, "tv", tags));
        if (*c.container) {
            ASSERT_EQ(statedColour(path), c.hevc ? "unknown/tv" : "unknown/unknown")
                << c.name << ": the stream itself states a colour";
            path = statedByTheContainerOnly(dir, path, std::string(c.matrix) + "-in-container." + c.container);
        }
        if (c.hevc) {
            // Matroska's MatrixCoefficients element (0x55B1), one byte long, 1: BT.709.
            ASSERT_NE(testsupport::readFile(path).find(std::string("\x55\xb1\x81\x01", 4)), std::string::npos)
                << c.name << ": the container states no BT.709";
        }
        ASSERT_EQ(statedColour(path), c.stated) << c.name << ": the file is not made as this test needs";
        files.emplace_back(c.name, path);
    }
    expectEveryFileShows(files, kColourBars);
}

// A looping file is given a fresh decoder for a pass only where the pass before it could have
// left the decoder a colour that is not the file's own (one that later pictures stating none
// would take): its pictures did not all come back in one colour, one of them failed, or it was
// stopped with pictures still in the decoder. Otherwise the decoder is flushed, keeping its
// threads and picture buffers: a fresh one costs a heavy file a pause at every loop. Pictures a
// file holds only to be decoded and dropped (before the start of a trimmed clip, the leading
// pictures of an open GOP's key picture where a cut clip starts) are no pictures that failed.
// Every pass shows the pictures ffmpeg shows of the file, in their colours, either way.
struct LoopingFile {
    const char* name;
    std::function<std::string(const testsupport::TempDir& dir)> make;  // the file, made in `dir`
    size_t failed;  // pictures of a pass that fail
    bool dropped;   // the file holds pictures that are only decoded and dropped
};

class MediaFileCameraLoopTest : public testing::TestWithParam<LoopingFile> {};
void PrintTo(const LoopingFile& file, std::ostream* out) { *out << file.name; }

// A video of `pictures` pictures at 25 a second, picture i showing the bars turned by i places
// (each told from the pictures beside it), as dir/name, made by ffmpeg's `codec`, BT.709
// limited range, stated in its parameter sets where `tagged`. It has B-pictures, as a phone
// records (the decoder holds pictures back to put them in order on any machine, however many
// threads it has), and a key picture every 8 pictures. `codec`: "h264", closed groups of
// pictures; "h264-open", "hevc-open" and "mpeg2", open groups (each key picture closes a
// group of 3 B-pictures, its leading pictures, which refer to pictures before it); "hevc-radl",
// closed groups whose key pictures have leading pictures that refer only to them (RADL).
std::string barsSequence(const testsupport::TempDir& dir, const std::string& name, const std::string& codec,
                         int pictures = 16, bool tagged = true) {
    for (int i = 0; i < pictures; ++i) {
        char png[32];
        std::snprintf(png, sizeof png, "turn%03d.png", i);
        bandsPng(dir, png, turned(kColourBars, static_cast<size_t>(i)));
    }
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-framerate", "25", "-i",
                                     dir.file("turn%03d.png"), "-frames:v", std::to_string(pictures), "-vf",
                                     "scale=out_color_matrix=bt709:out_range=tv", "-pix_fmt", "yuv420p"};
    if (tagged) args.insert(args.end(), {"-color_range", "tv", "-colorspace", "bt709"});
    const std::string gop = "keyint=8:min-keyint=8:scenecut=0:bframes=3:b-adapt=0:";
    if (codec == "h264" || codec == "h264-open") {
        // x264 makes no B-pictures losslessly: qp 1 keeps the flat bars' levels.
        args.insert(args.end(), {"-c:v", "libx264", "-qp", "1", "-x264-params",
                                 gop + (codec == "h264" ? "open-gop=0" : "open-gop=1")});
    } else if (codec == "hevc-open" || codec == "hevc-radl") {
        const std::string leading = codec == "hevc-open" ? "open-gop=1" : "open-gop=0:radl=3";
        args.insert(args.end(), {"-c:v", "libx265", "-x265-params", "log-level=error:qp=1:" + gop + leading});
    } else {
        args.insert(args.end(), {"-c:v", "mpeg2video", "-q:v", "1", "-g", "8", "-bf", "3"});
    }
    args.push_back(dir.file(name));
    EXPECT_EQ(testsupport::runProgram(args), 0) << name;
    return dir.file(name);
}

// The bars sequence made by `codec`, copied without decoding from `from` seconds on into
// `name` (in the container its extension names).
std::function<std::string(const testsupport::TempDir&)> copiedFrom(const char* codec, const char* from,
                                                                   const char* name) {
    return [=](const testsupport::TempDir& dir) {
        return testsupport::streamCopyFrom(dir, barsSequence(dir, std::string(codec) + ".mp4", codec), from, name);
    };
}

// How far the bars are turned in each picture ffmpeg shows of `path`, read from its decode.
std::vector<size_t> turnsFfmpegShows(const testsupport::TempDir& dir, const std::string& path) {
    const std::string raw = dir.file("shown.rgb");
    EXPECT_EQ(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "quiet", "-y", "-i", path, "-f", "rawvideo",
                                       "-pix_fmt", "rgb24", "-fps_mode", "passthrough", raw}),
              0);
    const std::string bytes = testsupport::readFile(raw);
    const size_t width = kBand * kColourBars.size();
    const size_t pictureBytes = width * kHeight * 3;
    std::vector<size_t> turns;
    for (size_t at = 0; at + pictureBytes <= bytes.size(); at += pictureBytes) {
        // The turn whose bars are nearest to the picture's, read at each band's centre.
        size_t best = 0;
        int bestDistance = -1;
        for (size_t turn = 0; turn < kColourBars.size(); ++turn) {
            const auto bars = turned(kColourBars, turn);
            int distance = 0;
            for (size_t band = 0; band < bars.size(); ++band) {
                const size_t pixel = at + ((kHeight / 2) * width + band * kBand + kBand / 2) * 3;
                for (int c = 0; c < 3; ++c)
                    distance += std::abs(static_cast<uint8_t>(bytes[pixel + static_cast<size_t>(c)]) - bars[band][c]);
            }
            if (bestDistance < 0 || distance < bestDistance) {
                best = turn;
                bestDistance = distance;
            }
        }
        turns.push_back(best);
    }
    return turns;
}

// The pictures a file camera gives a sink that stops it from inside its picture `stopAt`.
std::vector<PixelBufferPtr> picturesUntilAStopInside(const std::shared_ptr<MediaFileCamera>& camera, int stopAt) {
    auto stopping = std::make_shared<capturetest::StoppingSink>();
    stopping->device = camera;
    stopping->stopAt = stopAt;
    camera->startProducing(stopping);
    EXPECT_TRUE(testsupport::waitFor([&] { return stopping->frames == stopAt && !camera->isProducing(); },
                                     std::chrono::seconds(60)));
    return stopping->kept();
}

TEST_P(MediaFileCameraLoopTest, ALoopingFileGetsAFreshDecoderOnlyWhereAPassCouldLeaveItAnotherColour) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    const LoopingFile& c = GetParam();
    testsupport::TempDir dir;
    const std::string path = c.make(dir);
    const std::vector<size_t> shown = turnsFfmpegShows(dir, path);
    ASSERT_GE(shown.size(), 3u);
    std::string packets;
    testsupport::runProgram({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-count_packets", "-show_entries",
                             "stream=nb_read_packets", "-of", "csv=p=0", path},
                            &packets);
    ASSERT_EQ(std::stoul(packets) > shown.size() + c.failed, c.dropped)
        << "the file is not made as this test needs: " << packets << " packets, " << shown.size() << " shown";

    auto camera = MediaFileCamera::create(path, kCaptureDevicePositionBack);
    ASSERT_TRUE(camera);
    const auto samples = capturetest::firstPictures(camera, 3 * shown.size());
    ASSERT_EQ(samples.size(), 3 * shown.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE("pass " + std::to_string(i / shown.size() + 1) + ", picture " + std::to_string(i % shown.size()));
        expectBands(*samples[i]->imageBuffer(), turned(kColourBars, shown[i % shown.size()]));
    }
    ASSERT_GE(camera->playCount(), 3u);
    EXPECT_EQ(camera->failedPictureCount(), c.failed);
    EXPECT_EQ(camera->filePictureCount(), shown.size() + c.failed);
    EXPECT_EQ(camera->decoderOpenCount(), c.failed > 0 ? camera->playCount() : 1u);

    // Stopped in the middle of a pass, inside its second picture (with pictures still in the
    // decoder), the next production starts afresh, and shows the file from its start.
    picturesUntilAStopInside(camera, 2);
    const uint64_t opened = camera->decoderOpenCount();
    const auto again = picturesUntilAStopInside(camera, 2);
    ASSERT_EQ(again.size(), 2u);
    for (size_t i = 0; i < again.size(); ++i) expectBands(*again[i], turned(kColourBars, shown[i]));
    EXPECT_EQ(camera->decoderOpenCount(), opened + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MediaFileCameraLoopTest,
    testing::Values(
        LoopingFile{"H264", [](const auto& dir) { return barsSequence(dir, "h264.mp4", "h264"); }, 0, false},
        LoopingFile{"H264StatingBT709InItsContainerOnly",
                    [](const auto& dir) {
                        const std::string untagged = barsSequence(dir, "untagged.mp4", "h264", 16, false);
                        EXPECT_EQ(statedColour(untagged), "unknown/unknown");
                        return statedByTheContainerOnly(dir, untagged, "container.mkv");
                    },
                    0, false},
        LoopingFile{"H264WhoseLastPictureFails",
                    [](const auto& dir) {
                        // The last of its 4 pictures in the file's order spoiled.
                        EXPECT_TRUE(testsupport::writeSpoiledClip(barsSequence(dir, "four.mp4", "h264", 4),
                                                                  dir.file("last-fails.mp4"), 3));
                        return dir.file("last-fails.mp4");
                    },
                    1, false},
        // Trimmed without decoding at picture 5: an MP4's edit list keeps pictures 0 to 4 to
        // be decoded and dropped.
        LoopingFile{"H264TrimmedAtAPictureThatIsNotAKeyPicture", copiedFrom("h264", "0.2", "trimmed.mp4"), 0, true},
        // Cut at picture 8, a key picture of an open GOP: its leading pictures 5 to 7 refer to
        // pictures before it. An MP4's edit list marks them; Matroska keeps them with no time,
        // and MPEG-TS with their times.
        LoopingFile{"OpenGopHevcCutAtAKeyPicture", copiedFrom("hevc-open", "0.32", "cut.mp4"), 0, true},
        LoopingFile{"OpenGopHevcCutAtAKeyPictureIntoMatroska", copiedFrom("hevc-open", "0.32", "cut.mkv"), 0, true},
        LoopingFile{"OpenGopH264CutAtAKeyPictureIntoMatroska", copiedFrom("h264-open", "0.32", "cut.mkv"), 0, true},
        LoopingFile{"OpenGopMpeg2CutAtAKeyPictureIntoMpegTs", copiedFrom("mpeg2", "0.32", "cut.ts"), 0, true},
        // Leading pictures that decode (they come back): with their times, and without.
        LoopingFile{"HevcWithLeadingPicturesThatDecodeCutAtAKeyPictureIntoMpegTs",
                    copiedFrom("hevc-radl", "0.32", "cut.ts"), 0, false},
        LoopingFile{"HevcWithLeadingPicturesThatDecodeCutAtAKeyPictureIntoMatroska",
                    copiedFrom("hevc-radl", "0.32", "cut.mkv"), 0, false}),
    [](const testing::TestParamInfo<LoopingFile>& info) { return std::string(info.param.name); });

// The capture preset switched from High to 640x480 while a 4K still or a 4K video plays: the
// pictures after the switch come at 640 x 360, converted for that size (the converter built
// again, a still converted again) with the file's colours, and the camera goes on.
TEST(MediaFileCameraTest, APresetSwitchedMidRunGivesPicturesAtTheNewSizeInTheirColours) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    const std::string bars = bandsPng(dir, "bars.png", kColourBars);
    const std::string upscale = "scale=3840:2160:flags=neighbor,";
    const NamedFiles cases = {
        {"a 4K still (JPEG)",
         ffmpegVideo(dir, bars, "still.jpg", 1, {"-vf", upscale + "format=yuvj420p", "-q:v", "1"})},
        {"a 4K video (H.264, BT.709)",
         ffmpegVideo(dir, bars, "video.mp4", 10, h264Options("bt709", "tv", {"-colorspace", "bt709"}, upscale))},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        ErrorPtr error;
        auto camera = MediaFileCamera::create(path, kCaptureDevicePositionBack, {}, &error);
        ASSERT_TRUE(camera) << (error ? error->description : "");
        Rig rig(camera, kCaptureSessionPresetHigh);
        rig.takeEveryPictureAsMade();
        rig.session->startRunning();
        ASSERT_TRUE(testsupport::waitFor([&] { return rig.delegate->count() >= 2; }, std::chrono::seconds(60)));
        auto before = rig.delegate->last()->imageBuffer();
        ASSERT_EQ(before->width(), 1920);
        ASSERT_EQ(before->height(), 1080);
        expectBands(*before, kColourBars);

        rig.session->setSessionPreset(kCaptureSessionPreset640x480);
        auto atNewSize = [&] {
            size_t n = 0;
            for (const auto& sample : rig.delegate->samples()) n += sample->imageBuffer()->width() == 640;
            return n;
        };
        const bool came = testsupport::waitFor([&] { return atNewSize() >= 3; }, std::chrono::seconds(60));
        rig.session->stopRunning();
        ASSERT_TRUE(came) << "the camera gave no pictures after the switch";
        bool switched = false;
        for (const auto& sample : rig.delegate->samples()) {
            auto frame = sample->imageBuffer();
            switched = switched || frame->width() == 640;
            if (!switched) continue;
            ASSERT_EQ(frame->width(), 640);
            ASSERT_EQ(frame->height(), 360);
            expectBands(*frame, kColourBars);
        }
    }
}

// Pieces of one file that state different colours (MPEG-TS pieces joined into one file: an
// untagged limited-range one, a full-range one that names no matrix, a full-range BT.709 one,
// each with its bars turned so its pictures are told apart): every picture of every piece, on
// the first pass and on the second, has the bars' colours. Neither the converter of the piece
// before, nor the colour the decoder kept from the last piece of a pass (or found while the
// file was looked into), decides a piece's colour.
TEST(MediaFileCameraTest, EachPieceOfAJoinedFileKeepsItsColoursOnEveryPass) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    constexpr int kPictures = 4;  // a piece
    struct Piece {
        const char* matrix;
        const char* range;
        std::vector<std::string> tags;
        const char* stated;
    };
    const Piece pieces[] = {
        {"bt601", "tv", {}, "unknown/unknown"},
        {"bt601", "full", {"-color_range", "pc"}, "unknown/pc"},
        {"bt709", "full", {"-color_range", "pc", "-colorspace", "bt709"}, "bt709/pc"},
    };
    std::string joined;
    for (size_t i = 0; i < std::size(pieces); ++i) {
        const Piece& p = pieces[i];
        const std::string bars = bandsPng(dir, "bars" + std::to_string(i) + ".png", turned(kColourBars, i));
        std::vector<std::string> options = h264Options(p.matrix, p.range, p.tags);
        options.insert(options.end(), {"-f", "mpegts"});
        const std::string path = ffmpegVideo(dir, bars, "piece" + std::to_string(i) + ".ts", kPictures, options);
        ASSERT_EQ(statedColour(path), p.stated) << "piece " << i << " is not made as this test needs";
        joined += testsupport::readFile(path);
    }
    testsupport::writeFile(dir.file("joined.ts"), joined);
    auto camera = MediaFileCamera::create(dir.file("joined.ts"), kCaptureDevicePositionBack);
    ASSERT_TRUE(camera);
    const size_t pass = kPictures * std::size(pieces);
    const auto samples = capturetest::firstPictures(camera, 2 * pass);
    ASSERT_EQ(samples.size(), 2 * pass);
    for (size_t i = 0; i < samples.size(); ++i) {
        const size_t piece = (i % pass) / kPictures;
        SCOPED_TRACE("pass " + std::to_string(i / pass + 1) + ", piece " + std::to_string(piece) + ", picture " +
                     std::to_string(i % kPictures));
        expectBands(*samples[i]->imageBuffer(), turned(kColourBars, piece));
    }
    // Its pieces' colours differ: every pass had a fresh decoder.
    EXPECT_EQ(camera->decoderOpenCount(), camera->playCount());
}
