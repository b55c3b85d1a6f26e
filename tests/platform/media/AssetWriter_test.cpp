// The movie writer: the layout of a growing movie that the asset-writer encoder reads back
// (pinned here), the finished movie as ffprobe sees it, and misuse and failures.
#include "platform/media/AssetWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "VideoEncodingTestSupport.h"
#include "platform/media/X264Encoder.h"

using namespace platform;
using videotest::be32;

namespace {

// Bundles a writer with the pixel-buffer adaptor whose input has already been added to it. Tests
// drive the session through `writer` and feed frames through `adaptor`.
struct Movie {
    AssetWriterPtr writer;
    std::shared_ptr<AssetWriterInputPixelBufferAdaptor> adaptor;
};

// Builds a movie at 500000 bit/s that allows a key frame at most every 12 frames. The input's
// media time scale and the movie's time scale both equal `fps`, so with the default 24,
// `SampleTime::make(i, 24)` is frame i. The writer is not started, so its status is still Unknown
// (checked by the first test). A refused `canAddInput` is only reported: the input is still added.
Movie openMovie(const std::string& path, int w, int h, const std::string& profile = "H264_Main_3_1", int fps = 24) {
    VideoOutputSettings s;
    s.width = w;
    s.height = h;
    s.compression.averageBitRate = 500000;
    s.compression.maxKeyFrameInterval = 12;
    s.compression.expectedSourceFrameRate = fps;
    s.compression.profileLevel = profile;
    auto input = AssetWriterInput::create(MediaType::kVideo, s);
    input->setExpectsMediaDataInRealTime(true);
    input->setMediaTimeScale(fps);
    Movie m;
    // The QuickTime file type is the one accepted here. A ".mp4" path with "public.mpeg-4" yields
    // no writer at all (see MisuseAndFailures).
    m.writer = AssetWriter::create(path, kFileTypeQuickTimeMovie);
    m.writer->setMovieTimeScale(fps);
    m.adaptor = AssetWriterInputPixelBufferAdaptor::create(input);
    EXPECT_TRUE(m.writer->canAddInput(input));
    m.writer->addInput(input);
    return m;
}

// Blocks until the writer's completion handler has run, for up to 60 s. When `completionThread` is
// given, it also records which thread ran the handler.
void finish(const AssetWriterPtr& writer, std::thread::id* completionThread = nullptr) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // The handler sets `done` under the mutex before notifying. The predicate wait below then sees
    // it even if the handler ran before the wait began.
    writer->finishWriting([&] {
        std::lock_guard<std::mutex> lock(mutex);
        if (completionThread) *completionThread = std::this_thread::get_id();
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    // A predicate wait covers both spurious wake-ups and a handler that has already finished. If
    // 60 s pass, the assertion fails the test.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
}

// Runs ffprobe with `-count_frames`, so `nb_read_frames` is the number of frames actually decoded,
// not a header field. On a non-zero exit it returns an empty map, so a caller's `.at()` then
// throws.
std::map<std::string, std::string> probeStream(const std::string& path) {
    std::string out;
    if (testsupport::runProgram({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                 "stream=codec_name,profile,level,width,height,nb_read_frames", "-of",
                                 "default=noprint_wrappers=1", path},
                                &out) != 0)
        return {};
    std::map<std::string, std::string> m;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        // Keeps only "key=value" lines and splits at the first '='. If several streams are
        // printed, later values overwrite earlier ones under the same key.
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

}  // namespace

// The layout the asset-writer encoder relies on while the movie grows: ftyp (20), wide (8),
// an mdat header whose size reads 0, and from byte 36 nothing but the coded samples as
// length-prefixed slice NAL units, complete after every append; the parameter sets only in
// the finished movie's sample description.
TEST(AssetWriter, GrowingMovieLayout) {
    testsupport::TempDir dir("asset-writer");
    const std::string path = dir.file("layout.mov");
    Movie m = openMovie(path, 320, 192);
    EXPECT_EQ(m.writer->status(), AssetWriter::Status::Unknown);
    ASSERT_TRUE(m.writer->startWriting());
    EXPECT_EQ(m.writer->status(), AssetWriter::Status::Writing);
    m.writer->startSessionAtSourceTime(SampleTime::make(0, 24));
    EXPECT_TRUE(m.adaptor->assetWriterInput()->isReadyForMoreMediaData());

    // Starting `lastSize` at the sample-data offset (20 + 8 + 8 = 36 bytes of ftyp, wide and mdat
    // headers) makes the first append prove it wrote sample bytes past the header.
    constexpr int kFrames = 30;
    size_t lastSize = kMovieSampleDataOffset;
    for (int i = 0; i < kFrames; ++i) {
        // The file is read back right after every append, so each check below sees the file
        // exactly as the encoder would while it grows.
        ASSERT_TRUE(m.adaptor->appendPixelBuffer(videotest::frame(320, 192, i), SampleTime::make(i, 24)));
        const auto bytes = videotest::readAll(path);
        SCOPED_TRACE(i);
        // The file must be strictly larger after each append: the sample is flushed before
        // `appendPixelBuffer` returns.
        ASSERT_GT(bytes.size(), lastSize) << "the sample is in the file when append returns";
        lastSize = bytes.size();
        ASSERT_GE(bytes.size(), 36u);
        EXPECT_EQ(be32(&bytes[0]), 20u);
        EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 12), "ftypqt  ");
        EXPECT_EQ(be32(&bytes[20]), 8u);
        EXPECT_EQ(std::string(bytes.begin() + 24, bytes.begin() + 28), "wide");
        EXPECT_EQ(be32(&bytes[28]), 0u) << "size unknown while growing";
        EXPECT_EQ(std::string(bytes.begin() + 32, bytes.begin() + 36), "mdat");
        bool complete = false;
        // `complete` reports whether the last length-prefixed NAL unit ends exactly at the end of
        // the file, so no partial sample can be seen between appends.
        const auto types = videotest::nalTypes(std::span<const uint8_t>(bytes).subspan(kMovieSampleDataOffset), &complete);
        EXPECT_TRUE(complete);
        // Only slice NAL types 1 (non-IDR) and 5 (IDR) may appear while growing. The first must be
        // 5, so a reader starting at byte 36 begins on a key frame.
        EXPECT_TRUE(std::all_of(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; }));
        EXPECT_EQ(types.front(), 5);
    }
    std::thread::id completionThread;
    finish(m.writer, &completionThread);
    EXPECT_EQ(m.writer->status(), AssetWriter::Status::Completed);
    // The completion handler must run on a thread other than the test's own.
    EXPECT_NE(completionThread, std::this_thread::get_id());
    // After finishing, the input no longer accepts media.
    EXPECT_FALSE(m.adaptor->assetWriterInput()->isReadyForMoreMediaData());

    // Finished: ftyp, wide, mdat (now with its size), then the movie header with the avcC.
    const auto bytes = videotest::readAll(path);
    // The mdat box starts at byte 28, so its size covers its own header plus every sample byte.
    // For example, a last growing size of 50028 must give an mdat size of 50000, which proves
    // finishing added no sample data, only the header after it.
    const uint32_t mdatSize = be32(&bytes[28]);
    EXPECT_EQ(mdatSize, lastSize - 28);
    ASSERT_GE(bytes.size(), 28u + mdatSize + 8);
    // The moov box follows the mdat immediately; its type sits 4 bytes past its size field.
    EXPECT_EQ(std::string(bytes.begin() + 28 + mdatSize + 4, bytes.begin() + 28 + mdatSize + 8), "moov");
    const std::string rest(bytes.begin() + 28 + mdatSize, bytes.end());
    const auto at = rest.find("avcC");
    ASSERT_NE(at, std::string::npos);
    // Offsets are counted from the "avcC" type bytes. At +4 is the version, at +5 the profile, and
    // at +7 the level. At +12, past the length-size byte, the SPS count byte and the two-byte SPS
    // length, is the first SPS byte, whose low 5 bits give NAL type 7.
    EXPECT_EQ(static_cast<uint8_t>(rest[at + 4]), 1) << "configuration version";
    EXPECT_EQ(static_cast<uint8_t>(rest[at + 5]), 77) << "main profile";
    EXPECT_EQ(static_cast<uint8_t>(rest[at + 7]), 31) << "level 3.1";
    EXPECT_EQ(static_cast<uint8_t>(rest[at + 12] & 0x1F), 7) << "the SPS follows";

    // A skip here still keeps the byte-level checks above, which have already run.
    if (!testsupport::programExists("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
    const auto info = probeStream(path);
    EXPECT_EQ(info.at("codec_name"), "h264");
    EXPECT_EQ(info.at("profile"), "Main");
    EXPECT_EQ(info.at("width"), "320");
    EXPECT_EQ(info.at("height"), "192");
    EXPECT_EQ(info.at("nb_read_frames"), std::to_string(kFrames));
    std::string errors;
    // Decoding the whole file into ffmpeg's null muxer must exit 0 and print nothing at error
    // level.
    EXPECT_EQ(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, &errors), 0);
    EXPECT_EQ(errors, "");
}

