// The command line of tidecast-publish: a full valid line, and one clear error for each kind
// of mistake (the program exits with status 2 on these).
#include <gtest/gtest.h>

#include "AudioSignals.h"
#include "PngFiles.h"
#include "PublishOptions.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include <tidecast/platform/gpu/Image.h>

using publishexample::parseArguments;

namespace {
// A CA certificate, its private key (a PEM file that is not a certificate) and an empty file.
struct CaFiles {
    testsupport::TempDir dir{"tidecast-publish-ca"};
    testpeers::TestCertificates certs = testpeers::TestCertificates::create(dir.path());
    std::string empty = [this] {
        testsupport::writeFile(dir.file("empty.pem"), "");
        return dir.file("empty.pem");
    }();
    // A PNG whose header announces 20000 x 20 pixels: more than a picture may have.
    std::string hugePng = [this] {
        const auto header = testsupport::pngSignatureAndHeader(20000, 20);
        testsupport::writeFile(dir.file("huge.png"), std::string(header.begin(), header.end()));
        return dir.file("huge.png");
    }();
    std::string garbage = [this] {
        testsupport::writeFile(dir.file("garbage.wav"), "not a sound at all");
        return dir.file("garbage.wav");
    }();
    // A sound file at 1 Hz: no converter takes it to the microphone's 16000 Hz.
    std::string oneHertz = [this] {
        testsupport::writeWav16(dir.file("one-hertz.wav"), 1, 1, std::vector<int16_t>(8, 0));
        return dir.file("one-hertz.wav");
    }();
    // WAVs made byte by byte: a sample rate of 0, a header announcing no data before 0.1 s of
    // sound, no data chunk.
    std::string zeroRate = withBytes("zero-rate.wav", testsupport::riffWave(testsupport::wavFormatChunk(0, 1) +
                                                                            testsupport::wavChunk("data", 2, "ab")));
    std::string unfinished =
        withBytes("unfinished.wav", testsupport::riffWave(testsupport::wavFormatChunk(16000, 1) +
                                                          testsupport::wavChunk("data", 0, std::string(3200, 'a'))));
    std::string noData = withBytes("no-data.wav", testsupport::riffWave(testsupport::wavFormatChunk(16000, 1)));
    std::string withBytes(const std::string& name, const std::string& bytes) {
        testsupport::writeFile(dir.file(name), bytes);
        return dir.file(name);
    }
    // A PNG of the size asked for.
    std::string mark(int width, int height) {
        const std::string path = dir.file("mark" + std::to_string(width) + "x" + std::to_string(height) + ".png");
        const std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 255);
        auto image = platform::gpu::Image::create(width, height, platform::gpu::PixelOrder::kBGRA, pixels.data(),
                                                  static_cast<size_t>(width) * 4);
        EXPECT_TRUE(image && image->writePNG(path));
        return path;
    }
};
}  // namespace

