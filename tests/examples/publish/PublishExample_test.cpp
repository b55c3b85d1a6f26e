// tidecast-publish as a user runs it: the built program streams a few seconds of the
// synthetic camera (320x180) and the tone through RVMediaStreamingSession to a private
// nginx-rtmp, over TCP and over QUIC (through the QUIC relay), with each video and each audio
// encoder, with and without the beauty filter and a watermark, and the recording is checked
// with ffprobe and ffmpeg (down to the watermark's pixels in a decoded picture). Failures
// (nothing listening, a publish the server refuses, a bad command line) end it with a clear
// message and a non-zero status.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <random>
#include <chrono>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AudioSignals.h"
#include "PngFiles.h"
#include "RecordingChecks.h"
#include <tidecast/platform/gpu/Image.h>
#include "ScriptedRtmpServer.h"
#include "ThrottledTcpProxy.h"
#include "VideoFiles.h"
#include "quic/QuicTestCa.h"

using rtmpsessiontest::missingPeers;
using testpeers::NginxRtmp;

namespace {

constexpr const char* kProgram = TIDECAST_PUBLISH_PROGRAM;
// What the program must not print: it stands in the URL as a stream key.
constexpr const char* kSecret = "do-not-print-me";

struct ProgramRun {
    int status = -1;
    std::string output;  // stdout and stderr together
};

ProgramRun publish(std::vector<std::string> args) {
    ProgramRun r;
    args.insert(args.begin(), kProgram);
    r.status = testsupport::runProgram(args, &r.output, std::chrono::minutes(5));
    return r;
}

// Lines like "[   2s] connected | video 24.0 fps | ..." while connected and sending.
size_t connectedStatusLines(const std::string& output) {
    std::istringstream lines(output);
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("[", 0) == 0 && line.find("] connected | video ") != std::string::npos &&
            line.find("kbit/s | buffer ") != std::string::npos && line.find("| dropped video ") != std::string::npos)
            ++n;
    }
    return n;
}

struct Case {
    const char* name;
    bool quic;
    const char* videoEncoder;
    const char* audioEncoder;
    bool decorated;  // --beauty and --watermark
};

// An opaque magenta square: nothing of the synthetic pattern has that colour.
constexpr int kMarkSide = 48;
const publishtest::Rgb kMagenta{255, 0, 255};
const publishtest::Rgb kPatternRed{255, 0, 0};  // the pattern's top-left quadrant

std::string writeWatermark(const testsupport::TempDir& dir) {
    std::vector<uint8_t> bgra(kMarkSide * kMarkSide * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = 255;
        bgra[i + 1] = 0;
        bgra[i + 2] = 255;
        bgra[i + 3] = 255;
    }
    auto image = platform::gpu::Image::create(kMarkSide, kMarkSide, platform::gpu::PixelOrder::kBGRA, bgra.data(),
                                              kMarkSide * 4);
    const std::string path = dir.file("mark.png");
    EXPECT_TRUE(image && image->writePNG(path));
    return path;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PublishExample : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (const std::string why = missingPeers(); !why.empty()) GTEST_SKIP() << why;
        nginx_ = std::make_unique<NginxRtmp>();
    }
    std::unique_ptr<NginxRtmp> nginx_;
};

}  // namespace

TEST_P(PublishExample, RecordingHoldsBothTracksAndDecodes) {
    const Case c = GetParam();
    constexpr int kSeconds = 4;
    std::vector<std::string> args = {"--seconds", std::to_string(kSeconds), "--size", "320x180", "--fps", "24",
                                     "--video-encoder", c.videoEncoder, "--audio-encoder", c.audioEncoder};
    testsupport::TempDir dir;
    if (c.decorated) args.insert(args.end(), {"--beauty", "--watermark", writeWatermark(dir)});
    std::string url = nginx_->rtmpUrl(NginxRtmp::kLiveApp, c.name) + "?key=" + kSecret;
    std::unique_ptr<kelptest::QuicTestCa> ca;
    std::unique_ptr<testpeers::QuicTestServer> relay;
    if (c.quic) {
        ca = std::make_unique<kelptest::QuicTestCa>();
        testpeers::QuicTestServer::Options o;
        o.mode = testpeers::QuicTestServer::Mode::Relay;
        o.relayPort = nginx_->rtmpPort();
        relay = ca->server(o);
        // The certificate names localhost; the "domain" query carries the name to check.
        url += "&domain=localhost";
        args.insert(args.end(), {"--quic-port", std::to_string(relay->port()), "--quic-ca", ca->certs.caFile});
    }
    args.insert(args.end(), {"--url", url});

    const ProgramRun r = publish(args);
    ASSERT_EQ(r.status, 0) << r.output;
    // Status lines while connected: a slow machine may miss a few of the seconds.
    EXPECT_GE(connectedStatusLines(r.output), size_t(kSeconds / 2)) << r.output;
    EXPECT_NE(r.output.find("stopped cleanly"), std::string::npos) << r.output;
    // A clean run prints no error of the library's (nor of the libraries under it).
    EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(" [E] "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(kSecret), std::string::npos) << "the stream key was printed:\n" << r.output;
    // The stream name is shown masked.
    EXPECT_EQ(r.output.find(c.name), std::string::npos) << "the stream name was printed:\n" << r.output;
    EXPECT_NE(r.output.find("/live/" + std::string(c.name, 2) + "\u2026"), std::string::npos) << r.output;
    if (relay) {
        EXPECT_EQ(relay->handshakesCompleted(), 1u);
    }

    ASSERT_TRUE(rtmpsessiontest::recordingDone(*nginx_, c.name)) << nginx_->statXml();
    // The configuration rounds the size up to multiples of 16: 320x180 is encoded as 320x192.
    // Whatever the program sent is in the recording (its sequence headers aside). How much
    // that is depends on the machine: the camera's GPU pipeline on a loaded machine, or under
    // a sanitizer, delivers far fewer than the 24 pictures a second asked for, and audio
    // keeps real time only where the machine does; the test says when it did not.
    const auto sent = publishtest::sentTags(r.output);
    ASSERT_TRUE(sent) << r.output;
    const size_t realTimeAudio = kSeconds * 48000 / 1024;
    if (sent->audio < realTimeAudio / 4)
        std::printf("this machine did not keep real time: %zu audio tags for %d s\n", sent->audio, kSeconds);
    const std::string recording = nginx_->recordingPath(c.name);
    publishtest::expectGoodRecording(recording, 320, 192, std::max<size_t>(2, sent->video) - 1,
                                     std::max<size_t>(2, sent->audio) - 1);

    // The demo's summary of the recording gives the average frame rate, at most the 24 asked
    // for (ffprobe's base rate guess makes 47.95 of the recording's millisecond timestamps).
    std::string summary;
    ASSERT_EQ(testsupport::runProgram({"bash", TIDECAST_SOURCE_DIR "/scripts/demo.sh", "--show-recording", recording},
                                      &summary),
              0)
        << summary;
    const size_t fpsAt = summary.find(" fps on average");
    ASSERT_NE(fpsAt, std::string::npos) << summary;
    const double fps = std::stod(summary.substr(summary.rfind(", ", fpsAt) + 2));
    EXPECT_GT(fps, 0) << summary;
    EXPECT_LE(fps, 24 * 1.05) << summary;

    // The watermark sits at (16, 16) of the 320x180 camera picture, which the encoder fills
    // into 320x192 (scaled by 192/180, cropped at the sides): its middle lands near (32, 42).
    // Beside it, in the same quadrant, the pattern's red. Without a watermark both are red.
    const std::string picture = publishtest::lastPicture(recording, 320, 192);
    ASSERT_EQ(picture.size(), 320u * 192 * 3);
    const auto mark = publishtest::pixelAt(picture, 320, 32, 42);
    const auto beside = publishtest::pixelAt(picture, 320, 120, 60);
    EXPECT_TRUE(publishtest::near(beside, kPatternRed, 48)) << beside;
    if (c.decorated) EXPECT_TRUE(publishtest::near(mark, kMagenta, 48)) << mark;
    else EXPECT_TRUE(publishtest::near(mark, kPatternRed, 48)) << mark;
}