// Frames of another shape fill the picture; other pixel formats are taken too.
TEST(AssetWriter, ScalesAndConvertsSources) {
    testsupport::TempDir dir("asset-writer");
    // The output is 160x96 Baseline. Each source below differs from it in size, in pixel format,
    // or in both.
    Movie m = openMovie(dir.file("fill.mov"), 160, 96, "H264_Baseline_3_0");
    ASSERT_TRUE(m.writer->startWriting());
    m.writer->startSessionAtSourceTime(SampleTime::make(0, 24));
    EXPECT_TRUE(m.adaptor->appendPixelBuffer(videotest::frame(640, 360, 0), SampleTime::make(0, 24)));
    // A portrait 90x160 bi-planar full-range buffer is scaled to fill the landscape picture. Its
    // contents are whatever `create` leaves in it.
    EXPECT_TRUE(m.adaptor->appendPixelBuffer(PixelBuffer::create(kPixelFormat420YpCbCr8BiPlanarFullRange, 90, 160),
                                             SampleTime::make(1, 24)));
    EXPECT_TRUE(m.adaptor->appendPixelBuffer(PixelBuffer::create(kPixelFormat420YpCbCr8Planar, 160, 96),
                                             SampleTime::make(2, 24)));
    finish(m.writer);
    EXPECT_EQ(m.writer->status(), AssetWriter::Status::Completed);
    if (testsupport::programExists("ffprobe")) {
        // All three differently shaped sources must come out as decodable frames.
        EXPECT_EQ(probeStream(dir.file("fill.mov")).at("nb_read_frames"), "3");
    }
}