TEST(PublishOptions, EveryFlagIsRead) {
    CaFiles ca;
    const auto r = parseArguments({"--url", "rtmp://127.0.0.1:1935/live/cam?key=k", "--seconds=2.5", "--size", "320x180",
                                   "--fps", "30", "--video-bitrate", "250000", "--video-encoder", "writer",
                                   "--audio-encoder", "software", "--quic-port", "4433", "--quic-ca", ca.certs.caFile});
    ASSERT_TRUE(r.options) << r.error;
    const auto& o = *r.options;
    EXPECT_EQ(o.url, "rtmp://127.0.0.1:1935/live/cam?key=k");
    EXPECT_DOUBLE_EQ(o.seconds, 2.5);
    EXPECT_EQ(o.width, 320);
    EXPECT_EQ(o.height, 180);
    EXPECT_EQ(o.fps, 30);
    EXPECT_EQ(o.effectiveVideoBitrate(), 250000u);
    EXPECT_EQ(o.videoEncoderType, 0u);
    EXPECT_EQ(o.audioEncoderType, 1u);
    EXPECT_EQ(o.quicPort, 4433);
    const auto highest = parseArguments({"--url", "rtmp://h/a/s", "--quic-port", "32767"});
    ASSERT_TRUE(highest.options) << highest.error;
    EXPECT_EQ(highest.options->quicPort, 32767);
    EXPECT_EQ(o.quicCaFile, ca.certs.caFile);
    EXPECT_FALSE(o.beauty);
    EXPECT_TRUE(o.adaptive);
    EXPECT_TRUE(o.autoReconnect);
    EXPECT_TRUE(o.cameraFile.empty());
    EXPECT_TRUE(o.soundFile.empty());

    // The camera, the microphone and the picture's extras; "synthetic" and "tone" are the
    // sources of their own, anything else a file that must be readable.
    testsupport::writeFile(ca.dir.file("clip.mp4"), "bytes of a clip");
    testsupport::writeWav16(ca.dir.file("voice.wav"), 16000, 1, testsupport::makeTones(16000, 1, 1600, {{440.0}}, 0.5));
    auto mark = platform::gpu::Image::create(2, 2, platform::gpu::PixelOrder::kBGRA,
                                             std::vector<uint8_t>(16, 255).data(), 8);
    ASSERT_TRUE(mark && mark->writePNG(ca.dir.file("mark.png")));
    const auto media = parseArguments({"--url", "rtmp://h/app/s", "--camera", ca.dir.file("clip.mp4"), "--microphone",
                                       ca.dir.file("voice.wav"), "--beauty", "--watermark", ca.dir.file("mark.png"),
                                       "--no-adaptive", "--no-reconnect"});
    ASSERT_TRUE(media.options) << media.error;
    EXPECT_EQ(media.options->cameraFile, ca.dir.file("clip.mp4"));
    EXPECT_EQ(media.options->soundFile, ca.dir.file("voice.wav"));
    EXPECT_TRUE(media.options->beauty);
    EXPECT_EQ(media.options->watermarkFile, ca.dir.file("mark.png"));
    EXPECT_FALSE(media.options->adaptive);
    EXPECT_FALSE(media.options->autoReconnect);
    const auto own = parseArguments({"--url", "rtmp://h/app/s", "--camera", "synthetic", "--microphone", "tone"});
    ASSERT_TRUE(own.options) << own.error;
    EXPECT_TRUE(own.options->cameraFile.empty());
    EXPECT_TRUE(own.options->soundFile.empty());

    const auto defaults = parseArguments({"--url", "rtmp://h/app/s"});
    ASSERT_TRUE(defaults.options);
    EXPECT_EQ(defaults.options->seconds, 10);
    EXPECT_EQ(defaults.options->width, 640);
    EXPECT_EQ(defaults.options->height, 360);
    EXPECT_EQ(defaults.options->fps, 24);
    EXPECT_EQ(defaults.options->videoEncoderType, 1u);
    EXPECT_EQ(defaults.options->audioEncoderType, 0u);
    EXPECT_FALSE(defaults.options->quicPort);
    EXPECT_TRUE(parseArguments({"--url", "rtmp://h/a/s", "--help"}).help);
    // The help gives the ports a QUIC stream can use.
    EXPECT_NE(publishexample::usageText("p").find("UDP port of the URL's host (1 to 32767;"), std::string::npos);
}