// Each video encoder and each audio encoder over each transport.
INSTANTIATE_TEST_SUITE_P(Transports, PublishExample,
                         testing::Values(Case{"tcp_session_platform", false, "session", "platform", true},
                                         Case{"tcp_writer_software", false, "writer", "software", false},
                                         Case{"quic_session_software", true, "session", "software", true},
                                         Case{"quic_writer_platform", true, "writer", "platform", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A video file as the camera and a sound file as the microphone, both looping: the recording
// holds the file's picture at the stream's size, in its colours, and the sound. The file is
// colour bars in BT.709 (as nearly every HD video is), which reach the viewer as they were
// written: the camera converts them with the matrix the file states and the stream states the
// matrix its pictures are in (decoded by another, they are up to 30 levels off).
TEST(PublishExampleFiles, MediaFileCameraAndSoundFileMicrophone) {
    if (const std::string why = missingPeers(); !why.empty()) GTEST_SKIP() << why;
    NginxRtmp nginx;
    testsupport::TempDir dir;
    const std::string clip = dir.file("clip.mp4");
    const std::string sound = dir.file("sound.wav");
    // Four bars of 80 x 180 pixels.
    const publishtest::Rgb bars[] = {{191, 0, 0}, {0, 191, 0}, {0, 0, 191}, {191, 191, 191}};
    std::vector<uint8_t> samples;
    for (int y = 0; y < 180; ++y) {
        for (int x = 0; x < 320; ++x) samples.insert(samples.end(), {uint8_t(bars[x / 80].r), uint8_t(bars[x / 80].g),
                                                                      uint8_t(bars[x / 80].b)});
    }
    const auto png = testsupport::pngPicture(320, 180, 8, 2, samples);
    testsupport::writeFile(dir.file("bars.png"), std::string(png.begin(), png.end()));
    ASSERT_EQ(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-loop", "1", "-i", dir.file("bars.png"),
                                       "-t", "2", "-r", "15", "-vf", "scale=out_color_matrix=bt709:out_range=tv",
                                       "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709",
                                       "-color_trc", "bt709", "-color_range", "tv", clip}),
              0);
    ASSERT_EQ(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=660:sample_rate=44100", "-t", "1", sound}),
              0);
    // Long enough for both decoders, the GPU pipeline and the encoders to reach the server on
    // a slow (sanitizer, loaded) machine; the checks below ask only for generous floors.
    constexpr int kSeconds = 6;
    const ProgramRun r = publish({"--url", nginx.rtmpUrl(NginxRtmp::kLiveApp, "files"), "--seconds",
                                  std::to_string(kSeconds), "--size", "320x180", "--fps", "15", "--camera", clip,
                                  "--microphone", sound});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("camera file"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("microphone file"), std::string::npos) << r.output;
    ASSERT_TRUE(rtmpsessiontest::recordingDone(nginx, "files")) << nginx.statXml();
    SCOPED_TRACE(r.output);
    const std::string recording = nginx.recordingPath("files");
    publishtest::expectGoodRecording(recording, 320, 192, 2, kSeconds * 48000 / 1024 / 4);

    // The encoder fills 320x192 with the 320x180 picture (scaled by 192/180, cut at the sides):
    // a bar's middle at x lands at x * 192/180 - 32/3.
    const std::string picture = publishtest::lastPicture(recording, 320, 192);
    ASSERT_EQ(picture.size(), 320u * 192 * 3);
    for (int bar = 0; bar < 4; ++bar) {
        const int x = static_cast<int>(std::lround((80 * bar + 40) * 192.0 / 180 - 32.0 / 3));
        const auto seen = publishtest::pixelAt(picture, 320, x, 96);
        EXPECT_TRUE(publishtest::near(seen, bars[bar], 8)) << "bar " << bar << ": " << seen << " for " << bars[bar];
    }
}

namespace {

// A clip whose every picture shows its number (from 0) in six bands from the top, bit 0
// first: the band's left half white for a 1 and black for a 0, its right half the opposite,
// so that a picture that shows no number is told from one that shows 0. "" when ffmpeg
// cannot make it.
std::string numberedClip(const testsupport::TempDir& dir, const std::string& name, int rate, int pictures) {
    const std::string path = dir.file(name);
    const int status = testsupport::runProgram(
        {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=320x180:r=" + std::to_string(rate),
         "-frames:v", std::to_string(pictures), "-vf",
         "geq=lum='if(eq(gte(X,160),gt(bitand(N,pow(2,floor(Y/30))),0)),16,235)':cb=128:cr=128", "-pix_fmt",
         "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", path});
    return status == 0 ? path : "";
}

// The numbers the pictures of a recording of a numberedClip show, in their order, -1 for a
// picture that shows none. The recording is 320x192: the clip's 320x180 scaled by 192/180
// and cut at the sides, so each band is 32 rows high and each half keeps its middle.
std::vector<int> recordedPictureNumbers(const std::string& recording) {
    constexpr size_t kWidth = 320, kHeight = 192, kSize = kWidth * kHeight;
    testsupport::TempDir dir;
    const std::string pictures = dir.file("pictures.gray");
    // Every picture once, in order: restamped one second apart, as the raw output wants
    // them, since recorded ones may be a millisecond apart.
    const std::string said = rtmpsessiontest::run({"ffmpeg", "-nostdin", "-v", "error", "-i", recording, "-an", "-vf",
                                                   "setpts=N/TB", "-fps_mode", "passthrough", "-f", "rawvideo",
                                                   "-pix_fmt", "gray", pictures});
    EXPECT_EQ(said, "") << "decoding " << recording;
    const std::string all = testsupport::readFile(pictures);
    EXPECT_EQ(all.size() % kSize, 0u) << "not whole 320x192 pictures: " << all.size() << " bytes";
    std::vector<int> numbers;
    for (size_t at = 0; at + kSize <= all.size(); at += kSize) {
        // The mean level of 80x12 pixels from (x, y).
        auto level = [&](size_t x, size_t y) {
            double sum = 0;
            for (size_t row = y; row < y + 12; ++row) {
                for (size_t column = x; column < x + 80; ++column)
                    sum += static_cast<uint8_t>(all[at + row * kWidth + column]);
            }
            return sum / (12 * 80);
        };
        int number = 0;
        for (size_t bit = 0; bit < 6 && number >= 0; ++bit) {
            const size_t y = bit * kHeight / 6 + 10;
            const double left = level(40, y), right = level(200, y);
            if (std::abs(left - right) < 80) number = -1;
            else if (left > right) number |= 1 << bit;
        }
        numbers.push_back(number);
    }
    return numbers;
}

// A whole number the program's output shows where `pattern`'s group is; nullopt when it
// shows none.
std::optional<double> shownNumber(const std::string& output, const char* pattern) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex(pattern))) return std::nullopt;
    return std::stod(m[1].str());
}

}  // namespace

