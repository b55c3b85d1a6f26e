#pragma once
// gzip (RFC 1952) compression of request bodies with zlib: a streaming form (one compressor,
// any number of chunks, the last one finishing the member), a whole-buffer form and a
// file-to-file form that streams in 256 KiB chunks. Errors are values of the domain
// "rova.report.compress", code -100, with the message as description (also under
// "NSLocalizedDescription") and, for file stream failures, the system error under
// "NSUnderlyingError". One compressor makes one gzip member and is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/runtime/Error.h>

struct z_stream_s;

class TIDECAST_API RVDataCompressor {
public:
    static constexpr const char* kErrorDomain = "rova.report.compress";
    static constexpr long kErrorCode = -100;
    static constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
    static constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";
    // Chunk size of the file form.
    static constexpr size_t kFileChunkSize = 262144;

    // A compressor whose stream has been set up (the set-up result is not looked at).
    static std::unique_ptr<RVDataCompressor> compressor();

    RVDataCompressor();
    ~RVDataCompressor();  // ends the stream when it is still ready
    RVDataCompressor(const RVDataCompressor&) = delete;
    RVDataCompressor& operator=(const RVDataCompressor&) = delete;

    // Initialises the deflate stream (default level, deflate, 32 KiB window with gzip
    // wrapper, memory level 8, default strategy). Null on success or when already ready.
    platform::ErrorPtr setupStream();
    // Ends the deflate stream. Null when it was not ready or ended cleanly.
    platform::ErrorPtr closeStream();
    bool streamReady() const { return streamReady_; }

    // Compresses one chunk; with `shouldFinish` the gzip member is completed. Returns the
    // bytes produced for this chunk (possibly none while zlib buffers), or nothing on error
    // (stored in `error` when given). An empty chunk returns nothing and sets no error.
    std::optional<std::vector<uint8_t>> compressBytes(const uint8_t* bytes, uint64_t length, platform::ErrorPtr* error,
                                                      bool shouldFinish);

    // The whole input as one complete gzip member; nothing for an empty input (no error).
    static std::optional<std::vector<uint8_t>> compressData(std::span<const uint8_t> data, platform::ErrorPtr* error);
    // Writes the gzip-compressed content of `sourcePath` to `destinationPath` (created or
    // replaced). False with an error on failure.
    static bool compressDataFromFile(const std::string& sourcePath, const std::string& destinationPath,
                                     platform::ErrorPtr* error);

    // "Compression of data failed with code %d".
    static platform::ErrorPtr deflateErrorWithCode(int code);

private:
    // Completes the member with no further input.
    std::optional<std::vector<uint8_t>> finishStream(platform::ErrorPtr* error);
    std::optional<std::vector<uint8_t>> run(const uint8_t* bytes, uint64_t length, bool shouldFinish,
                                            platform::ErrorPtr* error);

    struct ZStreamDeleter {
        void operator()(z_stream_s* s) const;
    };
    std::unique_ptr<z_stream_s, ZStreamDeleter> zStream_;
    bool streamReady_ = false;
};
