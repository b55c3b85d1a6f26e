// gzip output checked by zlib's own inflate and by the real gzip program.
#include <tidecast/report/RVDataCompressor.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <random>

#include "ReportTestSupport.h"
#include "TestSupport.h"

namespace {

using reporttest::Bytes;
using reporttest::gunzip;

// Deterministic pseudo-random bytes: each byte is the low 8 bits of one mt19937 draw, so a seed
// always gives the same buffer. Random data barely compresses, which keeps the gzip output close
// to the input's size.
Bytes randomBytes(size_t n, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// The extra parentheses round the first iterator keep the line from being parsed as a function
// declaration. A file that cannot be opened yields an empty buffer rather than an error.
Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// What `gzip -d` makes of the file.
Bytes gzipDecompress(const testsupport::TempDir& dir, const Bytes& gz) {
    // gzip -d turns check.gz into check beside it. -f lets it overwrite the check left by an
    // earlier row, which gzip would otherwise refuse to do.
    const std::string path = dir.file("check.gz");
    writeBytes(path, gz);
    std::string output;
    EXPECT_EQ(testsupport::runProgram({"gzip", "-d", "-f", path}, &output), 0) << output;
    return readBytes(dir.file("check"));
}

// Gives an empty string when the key is absent. std::any_cast throws if the stored value is not a
// std::string.
std::string messageOf(const platform::ErrorPtr& e) {
    auto it = e->userInfo.find(RVDataCompressor::kLocalizedDescriptionKey);
    return it == e->userInfo.end() ? "" : std::any_cast<std::string>(it->second);
}

}  // namespace

// Each row is compressed in one call and decoded twice, by zlib's inflate through gunzip and by
// the gzip program, so the output must be a standard gzip file. The row names mark whether the
// output stays under half the input's size or grows past it.
TEST(DataCompressor, WholeBufferRoundTripsThroughInflateAndGzip) {
    ASSERT_TRUE(testsupport::programExists("gzip"));
    testsupport::TempDir dir;
    struct Row {
        const char* what;
        Bytes input;
    } rows[] = {
        {"abc", Bytes{'a', 'b', 'c'}},
        {"one byte", Bytes{0x42}},
        {"1 MiB of one byte (fits in half the input)", Bytes(1 << 20, 'x')},
        {"1 MiB random (output outgrows half the input)", randomBytes(1 << 20)},
        {"257 random bytes", randomBytes(257, 3)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        platform::ErrorPtr error;
        auto gz = RVDataCompressor::compressData(r.input, &error);
        ASSERT_TRUE(gz);
        EXPECT_FALSE(error);
        // A gzip file has at least a 10-byte header and an 8-byte trailer of CRC-32 and input
        // length, so 18 bytes is the least any valid output can be. Its header starts with the
        // magic 0x1f 0x8b and the method byte.
        ASSERT_GE(gz->size(), 18u);
        EXPECT_EQ((*gz)[0], 0x1f);
        EXPECT_EQ((*gz)[1], 0x8b);
        EXPECT_EQ((*gz)[2], 8);  // deflate
        EXPECT_EQ(gunzip(*gz), r.input);
        EXPECT_EQ(gzipDecompress(dir, *gz), r.input);
    }
}

// An empty input returns no buffer, and the error slot keeps what it held: the sentinel pointer
// itself is compared. A null error slot is accepted too.
TEST(DataCompressor, EmptyInputGivesNothingAndNoError) {
    auto sentinel = platform::Error::make("untouched", 1);
    platform::ErrorPtr error = sentinel;
    EXPECT_FALSE(RVDataCompressor::compressData({}, &error));
    EXPECT_EQ(error, sentinel);
    EXPECT_FALSE(RVDataCompressor::compressData({}, nullptr));
}

// Three compressBytes calls feed one stream, and only the last passes true to finish it. The
// concatenated outputs must therefore inflate as one gzip member equal to the concatenated inputs.
TEST(DataCompressor, StreamingChunksMakeOneMember) {
    auto c = RVDataCompressor::compressor();
    ASSERT_TRUE(c->streamReady());
    const Bytes a = randomBytes(100000, 1), b(300000, 'q'), d = {'e', 'n', 'd'};
    Bytes gz, whole;
    for (const Bytes* part : {&a, &b}) {
        platform::ErrorPtr e;
        auto out = c->compressBytes(part->data(), part->size(), &e, false);
        ASSERT_TRUE(out) << (e ? e->description : "");
        gz.insert(gz.end(), out->begin(), out->end());
        whole.insert(whole.end(), part->begin(), part->end());
    }
    platform::ErrorPtr e;
    auto last = c->compressBytes(d.data(), d.size(), &e, true);
    ASSERT_TRUE(last);
    gz.insert(gz.end(), last->begin(), last->end());
    whole.insert(whole.end(), d.begin(), d.end());
    EXPECT_EQ(gunzip(gz), whole);
    // After a finished member, closeStream reports no error and leaves the compressor not ready.
    EXPECT_FALSE(c->closeStream());
    EXPECT_FALSE(c->streamReady());

    // A finished member takes nothing more, and ending a stream mid-member is reported.
    auto f = RVDataCompressor::compressor();
    ASSERT_TRUE(f->compressBytes(d.data(), d.size(), nullptr, true));
    // Calling again on a completed stream fails with zlib's code inside the description and the
    // fixed domain and code -100 outside it.
    auto again = f->compressBytes(d.data(), d.size(), &e, true);
    EXPECT_FALSE(again);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, "rova.report.compress");
    EXPECT_EQ(e->code, -100);
    EXPECT_EQ(e->description, "Compression of data failed with code -5");  // zlib's Z_BUF_ERROR
    auto g = RVDataCompressor::compressor();
    ASSERT_TRUE(g->compressBytes(a.data(), a.size(), nullptr, false));
    // Closing after only an unfinished chunk returns an error naming -3, zlib's Z_DATA_ERROR.
    auto ended = g->closeStream();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->description, "Compression of data failed with code -3");
    EXPECT_FALSE(g->closeStream());  // not ready any more
}