// A camera file at the stream's rate or faster is delivered at the stream's rate by the camera
// leaving pictures out evenly: of a 30 fps file in a 24 fps stream one in five, of a 24 fps
// file none. Which pictures were delivered is read from the recording (each picture of the
// file shows its number), not from the recorded rate, which depends on the machine: a
// machine that cannot keep up leaves pictures out after the camera, and the program counts
// each of them by its reason (the camera source or the video encoder still busy with the
// picture before, the sending buffer dropping); with adaptation off nothing else may. So
// every picture of the recorded stretch that is missing from the recording is one the camera
// left out or one of those counted, and the camera's share is known on any machine: at most
// one in five (never five in a row recorded) of the 30 fps file, none of the 24 fps file. A
// camera or gate that left out one in three (20 or 16 fps) fails that, however fast the
// machine, and the camera never delivers more than the stream's rate.
TEST(PublishExampleFiles, AFileFasterThanTheStreamIsRecordedAtTheStreamsRate) {
    if (const std::string why = missingPeers(); !why.empty()) GTEST_SKIP() << why;
    NginxRtmp nginx;
    testsupport::TempDir dir;
    constexpr int kSeconds = 6;
    constexpr int kStreamRate = 24;
    for (int fileRate : {30, 24}) {
        SCOPED_TRACE(std::to_string(fileRate) + " fps file");
        const std::string name = "rate" + std::to_string(fileRate);
        const int pass = 2 * fileRate;  // the clip's pictures, numbered 0 .. pass - 1
        const std::string clip = numberedClip(dir, name + ".mp4", fileRate, pass);
        ASSERT_FALSE(clip.empty());
        const ProgramRun r = publish({"--url", nginx.rtmpUrl(NginxRtmp::kLiveApp, name), "--seconds",
                                      std::to_string(kSeconds), "--size", "320x180", "--fps",
                                      std::to_string(kStreamRate), "--camera", clip, "--no-adaptive"});
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(rtmpsessiontest::recordingDone(nginx, name)) << nginx.statXml();
        const auto seconds = shownNumber(r.output, "stopped cleanly after ([0-9.]+) s: ");
        const auto delivered = shownNumber(r.output, "([0-9]+) camera pictures");
        const auto droppedVideo = shownNumber(r.output, "dropped ([0-9]+) video");
        ASSERT_TRUE(seconds && delivered && droppedVideo) << r.output;
        // Said only when there are any.
        const double busySource =
            shownNumber(r.output, "left out while busy: ([0-9]+) by the camera source").value_or(0);
        const double busyEncoder = shownNumber(r.output, "([0-9]+) by the video encoder").value_or(0);
        EXPECT_LE(*delivered, kStreamRate * (*seconds + 1)) << r.output;

        // The recorded pictures' numbers, counted on through the passes of the looping clip.
        const std::vector<int> numbers = recordedPictureNumbers(nginx.recordingPath(name));
        ASSERT_GE(numbers.size(), size_t(kStreamRate)) << r.output;
        std::vector<long> shown;
        long passes = 0;
        for (size_t i = 0; i < numbers.size(); ++i) {
            ASSERT_GE(numbers[i], 0) << "recorded picture " << i << " shows no number";
            ASSERT_LT(numbers[i], pass);
            if (i > 0 && numbers[i] <= numbers[i - 1]) ++passes;
            shown.push_back(passes * pass + numbers[i]);
        }
        const long stretch = shown.back() - shown.front() + 1;
        const long missing = stretch - long(shown.size());
        const long refusedAfterTheCamera = long(busySource + busyEncoder + *droppedVideo);
        // What the camera left out within the stretch, at least (or what something left out
        // for a reason nobody counted).
        const long leftOutByTheCamera = missing - refusedAfterTheCamera;
        std::printf("%d fps file in a %d fps stream: %.0f camera pictures in %.1f s; %zu recorded of %ld file pictures; "
                    "%ld missing, %.0f of them left out while the camera source was busy, %.0f refused while the "
                    "encoder was busy, %.0f dropped: %ld left out by the camera or for no counted reason\n",
                    fileRate, kStreamRate, *delivered, *seconds, shown.size(), stretch, missing, busySource,
                    busyEncoder, *droppedVideo, leftOutByTheCamera);
        const long allowed = fileRate == 30 ? (stretch + 4) / 5 : 0;
        EXPECT_LE(leftOutByTheCamera, allowed) << r.output;
        if (fileRate == 30) {
            // Evenly: one of every five pictures of the file in a row is left out.
            size_t fiveInARow = 0;
            for (size_t i = 0; i + 4 < shown.size(); ++i) fiveInARow += shown[i + 4] - shown[i] == 4;
            EXPECT_EQ(fiveInARow, 0u) << "five pictures of the file in a row were recorded";
        }
    }
}