TEST(AssetWriter, MisuseAndFailures) {
    testsupport::TempDir dir("asset-writer");

    // Appending before writing or before the session starts is a programming error.
    Movie early = openMovie(dir.file("early.mov"), 160, 96);
    // Runs `f` and requires it to throw `Exception` with exactly that name. Returning normally
    // records a failure. Exceptions of other types are not caught here.
    auto expectThrow = [](auto&& f, const std::string& name) {
        try {
            f();
            ADD_FAILURE() << "no exception, expected " << name;
        } catch (const Exception& e) {
            EXPECT_EQ(e.name(), name);
        }
    };
    // Before `startWriting`, an append throws instead of returning false.
    expectThrow([&] { early.adaptor->appendPixelBuffer(videotest::frame(160, 96, 0), SampleTime::make(0, 24)); },
                "NSInternalInconsistencyException");
    ASSERT_TRUE(early.writer->startWriting());
    // Started but with no session time yet, an append still throws.
    expectThrow([&] { early.adaptor->appendPixelBuffer(videotest::frame(160, 96, 0), SampleTime::make(0, 24)); },
                "NSInternalInconsistencyException");
    early.writer->startSessionAtSourceTime(SampleTime::make(0, 24));
    // A null buffer is an argument error once the session is running.
    expectThrow([&] { early.adaptor->appendPixelBuffer(nullptr, SampleTime::make(0, 24)); }, "NSInvalidArgumentException");
    // Times must rise: a repeated time fails the writer.
    EXPECT_TRUE(early.adaptor->appendPixelBuffer(videotest::frame(160, 96, 0), SampleTime::make(3, 24)));
    // Repeating time 3 returns false and moves the whole writer to Failed with an error set,
    // rather than just dropping the frame.
    EXPECT_FALSE(early.adaptor->appendPixelBuffer(videotest::frame(160, 96, 1), SampleTime::make(3, 24)));
    EXPECT_EQ(early.writer->status(), AssetWriter::Status::Failed);
    ASSERT_TRUE(early.writer->error());
    // Once failed, further appends throw, just as they do before writing starts.
    expectThrow([&] { early.adaptor->appendPixelBuffer(videotest::frame(160, 96, 0), SampleTime::make(4, 24)); },
                "NSInternalInconsistencyException");

    // A file that exists already, or a symbolic link in its place, is never written through.
    const std::string existing = dir.file("existing.mov");
    testsupport::writeFile(existing, "not ours");
    Movie taken = openMovie(existing, 160, 96);
    // An existing file makes `startWriting` fail; its contents are left untouched.
    EXPECT_FALSE(taken.writer->startWriting());
    EXPECT_EQ(taken.writer->status(), AssetWriter::Status::Failed);
    EXPECT_EQ(testsupport::readFile(existing), "not ours");
    const std::string target = dir.file("target");
    testsupport::writeFile(target, "keep");
    // A symbolic link at the movie path is refused in the same way, and the link's target keeps
    // its contents.
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link.mov").c_str()), 0);
    Movie linked = openMovie(dir.file("link.mov"), 160, 96);
    EXPECT_FALSE(linked.writer->startWriting());
    EXPECT_EQ(testsupport::readFile(target), "keep");

    // Inputs the writer cannot take.
    auto writer = AssetWriter::create(dir.file("inputs.mov"), kFileTypeQuickTimeMovie);
    // Each lambda changes one field of an otherwise acceptable 160x96 setting. Every variant (odd
    // width, Extended profile, frame reordering, another codec) must be refused by `canAddInput`.
    for (auto change : std::vector<std::function<void(VideoOutputSettings&)>>{
             [](VideoOutputSettings& s) { s.width = 161; },
             [](VideoOutputSettings& s) { s.compression.profileLevel = "H264_Extended_3_0"; },
             [](VideoOutputSettings& s) { s.compression.allowFrameReordering = true; },
             [](VideoOutputSettings& s) { s.codec = fourCharCode("hvc1"); }}) {
        VideoOutputSettings s;
        s.width = 160;
        s.height = 96;
        change(s);
        EXPECT_FALSE(writer->canAddInput(AssetWriterInput::create(MediaType::kVideo, s)));
    }
    EXPECT_FALSE(AssetWriter::create(dir.file("x.mp4"), "public.mpeg-4"));

    // Cancelling leaves the file as it is, without a movie header; the file is private.
    Movie cancelled = openMovie(dir.file("cancel.mov"), 160, 96);
    ASSERT_TRUE(cancelled.writer->startWriting());
    cancelled.writer->startSessionAtSourceTime(SampleTime::make(0, 24));
    EXPECT_TRUE(cancelled.adaptor->appendPixelBuffer(videotest::frame(160, 96, 0), SampleTime::make(0, 24)));
    // Cancelling sets the status to Cancelled at once. No completion wait is needed before the
    // file is inspected.
    cancelled.writer->cancelWriting();
    EXPECT_EQ(cancelled.writer->status(), AssetWriter::Status::Cancelled);
    const auto bytes = videotest::readAll(dir.file("cancel.mov"));
    // No "moov" appears anywhere, so the cancelled file has only the growing layout.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("moov"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("cancel.mov").c_str(), &st), 0);
    // Only the permission bits are compared: owner read and write, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