TEST(PublishOptions, MistakesAreNamed) {
    CaFiles ca;
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{}, "--url is required"},
        {{"--seconds", "3"}, "--url is required"},
        {{"--url"}, "--url needs a value"},
        {{"--url", "rtmp://h/a/s", "--verbose"}, "unknown option: --verbose"},
        {{"--url", "rtmp://h/a/s", "extra"}, "unknown option: extra"},
        {{"--url", "http://h/a/s"}, "must start with rtmp://"},
        {{"--url", "rtmp://h/onlyapp"}, "needs an application and a stream name"},
        {{"--url", "rtmp://h:99999/a/s"}, "not a valid URL"},
        {{"--url", "rtmp://h/a/s", "--seconds", "0"}, "--seconds must be"},
        {{"--url", "rtmp://h/a/s", "--seconds", "1e9"}, "--seconds must be"},
        {{"--url", "rtmp://h/a/s", "--seconds", "ten"}, "--seconds must be"},
        {{"--url", "rtmp://h/a/s", "--size", "320"}, "--size must be"},
        {{"--url", "rtmp://h/a/s", "--size", "321x180"}, "--size must be"},
        {{"--url", "rtmp://h/a/s", "--size", "320x-180"}, "--size must be"},
        {{"--url", "rtmp://h/a/s", "--size", "8000x8000"}, "--size must be"},
        {{"--url", "rtmp://h/a/s", "--fps", "0"}, "--fps must be"},
        {{"--url", "rtmp://h/a/s", "--fps", "24.5"}, "--fps must be"},
        {{"--url", "rtmp://h/a/s", "--video-bitrate", "9"}, "--video-bitrate must be"},
        {{"--url", "rtmp://h/a/s", "--video-encoder", "hardware"}, "--video-encoder must be"},
        {{"--url", "rtmp://h/a/s", "--audio-encoder", "he-aac"}, "--audio-encoder must be"},
        {{"--url", "rtmp://h/a/s", "--quic-port", "0"}, "--quic-port must be"},
        {{"--url", "rtmp://h/a/s", "--quic-port", "65536"}, "--quic-port must be"},
        // Ports the session would publish to over TCP, however the option asked for QUIC.
        {{"--url", "rtmp://h/a/s", "--quic-port", "32768"},
         "--quic-port must be a port from 1 to 32767, not '32768' (the session publishes over QUIC only to ports "
         "up to 32767, over TCP to any other)"},
        {{"--url", "rtmp://h/a/s", "--quic-port", "40000"}, "--quic-port must be a port from 1 to 32767"},
        {{"--url", "rtmp://h/a/s", "--quic-port", "65535"}, "--quic-port must be a port from 1 to 32767"},
        {{"--url", "rtmp://user:pw@h/a/s"}, "must not carry user information"},
        {{"--url", "rtmp://user@h:1935/a/s?key=k"}, "must not carry user information"},
        {{"--url", "rtmp://user:pw@h:99999/a/s"}, "must not carry user information"},
        {{"--url", "rtmp://h/a/s", "--quic-ca", ca.dir.file("missing.pem")}, "--quic-ca: cannot read"},
        {{"--url", "rtmp://h/a/s", "--quic-ca", ca.certs.caKeyFile}, "holds no PEM certificate"},
        {{"--url", "rtmp://h/a/s", "--quic-ca", ca.empty}, "holds no PEM certificate"},
        {{"--url", "rtmp://h/a/s", "--quic-ca", ca.dir.path()}, "--quic-ca: "},
        {{"--url", "rtmp://h/a/s", "--camera", ca.dir.file("missing.mp4")}, "does not exist"},
        {{"--url", "rtmp://h/a/s", "--camera", ca.dir.path()}, "is not a file"},
        {{"--url", "rtmp://h/a/s", "--microphone", ca.dir.file("missing.wav")}, "does not exist"},
        {{"--url", "rtmp://h/a/s", "--microphone", ca.garbage},
         "cannot be played (Couldn't open the audio file: Format not recognised)"},
        {{"--url", "rtmp://h/a/s", "--microphone", ca.oneHertz},
         "cannot be played (Couldn't read the audio file: its sample rate of 1 Hz cannot be converted to 16000 Hz"},
        {{"--url", "rtmp://h/a/s", "--microphone", ca.empty},
         "cannot be played (This audio file is empty: the file is 0 bytes long)"},
        {{"--url", "rtmp://h/a/s", "--microphone", ca.zeroRate},
         "cannot be played (Couldn't read the audio file: its header gives a sample rate of 0 Hz)"},
        {{"--url", "rtmp://h/a/s", "--microphone", ca.unfinished},
         "cannot be played (Couldn't read the audio file: its data chunk announces 0 bytes while 3200 bytes follow "
         "it"},
        {{"--url", "rtmp://h/a/s", "--microphone", ca.noData},
         "cannot be played (This audio file is empty: it has no sound data (it has no data chunk))"},
        {{"--url", "rtmp://h/a/s", "--watermark", ca.dir.file("missing.png")}, "does not exist"},
        {{"--url", "rtmp://h/a/s", "--watermark", ca.certs.caFile}, ": not a PNG picture"},
        {{"--url", "rtmp://h/a/s", "--watermark", ca.hugePng}, "20000 x 20 pixels is too large to load"},
        {{"--url", "rtmp://h/a/s", "--size", "64x64", "--watermark", ca.mark(80, 20)},
         "(80x20) is larger than the stream picture (64x64)"},
        {{"--url", "rtmp://h/a/s", "--watermark", ca.mark(20, 80), "--size", "64x64"}, "is larger than the stream"},
        {{"--url", "rtmp://h/a/s", "--beauty=yes"}, "--beauty takes no value"},
    };
    for (const auto& c : cases) {
        const auto r = parseArguments(c.args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_FALSE(r.options) << line;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << line << "-> " << r.error;
    }
}