// A long sound file is read as it plays, through a bounded buffer: publishing a twenty-minute
// file (twice the length once refused) takes about the memory a one-second file takes (the
// program's peak resident memory, with a generous margin: the whole file would be hundreds
// of megabytes), and its audio is on air with the first pictures (packet times in the
// recording).
TEST(PublishExampleFiles, ALongSoundFileIsReadAsItPlays) {
    if (const std::string why = missingPeers(); !why.empty()) GTEST_SKIP() << why;
    NginxRtmp nginx;
    testsupport::TempDir dir;
    struct Sound {
        const char* name;
        int seconds;
        long peakKilobytes = 0;
    } sounds[] = {{"short", 1}, {"long", 20 * 60}};
    for (Sound& sound : sounds) {
        SCOPED_TRACE(sound.name);
        const std::string path = dir.file(std::string(sound.name) + ".wav");
        ASSERT_EQ(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                           "sine=frequency=440:sample_rate=8000", "-ac", "2", "-t",
                                           std::to_string(sound.seconds), path}),
                  0);
        std::string output;
        const int status = testsupport::runProgram(
            {kProgram, "--url", nginx.rtmpUrl(NginxRtmp::kLiveApp, sound.name), "--seconds", "4", "--size", "320x180",
             "--fps", "15", "--microphone", path},
            &output, std::chrono::minutes(5), &sound.peakKilobytes);
        ASSERT_EQ(status, 0) << output;
        ASSERT_TRUE(rtmpsessiontest::recordingDone(nginx, sound.name)) << nginx.statXml();
        const std::string recording = nginx.recordingPath(sound.name);
        const auto picture = publishtest::firstPacketTime(recording, "v");
        const auto audio = publishtest::firstPacketTime(recording, "a");
        ASSERT_TRUE(picture && audio) << output;
        EXPECT_LT(std::abs(*audio - *picture), 1.0) << "first picture at " << *picture << " s, first audio at " << *audio
                                                    << " s";
        std::printf("%s sound file: peak memory %ld kB, first picture at %.3f s, first audio at %.3f s\n", sound.name,
                    sound.peakKilobytes, *picture, *audio);
    }
    constexpr long kMarginKilobytes = 64 * 1024;
    EXPECT_LT(sounds[1].peakKilobytes, sounds[0].peakKilobytes + kMarginKilobytes)
        << "peak memory " << sounds[1].peakKilobytes << " kB with the long file, " << sounds[0].peakKilobytes
        << " kB with the short one";
}

// A sound file of more channels as the microphone is mixed down by the layout it names: the
// tone in the centre of a 5.1 and of a 7.1 file (made by ffmpeg) is recorded within 4 dB of
// the same tone from a mono file; a file of more than eight channels that names no layout
// still plays (averaged: the tone in every channel keeps its level).
TEST(PublishExampleFiles, SoundFilesOfMoreChannelsAreMixedDownByTheirLayout) {
    if (const std::string why = missingPeers(); !why.empty()) GTEST_SKIP() << why;
    NginxRtmp nginx;
    testsupport::TempDir dir;
    constexpr double kTone = 660;
    const std::string tone = "0.5*sin(2*PI*" + std::to_string(int(kTone)) + "*t)";
    std::string tenTones = tone;
    for (int c = 1; c < 10; ++c) tenTones += "|" + tone;
    const struct {
        const char* name;
        std::string source;  // ffmpeg's aevalsrc expressions
        const char* filter;
    } files[] = {
        {"mono", tone, "anull"},
        {"centre51", tone, "pan=5.1|FC=c0"},
        {"centre71", tone, "pan=7.1|FC=c0"},
        {"ten", tenTones, "anull"},
    };
    std::map<std::string, double> level;
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = dir.file(std::string(f.name) + ".wav");
        ASSERT_EQ(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                           "aevalsrc=" + f.source + ":s=44100:d=1", "-af", f.filter, path}),
                  0);
        const ProgramRun r = publish({"--url", nginx.rtmpUrl(NginxRtmp::kLiveApp, f.name), "--seconds", "4", "--size",
                                      "320x180", "--fps", "15", "--microphone", path});
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(rtmpsessiontest::recordingDone(nginx, f.name)) << nginx.statXml();
        // The recording's mono AAC at 48000 Hz: a second from its middle.
        const auto decoded = testsupport::decodeAudioWithFfmpeg(nginx.recordingPath(f.name));
        constexpr size_t kSecond = 48000;
        ASSERT_GE(decoded.size(), 3 * kSecond) << r.output;
        const size_t from = decoded.size() / 2 - kSecond / 2;
        const std::vector<double> middle(decoded.begin() + std::ptrdiff_t(from),
                                         decoded.begin() + std::ptrdiff_t(from + kSecond));
        EXPECT_GT(testsupport::toneShare(middle, kTone, 48000), 0.9);
        level[f.name] = testsupport::rms(decoded, from, from + kSecond);
    }
    ASSERT_GT(level["mono"], 0.01) << "the mono file's tone is recorded";
    for (const char* name : {"centre51", "centre71", "ten"}) {
        const double dB = 20 * std::log10(level[name] / level["mono"]);
        EXPECT_LT(std::abs(dB), 4.0) << name << " recorded " << dB << " dB from the mono file's tone";
        std::printf("%s: %.1f dB from the mono file's tone\n", name, dB);
    }
}