// Every compressor error shares the domain and the code -100. The zlib code appears only in the
// description, which userInfo repeats under the localized description key.
TEST(DataCompressor, ErrorValuesCarryDomainCodeAndMessage) {
    auto e = RVDataCompressor::deflateErrorWithCode(-5);
    EXPECT_EQ(e->domain, "rova.report.compress");
    EXPECT_EQ(e->code, -100);
    EXPECT_EQ(e->description, "Compression of data failed with code -5");
    EXPECT_EQ(messageOf(e), "Compression of data failed with code -5");

    // With no stream set up, compressBytes fails at once with -2, zlib's Z_STREAM_ERROR.
    RVDataCompressor notReady;  // never set up
    EXPECT_FALSE(notReady.streamReady());
    platform::ErrorPtr err;
    const uint8_t x = 1;
    EXPECT_FALSE(notReady.compressBytes(&x, 1, &err, true));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->description, "Compression of data failed with code -2");
}

// Sizes straddle kFileChunkSize (empty, one byte, exactly one and two chunks, two chunks plus 5
// bytes) so that every way the last read can end is covered. Even an empty source must become a
// complete gzip file.
TEST(DataCompressor, FilesOfEveryShapeBecomeCompleteGzipFiles) {
    testsupport::TempDir dir;
    struct Row {
        const char* what;
        Bytes content;
    } rows[] = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"exactly one chunk", randomBytes(RVDataCompressor::kFileChunkSize, 11)},
        {"two chunks exactly", Bytes(2 * RVDataCompressor::kFileChunkSize, 'z')},
        {"two chunks and a bit", randomBytes(2 * RVDataCompressor::kFileChunkSize + 5, 12)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string src = dir.file("source.bin"), dst = dir.file("dest.gz");
        writeBytes(src, r.content);
        platform::ErrorPtr error;
        ASSERT_TRUE(RVDataCompressor::compressDataFromFile(src, dst, &error)) << (error ? error->description : "");
        EXPECT_FALSE(error);
        const Bytes gz = readBytes(dst);
        EXPECT_EQ(gunzip(gz), r.content);
        EXPECT_EQ(gzipDecompress(dir, gz), r.content);
    }
}

// Each failure returns false with an error whose description names the source path and the step
// that failed.
TEST(DataCompressor, FileFailuresAreReportedWithTheirMessages) {
    testsupport::TempDir dir;
    const std::string missing = dir.file("missing.txt"), dst = dir.file("out.gz");
    platform::ErrorPtr error;
    EXPECT_FALSE(RVDataCompressor::compressDataFromFile(missing, dst, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "rova.report.compress");
    EXPECT_EQ(error->code, -100);
    EXPECT_EQ(error->description, "Compression of " + missing + " failed the file does not exist");
    // The destination is created before the source is found missing, so an empty file is left
    // behind.
    EXPECT_TRUE(std::filesystem::exists(dst));  // the empty destination stays
    EXPECT_EQ(std::filesystem::file_size(dst), 0u);

    const std::string src = dir.file("in.txt");
    writeBytes(src, {'h', 'i'});
    const std::string unreachable = dir.file("no/such/dir/out.gz");
    error.reset();
    EXPECT_FALSE(RVDataCompressor::compressDataFromFile(src, unreachable, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description,
              "Compression of " + src + " failed because we were to create a file at " + unreachable);

    // Compressing a file onto itself would empty it before reading: refused, content kept.
    error.reset();
    EXPECT_FALSE(RVDataCompressor::compressDataFromFile(src, src, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(readBytes(src), (Bytes{'h', 'i'}));

    // Root reads files regardless of permission bits, so this case runs only for other users. The
    // permissions are given back afterwards.
    if (!testsupport::isRoot()) {
        // An unreadable source (permissions do not stop root).
        std::filesystem::permissions(src, std::filesystem::perms::none);
        error.reset();
        EXPECT_FALSE(RVDataCompressor::compressDataFromFile(src, dst, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description, "Compression of " + src +
                                          " failed because we were unable to read from the source data file");
        EXPECT_TRUE(error->userInfo.count(RVDataCompressor::kUnderlyingErrorKey));
        std::filesystem::permissions(src, std::filesystem::perms::owner_all);
    }
}

TEST(DataCompressor, WriteFailureIsReported) {
    // Writes to /dev/full fail for lack of space, so reading the source succeeds while writing the
    // destination fails. The test is skipped where the device does not exist.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    testsupport::TempDir dir;
    const std::string src = dir.file("big.bin");
    writeBytes(src, randomBytes(RVDataCompressor::kFileChunkSize + 10));
    platform::ErrorPtr error;
    EXPECT_FALSE(RVDataCompressor::compressDataFromFile(src, "/dev/full", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "Compression of " + src +
                                      " failed because we were unable to write to the destination data file at /dev/full");
    EXPECT_TRUE(error->userInfo.count(RVDataCompressor::kUnderlyingErrorKey));
}