// A stream key in a bad URL is not repeated in the error, neither as a query value nor as
// the stream name; a URL with user information is refused without showing any part of it.
TEST(PublishOptions, ErrorsDoNotShowTheStreamKey) {
    const auto r = parseArguments({"--url", "rtmp://h/onlyapp?key=very-secret"});
    ASSERT_FALSE(r.options);
    EXPECT_EQ(r.error.find("very-secret"), std::string::npos) << r.error;

    const auto badPort = parseArguments({"--url", "rtmp://h:99999/live/secret-stream-name"});
    ASSERT_FALSE(badPort.options);
    EXPECT_EQ(badPort.error.find("secret-stream-name"), std::string::npos) << badPort.error;
    EXPECT_NE(badPort.error.find("rtmp://h:99999/live/se\u2026"), std::string::npos) << badPort.error;

    const auto user = parseArguments({"--url", "rtmp://alice:s3cret@ingest.example/live/streamkey"});
    ASSERT_FALSE(user.options);
    for (const char* part : {"alice", "s3cret", "ingest.example", "live", "streamkey"})
        EXPECT_EQ(user.error.find(part), std::string::npos) << part << " in: " << user.error;
}

TEST(PublishOptions, ShownURLsMaskTheStreamName) {
    const std::pair<const char*, const char*> cases[] = {
        {"rtmp://h/live/abcdef?key=k&x=1", "rtmp://h/live/ab\u2026?key=&x="},
        {"rtmp://h:1935/live/abcd", "rtmp://h:1935/live/ab\u2026"},
        {"rtmp://h/live/abc", "rtmp://h/live/\u2026"},  // too short to show any of it
        {"rtmp://u:p@h/live/stream", "rtmp://h/live/st\u2026"},
        {"rtmp://h/live/%41%42cdef", "rtmp://h/live/%41%42\u2026"},  // an escape is one character
        {"rtmp://h/live/\u00e4\u00f6\u00fc\u00df", "rtmp://h/live/\u00e4\u00f6\u2026"},
        {"rtmp://h/a/b/streamname?token=t#frag", "rtmp://h/a/\u2026/st\u2026?token="},
        {"rtmp://h/live/streamname/sub", "rtmp://h/live/st\u2026/\u2026"},  // every element after the application
        // Every query value, whatever the parameter's name.
        {"rtmp://h/live/abcdef?sign=s1&txSecret=s2&wsSecret=s3&auth_key=s4&signature=s5&password=s6&access_token=s7",
         "rtmp://h/live/ab\u2026?sign=&txSecret=&wsSecret=&auth_key=&signature=&password=&access_token="},
        {"rtmp://h:99999/live/streamname?key=k", "rtmp://h:99999/live/st\u2026?[redacted]"},  // not a valid URL
        {"rtmp://h/live/", "rtmp://h/live/"},
        {"rtmp://h", "rtmp://h"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(publishexample::shownURL(url), shown) << url;
}