TEST(PublishExampleFailures, EndWithAClearMessageAndStatus) {
    if (const std::string why = missingPeers(); !why.empty()) GTEST_SKIP() << why;
    NginxRtmp nginx;
    const uint16_t nothing = testsupport::freePort();
    // Shown masked in every line, failures included.
    const std::string name = "hidden-stream-name";
    struct Case {
        std::string url;
        int status;
        const char* message;
    };
    const Case cases[] = {
        // Nothing listens there.
        {"rtmp://127.0.0.1:" + std::to_string(nothing) + "/live/" + name, 1, "Connection refused"},
        // The publish hook refuses the key: nginx closes the connection at the publish.
        {nginx.rtmpUrl(NginxRtmp::kAuthApp, name) + "?key=wrong-key", 1, "could not publish to"},
        // "deny publish all": nginx accepts, then closes as soon as media arrives.
        {nginx.rtmpUrl(NginxRtmp::kClosedApp, name), 1, "failed:"},
        // An application nginx does not have.
        {nginx.rtmpUrl("nosuchapp", name), 1, "could not publish to"},
        // Not an RTMP URL at all: a usage error.
        {"rtmps//127.0.0.1/live/x", 2, "--url must start with rtmp://"},
    };
    for (const auto& c : cases) {
        const ProgramRun r = publish({"--url", c.url, "--seconds", "3", "--size", "320x180"});
        EXPECT_EQ(r.status, c.status) << c.url << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.url << "\n" << r.output;
        EXPECT_EQ(r.output.find(name), std::string::npos) << c.url << "\n" << r.output;
    }
    // The right key is let in (so the refusal above was the key's doing).
    const ProgramRun ok = publish({"--url", nginx.rtmpUrl(NginxRtmp::kAuthApp, "x") + "?key=" + nginx.publishKey(),
                            "--seconds", "1", "--size", "320x180"});
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_EQ(ok.output.find(nginx.publishKey()), std::string::npos) << ok.output;
}

namespace {
// UTF-8 text without control characters but line ends (the program's shortened URLs end in
// "\u2026").
bool isPrintableText(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if ((lead < 0x20 && lead != '\n') || lead == 0x7f) return false;
            ++i;
            continue;
        }
        const size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                              : lead >= 0xf0 && lead <= 0xf4                                 ? 4
                                                                                              : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
        // C1 control characters (U+0080 to U+009F) are no text either.
        if (lead == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
        i += length;
    }
    return true;
}
}  // namespace

