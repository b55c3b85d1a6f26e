/*
 * Gzip-compresses bytes with zlib, either a whole buffer at once or a file streamed in fixed-size
 * chunks into one gzip member. Each compressor owns a heap z_stream that compressor() sets up
 * through setupStream. compressBytes and finishStream both go through run, which feeds deflate in
 * pieces that fit zlib's 32-bit counters and grows the output vector as it fills. Failures become
 * errors in the compressor's domain, with a POSIX error beneath file I/O ones, and are stored only
 * when the caller passes an error pointer; closeStream ends the stream, and the destructor does so
 * for one left open.
 */
#include <tidecast/report/RVDataCompressor.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/printf.h>

namespace {

// The output buffer starts at half the input and grows by the same step; tiny inputs get a
// floor so that a one-byte body still has room for the gzip header and trailer.
constexpr uint64_t kMinimumStep = 256;

platform::ErrorPtr compressError(const std::string& message, platform::ErrorPtr underlying = nullptr) {
    std::map<std::string, std::any> info;
    info[RVDataCompressor::kLocalizedDescriptionKey] = message;
    if (underlying) info[RVDataCompressor::kUnderlyingErrorKey] = underlying;
    return platform::Error::make(RVDataCompressor::kErrorDomain, RVDataCompressor::kErrorCode, message,
                                 std::move(info));
}

platform::ErrorPtr systemError(int err) {
    return platform::Error::make("NSPOSIXErrorDomain", err, std::strerror(err));
}

void store(platform::ErrorPtr* out, platform::ErrorPtr e) {
    if (out) *out = std::move(e);
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool writeAll(std::FILE* f, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return true;
    return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && !std::ferror(f);
}

}  // namespace

void RVDataCompressor::ZStreamDeleter::operator()(z_stream_s* s) const { delete s; }

RVDataCompressor::RVDataCompressor() : zStream_(new z_stream_s{}) {}

RVDataCompressor::~RVDataCompressor() {
    if (streamReady_) closeStream();
}

std::unique_ptr<RVDataCompressor> RVDataCompressor::compressor() {
    auto c = std::make_unique<RVDataCompressor>();
    // setupStream's error is dropped here; a failed setup leaves streamReady_ false, so the first
    // compress call reports Z_STREAM_ERROR instead.
    c->setupStream();
    return c;
}

platform::ErrorPtr RVDataCompressor::deflateErrorWithCode(int code) {
    return compressError(fmt::sprintf("Compression of data failed with code %d", code));
}

platform::ErrorPtr RVDataCompressor::setupStream() {
    if (streamReady_) return nullptr;
    *zStream_ = z_stream_s{};
    zStream_->zalloc = Z_NULL;
    zStream_->zfree = Z_NULL;
    zStream_->opaque = Z_NULL;
    zStream_->next_in = Z_NULL;
    zStream_->avail_in = 0;
    // windowBits 31 is 15 plus 16, which makes zlib write a gzip header and trailer instead of a
    // zlib wrapper; memLevel 8 is zlib's default.
    int ret = deflateInit2(zStream_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (ret != Z_OK) return deflateErrorWithCode(ret);
    streamReady_ = true;
    return nullptr;
}

platform::ErrorPtr RVDataCompressor::closeStream() {
    if (!streamReady_) return nullptr;
    // The flag drops before deflateEnd, so even a failed end leaves the compressor closed, and the
    // stream is never ended twice.
    streamReady_ = false;
    int ret = deflateEnd(zStream_.get());
    if (ret != Z_OK) return deflateErrorWithCode(ret);
    return nullptr;
}

std::optional<std::vector<uint8_t>> RVDataCompressor::compressBytes(const uint8_t* bytes, uint64_t length,
                                                                    platform::ErrorPtr* error, bool shouldFinish) {
    // An empty chunk gives nullopt without setting an error; a stream that has no more input is
    // ended through finishStream.
    if (length == 0) return std::nullopt;
    return run(bytes, length, shouldFinish, error);
}

std::optional<std::vector<uint8_t>> RVDataCompressor::finishStream(platform::ErrorPtr* error) {
    return run(nullptr, 0, true, error);
}

std::optional<std::vector<uint8_t>> RVDataCompressor::run(const uint8_t* bytes, uint64_t length, bool shouldFinish,
                                                          platform::ErrorPtr* error) {
    if (!streamReady_) {
        // deflate on a stream that was never initialised (or was ended) is a stream error.
        store(error, deflateErrorWithCode(Z_STREAM_ERROR));
        return std::nullopt;
    }
    z_stream_s& zs = *zStream_;
    // E.g. 10,000 bytes start with a 5,000-byte buffer that grows by 5,000 at a time; 100 bytes
    // get the 256-byte floor.
    const uint64_t step = std::max<uint64_t>(length / 2, kMinimumStep);
    std::vector<uint8_t> out;
    out.resize(step);
    size_t produced = 0;
    uint64_t fed = 0;  // input handed to zlib so far (zlib counts in 32-bit pieces)
    zs.avail_in = 0;

    for (;;) {
        if (zs.avail_in == 0 && fed < length) {
            // Capped because avail_in is 32-bit: a 5 GiB input goes in as one piece of 4 GiB minus
            // one byte, then the rest.
            const uint64_t piece = std::min<uint64_t>(length - fed, std::numeric_limits<uInt>::max());
            zs.next_in = const_cast<Bytef*>(bytes + fed);
            zs.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        if (produced == out.size()) out.resize(out.size() + step);
        const size_t room = std::min<size_t>(out.size() - produced, std::numeric_limits<uInt>::max());
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(room);
        // Z_FINISH is asked for only once the last piece is loaded, so an input of several pieces
        // is not finished early.
        const bool lastPiece = fed == length;
        const int flush = (shouldFinish && lastPiece) ? Z_FINISH : Z_NO_FLUSH;
        const uInt inBefore = zs.avail_in;

        int ret = deflate(&zs, flush);
        const size_t wrote = room - zs.avail_out;
        produced += wrote;

        if (ret == Z_STREAM_END) break;
        if (ret == Z_BUF_ERROR && flush == Z_NO_FLUSH && zs.avail_in == 0 && lastPiece) {
            // Nothing left to take and nothing to write yet: the chunk is done.
            break;
        }
        if (ret != Z_OK) {
            store(error, deflateErrorWithCode(ret));
            return std::nullopt;
        }
        // A non-final chunk is done once all input is taken and deflate has left output room, so
        // it has nothing more to give now; a full buffer loops for more room.
        if (flush == Z_NO_FLUSH && zs.avail_in == 0 && lastPiece && zs.avail_out > 0) break;
        if (wrote == 0 && zs.avail_in == inBefore && zs.avail_out > 0) {
            // No progress with room to spare would loop for ever.
            store(error, deflateErrorWithCode(Z_BUF_ERROR));
            return std::nullopt;
        }
    }
    out.resize(produced);
    return out;
}

std::optional<std::vector<uint8_t>> RVDataCompressor::compressData(std::span<const uint8_t> data,
                                                                   platform::ErrorPtr* error) {
    // Uses a new compressor for each call and finishes it with Z_FINISH, so the result is one
    // complete gzip member.
    auto c = compressor();
    platform::ErrorPtr e;
    // For empty input, compressBytes gives nullopt and no error, so this returns nullopt and
    // leaves the error pointer untouched.
    auto result = c->compressBytes(data.data(), data.size(), &e, true);
    if (e) {
        store(error, e);
        return std::nullopt;
    }
    return result;
}

bool RVDataCompressor::compressDataFromFile(const std::string& sourcePath, const std::string& destinationPath,
                                            platform::ErrorPtr* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Creating the destination empties it; when it is the source itself that would destroy
    // the data we were asked to compress, so that counts as failing to create it.
    const bool sameFile = fs::exists(sourcePath, ec) && fs::equivalent(sourcePath, destinationPath, ec);
    // The destination is created before the source is checked, so a missing source still leaves an
    // empty destination file.
    File out(sameFile ? nullptr : std::fopen(destinationPath.c_str(), "wb"));
    if (!out) {
        store(error, compressError(fmt::sprintf("Compression of %s failed because we were to create a file at %s",
                                                sourcePath, destinationPath)));
        return false;
    }
    if (!fs::exists(sourcePath, ec)) {
        store(error, compressError(fmt::sprintf("Compression of %s failed the file does not exist", sourcePath)));
        return false;
    }
    auto c = compressor();
    // Every failure from here on ends the compressor's stream and reports one error.
    auto fail = [&](platform::ErrorPtr e) {
        store(error, std::move(e));
        c->closeStream();
        return false;
    };
    auto readFailed = [&](int err) {
        return fail(compressError(
            fmt::sprintf("Compression of %s failed because we were unable to read from the source data file",
                         sourcePath),
            systemError(err ? err : EIO)));
    };
    auto writeFailed = [&](int err) {
        return fail(compressError(fmt::sprintf("Compression of %s failed because we were unable to write to the "
                                               "destination data file at %s",
                                               sourcePath, destinationPath),
                                  systemError(err ? err : EIO)));
    };

    File in(std::fopen(sourcePath.c_str(), "rb"));
    if (!in) return readFailed(errno);
    std::vector<uint8_t> chunk(kFileChunkSize);
    bool finished = false;
    while (c->streamReady() && !finished) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), in.get());
        if (std::ferror(in.get())) return readFailed(errno);
        if (got == 0) break;
        // A chunk shorter than kFileChunkSize marks the end of the file and is compressed with
        // Z_FINISH; a full chunk is not finished, since more may follow.
        const bool last = got < chunk.size();
        platform::ErrorPtr e;
        auto bytes = c->compressBytes(chunk.data(), got, &e, last);
        if (!bytes) return fail(e ? e : deflateErrorWithCode(Z_STREAM_ERROR));
        if (!writeAll(out.get(), *bytes)) return writeFailed(errno);
        finished = last;
    }
    if (!finished) {
        // An empty source, or one whose length is a multiple of the chunk size.
        platform::ErrorPtr e;
        // Gives no input, only Z_FINISH: this writes the trailer, and for an empty source the
        // header as well.
        auto bytes = c->finishStream(&e);
        if (!bytes) return fail(e);
        if (!writeAll(out.get(), *bytes)) return writeFailed(errno);
    }
    in.reset();
    if (std::fflush(out.get()) != 0 || std::ferror(out.get())) return writeFailed(errno);
    // release hands the FILE to fclose so that its result can be checked; the owner then holds
    // null and its deleter does nothing.
    if (std::fclose(out.release()) != 0) return writeFailed(errno);
    // A deflateEnd error fails the whole call even though the file is already written.
    if (auto e = c->closeStream()) {
        store(error, e);
        return false;
    }
    return true;
}