// Files that cannot serve, each named with what is wrong with it: a camera file with no picture
// that decodes ends the run with status 1 (before going on air); a still picture beyond the
// bound, a damaged PNG (picture data damaged, cut short, failing a checksum: refused as the
// camera as it is as the watermark), bytes after a PNG signature that are no PNG (words or
// random bytes: "not a PNG picture" and nothing of theirs), an empty camera file, sound files
// whose header announces frames the file lacks or no frames before its sound, an empty sound
// file and a file that does not exist are refused with status 2, all in printable text. A
// camera file whose later pictures fail plays with a warning that counts them; a clip trimmed
// without decoding at a picture that is not a key picture, whose file keeps the pictures
// before its start only to be decoded and dropped, plays with none.
TEST(PublishExampleFailures, FilesThatCannotServeAreNamedWithWhatIsWrong) {
    if (!testsupport::programExists("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    testsupport::TempDir dir;
    const std::string clip = testsupport::makeVideoClip(dir, "clip.mp4", "320x180", 15, 30);
    ASSERT_FALSE(clip.empty());
    const std::string noPicture = dir.file("no-picture.mp4");
    const std::string firstOnly = dir.file("first-only.mp4");
    ASSERT_TRUE(testsupport::writeSpoiledClip(clip, noPicture, 0));
    ASSERT_TRUE(testsupport::writeSpoiledClip(clip, firstOnly, 1));
    auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        testsupport::writeFile(dir.file(name), std::string(bytes.begin(), bytes.end()));
        return dir.file(name);
    };
    const std::string huge = write("huge.png", testsupport::pngSignatureAndHeader(16000, 16000));
    // A sound PNG, and damaged copies of it.
    const std::vector<uint8_t> pixels(64 * 48 * 4, 200);
    const auto good = platform::gpu::Image::create(64, 48, platform::gpu::PixelOrder::kBGRA, pixels.data(), 64 * 4)
                          ->pngData();
    const size_t idat = testsupport::pngChunkAt(good, "IDAT");
    ASSERT_NE(idat, std::string::npos);
    auto badBlock = testsupport::pngChunkData(good, "IDAT");
    badBlock[2] |= 0x06;  // the first deflate block given the reserved type
    const std::string damaged = write("damaged.png", testsupport::withPngChunkData(good, "IDAT", badBlock));
    const std::string cut = write("cut.png", {good.begin(), good.begin() + static_cast<long>(idat + 20)});
    auto badChecksum = good;
    badChecksum[idat + 8 + badBlock.size() + 3] ^= 0xff;  // the last byte of the IDAT checksum
    const std::string checksum = write("checksum.png", badChecksum);
    std::string notPng("\x89PNG\r\n\x1a\n", 8);
    notPng += "this is no PNG header, only words after the signature";
    const std::string garbage = write("garbage.png", {notPng.begin(), notPng.end()});
    // Random bytes after a PNG signature: no chunk, no word of theirs to show.
    std::vector<uint8_t> noisy(good.begin(), good.begin() + 8);
    std::mt19937 random(7);
    while (noisy.size() < 200) noisy.push_back(static_cast<uint8_t>(random()));
    const std::string noise = write("noise.png", noisy);
    const std::string empty = write("empty.mp4", {});
    // A sound file's header announcing a second at 48000 Hz, and none of its data.
    testsupport::writeWav16(dir.file("full.wav"), 48000, 1, std::vector<int16_t>(48000, 0));
    const std::string noData = dir.file("no-data.wav");
    testsupport::writeFile(noData, testsupport::readFile(dir.file("full.wav")).substr(0, 44));
    // One whose header announces no data before its second of sound; an empty one.
    const std::string unfinished = dir.file("unfinished.wav");
    testsupport::writeFile(unfinished, testsupport::riffWave(testsupport::wavFormatChunk(48000, 1) +
                                                             testsupport::wavChunk("data", 0, std::string(96000, 0))));
    const std::string emptyWav = write("empty.wav", {});
    const std::string missing = dir.file("missing.mp4");
    // Nothing listens: a run that got as far as connecting would say so instead.
    const std::string nowhere = "rtmp://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/live/x";
    struct Case {
        const char* flag;
        std::string file;
        int status;
        const char* words;
    };
    const Case cases[] = {
        {"--camera", noPicture, 1,
         " has no picture it can decode (the video file has no picture that can be decoded (30 of 30"},
        {"--camera", huge, 2, "the still picture of 16000 x 16000 pixels is too large to load"},
        {"--camera", damaged, 2, "cannot be decoded: its compressed picture data is damaged"},
        {"--camera", cut, 2, "cannot be decoded: the file is cut short"},
        {"--camera", checksum, 2, "its IDAT chunk fails its checksum"},
        {"--watermark", checksum, 2, "its IDAT chunk fails its checksum"},
        {"--camera", garbage, 2, "is not a PNG picture"},
        {"--watermark", garbage, 2, "not a PNG picture"},
        {"--camera", noise, 2, "cannot be opened (the still picture is not a PNG picture ("},
        {"--watermark", noise, 2, ": not a PNG picture\n"},
        {"--camera", empty, 2, "it is empty"},
        {"--microphone", noData, 2, "its sound data is missing"},
        {"--microphone", unfinished, 2, "its data chunk announces 0 bytes while 96000 bytes follow it"},
        {"--microphone", emptyWav, 2, "(This audio file is empty: the file is 0 bytes long)"},
        {"--camera", missing, 2, "does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " " + c.file);
        const ProgramRun r = publish({"--url", nowhere, "--seconds", "3", "--size", "320x180", c.flag, c.file});
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(std::string(c.flag) + ": " + c.file), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.words), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Connection refused"), std::string::npos) << r.output;
        // Printable text only: no byte of a file reaches the terminal.
        EXPECT_TRUE(isPrintableText(r.output)) << r.output;
    }

    if (const std::string why = missingPeers(); !why.empty()) GTEST_SKIP() << why;
    // 1.2 s of the 2 s clip from 0.4 s: its key picture and the 5 after it are decoded and dropped.
    const std::string trimmed = testsupport::streamCopyFrom(dir, clip, "0.4", "trimmed.mp4", "1.2");
    ASSERT_FALSE(trimmed.empty());
    struct Played {
        std::string file;
        const char* warning;  // "": none
    };
    const Played played[] = {
        {firstOnly, "29 of the 30 pictures of "},
        {trimmed, ""},
    };
    NginxRtmp nginx;
    for (const Played& p : played) {
        SCOPED_TRACE(p.file);
        const ProgramRun r = publish({"--url", nginx.rtmpUrl(NginxRtmp::kLiveApp, "played"), "--seconds", "3",
                                      "--size", "320x180", "--fps", "15", "--camera", p.file});
        EXPECT_EQ(r.status, 0) << r.output;
        const std::string said = *p.warning ? p.warning + p.file + " could not be decoded" : "could not be decoded";
        EXPECT_EQ(r.output.find(said) != std::string::npos, *p.warning != 0) << r.output;
        // The last line, the summary, says it too, or names no picture that failed.
        const std::string last = r.output.substr(r.output.find_last_of('\n', r.output.size() - 2) + 1);
        EXPECT_EQ(last.find(said) != std::string::npos, *p.warning != 0) << last;
    }
}

TEST(PublishExampleFailures, BadCommandLineIsAUsageError) {
    const ProgramRun r = publish({"--url", "rtmp://127.0.0.1/live/x", "--size", "huge"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("--size must be"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("--help"), std::string::npos) << r.output;

    // User information: refused before anything connects, naming no part of the URL.
    const ProgramRun user = publish({"--url", "rtmp://alice:pa55@127.0.0.1/live/streamkey"});
    EXPECT_EQ(user.status, 2) << user.output;
    EXPECT_NE(user.output.find("must not carry user information"), std::string::npos) << user.output;
    for (const char* part : {"alice", "pa55", "127.0.0.1", "streamkey"})
        EXPECT_EQ(user.output.find(part), std::string::npos) << part << " in:\n" << user.output;

    // A CA file that cannot serve is named at once, not found out by a failed handshake.
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("notes.pem"), "not a certificate\n");
    for (const std::string& file : {dir.file("missing.pem"), dir.file("notes.pem")}) {
        const ProgramRun ca = publish({"--url", "rtmp://127.0.0.1/live/x", "--quic-port", "4433", "--quic-ca", file});
        EXPECT_EQ(ca.status, 2) << ca.output;
        EXPECT_NE(ca.output.find("--quic-ca: "), std::string::npos) << ca.output;
        EXPECT_EQ(ca.output.find("publishing"), std::string::npos) << "it went on:\n" << ca.output;
    }
}

// A server that fails the stream after it started: the run ends with the numbered error and
// the server's status text, not as a clean stop; a ping in mid-stream is answered and the run
// goes on to its clean end.
TEST(PublishExampleFailures, AServerFailingTheStreamMidwayEndsTheRunWithItsError) {
    using namespace testpeers;
    struct Case {
        const char* name;
        std::function<void(RtmpServerConnection&)> send;
        int status;
        std::vector<std::string> output;
    };
    const Case cases[] = {
        {"publish failed",
         [](RtmpServerConnection& c) {
             c.sendCommand(amf::str("onStatus") + amf::num(0) + amf::null() +
                               amf::status({{"level", "error"},
                                            {"code", "NetStream.Publish.Failed"},
                                            {"description", "Publish quota used up"}}),
                           1);
         },
         1,
         {"failed: level:error;code:NetStream.Publish.Failed;description:Publish quota used up;",
          "(rova.error.rtmp -1016)"}},
        {"garbage", [](RtmpServerConnection& c) { c.sendRaw("HTTP/1.1 400 Bad Request\r\n\r\n"); }, 1,
         {"not RTMP", "(rova.error.rtmp -1012)"}},
        {"ping", [](RtmpServerConnection& c) { c.send(2, 4, 0, std::string("\x00\x06\x00\x00\x04\xd2", 6)); }, 0,
         {"stopped cleanly"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::atomic<bool> pong{false};
        ScriptedRtmpServer server([&](RtmpServerConnection& c) {
            if (!c.handshake() || !acceptPublish(c)) return;
            // Once media arrives (audio or video, whichever a slow machine sends first).
            while (auto m = c.read()) {
                if (m->type == 8 || m->type == 9) break;
            }
            k.send(c);
            while (auto m = c.read(std::chrono::seconds(30))) {
                if (m->type == 4 && m->body == std::string("\x00\x07\x00\x00\x04\xd2", 6)) pong = true;
            }
        });
        // Without reconnection: the run ends at the server's failure, with its error.
        const ProgramRun r = publish(
            {"--url", server.url("live", "midstream"), "--seconds", "2", "--size", "320x180", "--no-reconnect"});
        EXPECT_EQ(r.status, k.status) << r.output;
        for (const auto& text : k.output) {
            EXPECT_NE(r.output.find(text), std::string::npos) << text << " in:\n" << r.output;
        }
        if (k.status != 0) {
            EXPECT_EQ(r.output.find("stopped cleanly"), std::string::npos) << r.output;
        } else {
            EXPECT_TRUE(pong.load()) << "the ping was not answered";
        }
        EXPECT_TRUE(server.join());
    }
}

// What a user meets when the name or the transport fails: a host name that does not exist is
// said not to resolve, and a QUIC handshake that fails (a certificate no trusted CA signed)
// is named as QUIC, with the port it went to.
TEST(PublishExampleFailures, NamesAndHandshakesThatFailSaySo) {
    if (const std::string why = missingPeers(); !why.empty()) GTEST_SKIP() << why;
    NginxRtmp nginx;
    kelptest::QuicTestCa ca;
    testpeers::QuicTestServer::Options o;
    o.mode = testpeers::QuicTestServer::Mode::Relay;
    o.relayPort = nginx.rtmpPort();
    const auto relay = ca.server(o);
    const std::string port = std::to_string(relay->port());
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--url", "rtmp://no-such-host.invalid/live/x"}, "could not be resolved"},
        {{"--url", nginx.rtmpUrl(NginxRtmp::kLiveApp, "q") + "?domain=localhost", "--quic-port", port},
         "QUIC handshake with 127.0.0.1 UDP port " + port + " failed"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--seconds", "2", "--size", "320x180", "--no-reconnect"});
        const ProgramRun r = publish(args);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.says << " in:\n" << r.output;
        EXPECT_EQ(r.output.find("Problem accessing the DNS"), std::string::npos) << r.output;
    }
}

// The "reconnecting (attempt N of M)" lines the program printed, as (N, M), one list for each
// loss (a loss's lines end at the "connected again" line).
std::vector<std::vector<std::pair<int64_t, int64_t>>> attemptsByLoss(const std::string& output) {
    std::vector<std::vector<std::pair<int64_t, int64_t>>> losses;
    bool inLoss = false;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(" | video ") != std::string::npos) continue;  // a status line
        long long n = 0, m = 0;
        const size_t at = line.find("] reconnecting (attempt ");
        if (at != std::string::npos && std::sscanf(line.c_str() + at, "] reconnecting (attempt %lld of %lld)", &n, &m) == 2) {
            if (!inLoss) losses.emplace_back();
            inLoss = true;
            losses.back().emplace_back(n, m);
        } else if (line.find("] connected again (connection ") != std::string::npos) {
            inLoss = false;
        }
    }
    return losses;
}

// A connection lost in mid-run (the link cut under it): each reconnection attempt and a
// connection that comes back are shown as they happen, each loss's attempts counted from 1.
// When it comes back the summary counts every connection's tags; when every attempt is
// refused the run ends with the session's give-up error, in words. A second loss soon after
// the first came back has the attempts the session has left for it (it goes on with the
// count of the first). Ctrl-C while the connection is being won back ends the run as a lost
// stream (status 1, not a clean stop), naming the loss and the interrupt, not a time-out.
TEST(PublishExampleReconnection, AttemptsAreShownAndTheRunIsCountedWhole) {
    if (const std::string why = missingPeers(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        int cuts;        // separate losses, each once media flows again
        bool refuse;     // the server's port refuses every attempt after the (last) cut
        bool interrupt;  // SIGINT once the first attempt is shown
        int status;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {"comes back", 1, false, false, 0,
         {"] reconnecting (attempt 1 of 3): ", "] connected again (connection 2)", "stopped cleanly",
          " over 2 connections ("}},
        {"comes back twice", 2, false, false, 0,
         {"] reconnecting (attempt 1 of 3): ", "] connected again (connection 2)", "] connected again (connection 3)",
          "stopped cleanly", " over 3 connections ("}},
        // Each attempt after the first names the refusal that ended the one before it.
        {"refused", 1, true, false, 1,
         {"] reconnecting (attempt 1 of 3): ", "] reconnecting (attempt 2 of 3): Failed to connect socket. Connection refused",
          "] reconnecting (attempt 3 of 3): Failed to connect socket. Connection refused", "could not be won back",
          "(rova.error.reconnect -1400)"}},
        // The attempts after the first come 2 s and 4 s apart at the least, so the interrupt is
        // seen long before the session could give up.
        {"interrupted", 1, true, true, 1,
         {"] reconnecting (attempt 1 of 3): ", " (interrupted while the connection was being won back)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NginxRtmp nginx;
        testpeers::ThrottledTcpProxy proxy(nginx.rtmpPort());
        testsupport::ChildProgram program({kProgram, "--url",
                                           "rtmp://127.0.0.1:" + std::to_string(proxy.port()) + "/live/comeback",
                                           "--seconds", c.refuse ? "60" : c.cuts > 1 ? "25" : "15", "--size", "320x180"});
        for (int cut = 1; cut <= c.cuts; ++cut) {
            // Cut once media flows on this connection.
            const uint64_t before = proxy.bytesForwarded();
            EXPECT_TRUE(testsupport::waitFor(
                [&] { return proxy.connectionCount() >= size_t(cut) && proxy.bytesForwarded() > before + 40000; },
                std::chrono::seconds(120)));
            if (c.refuse) proxy.setRefusing(true);
            proxy.cut();
        }
        if (c.interrupt) {
            EXPECT_TRUE(testsupport::waitFor(
                [&] { return program.output().find("] reconnecting (attempt 1 of 3)") != std::string::npos; },
                std::chrono::seconds(120)))
                << program.output();
            program.signal(SIGINT);
        }
        ProgramRun r;
        r.status = program.wait(std::chrono::minutes(5));
        r.output = program.output();
        EXPECT_EQ(r.status, c.status) << r.output;
        for (const auto& text : c.says) EXPECT_NE(r.output.find(text), std::string::npos) << text << " in:\n" << r.output;
        // A run that ends while the connection is being won back says why it ended.
        EXPECT_EQ(r.output.find("time was up"), std::string::npos) << r.output;
        if (c.interrupt) {
            // The loss it follows, in words, then the interrupt.
            static const std::regex kInterrupted(
                "tidecast-publish: publishing to \\S+ failed: [A-Za-z][^\\n]* \\([^\\n]+\\) \\(interrupted while the "
                "connection was being won back\\)\\n");
            EXPECT_TRUE(std::regex_search(r.output, kInterrupted)) << r.output;
            EXPECT_EQ(r.output.find("could not be won back"), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find("stopped cleanly"), std::string::npos) << r.output;
        }
        // Every loss counts its attempts from 1, of those the session has left for it: all
        // three for the first, and for one soon after a connection came back what the loss
        // before it left.
        const auto losses = attemptsByLoss(r.output);
        ASSERT_EQ(losses.size(), size_t(c.cuts)) << r.output;
        int64_t left = 3;
        for (const auto& loss : losses) {
            ASSERT_FALSE(loss.empty());
            for (size_t i = 0; i < loss.size(); ++i) {
                EXPECT_EQ(loss[i].first, int64_t(i) + 1) << r.output;
                EXPECT_EQ(loss[i].second, left) << r.output;
            }
            left -= int64_t(loss.size());
        }
        if (!c.refuse) {
            // nginx recorded the last connection (each publish starts the file afresh): it
            // starts with its first picture and audio together, not with audio stamped back
            // by the time the reconnection took (half a second or more: audio stamped before
            // the picture, or, that audio left unsent, a hole after it). Audio never comes
            // before the picture (one AAC frame of rounding); after it, by as long as the
            // microphone's first buffer of the connection took to come, which a loaded
            // machine stretches to a quarter of a second.
            ASSERT_TRUE(rtmpsessiontest::recordingDone(nginx, "comeback")) << nginx.statXml();
            const std::string recording = nginx.recordingPath("comeback");
            const auto picture = publishtest::firstPacketTime(recording, "v");
            const auto audio = publishtest::firstPacketTime(recording, "a");
            ASSERT_TRUE(picture && audio) << r.output;
            EXPECT_GE(*audio - *picture, -0.025) << "first picture at " << *picture << " s, first audio at " << *audio
                                                 << " s";
            EXPECT_LE(*audio - *picture, 0.35) << "first picture at " << *picture << " s, first audio at " << *audio
                                               << " s";
            std::printf("the last connection: first picture at %.3f s, first audio at %.3f s\n", *picture, *audio);
        }
        EXPECT_EQ(r.output.find("no description"), std::string::npos) << r.output;
        // The first attempt follows the loss itself, not a refusal.
        const size_t first = r.output.find("] reconnecting (attempt 1 of 3): ");
        if (first != std::string::npos) {
            EXPECT_EQ(r.output.substr(first, r.output.find('\n', first) - first).find("refused"), std::string::npos)
                << r.output;
        }
    }
}

// Ctrl-C in mid-stream: the program stops cleanly, says so, and is gone soon after (a normal
// exit, which winds the library's threads down without waiting for any of them).
TEST(PublishExampleInterrupt, CtrlCStopsCleanlyAndTheProgramExitsSoonAfter) {
    if (const std::string why = missingPeers(); !why.empty()) GTEST_SKIP() << why;
    NginxRtmp nginx;
    testsupport::ChildProgram program(
        {kProgram, "--url", nginx.rtmpUrl(NginxRtmp::kLiveApp, "interrupted"), "--seconds", "600", "--size", "320x180"});
    ASSERT_TRUE(testsupport::waitFor([&] { return connectedStatusLines(program.output()) >= 2; }, std::chrono::minutes(2)))
        << program.output();
    program.signal(SIGINT);
    ASSERT_TRUE(testsupport::waitFor([&] { return program.output().find("stopped cleanly") != std::string::npos; },
                                     std::chrono::minutes(1)))
        << program.output();
    const auto said = std::chrono::steady_clock::now();
    EXPECT_EQ(program.wait(std::chrono::minutes(1)), 0) << program.output();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - said).count();
    std::printf("gone %.2f s after saying it stopped\n", took);
    // The exit would otherwise wait 10 s for a task that never ends.
    EXPECT_LT(took, 5.0);
    EXPECT_NE(program.output().find("interrupted, stopped cleanly"), std::string::npos) << program.output();
    EXPECT_TRUE(rtmpsessiontest::recordingDone(nginx, "interrupted"));
}

// The demo script answers --help itself: no setup, no build, no server.
TEST(PublishDemo, HelpIsTheDemosOwn) {
    std::string out;
    EXPECT_EQ(testsupport::runProgram({"bash", TIDECAST_SOURCE_DIR "/scripts/demo.sh", "--help"}, &out), 0) << out;
    EXPECT_EQ(out.rfind("usage: bash scripts/demo.sh", 0), 0u) << out;
    EXPECT_NE(out.find("recordings/demo.flv"), std::string::npos) << out;
    for (const char* work : {"setup:", "demo: building", "nginx-rtmp listens", "recorded nothing"})
        EXPECT_EQ(out.find(work), std::string::npos) << work << " in:\n" << out;
}
