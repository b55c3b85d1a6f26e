/*
 * Inflates gzip test bodies with zlib and splits text into LF-terminated lines. Problems are
 * reported as gtest failures rather than returned, so callers still get whatever was produced.
 */
#include "ReportTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace reporttest {

Bytes gunzip(const Bytes& gz) {
    z_stream zs{};
    // 16 + MAX_WBITS makes zlib expect a gzip wrapper rather than a bare zlib stream.
    EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
    Bytes out;
    zs.next_in = const_cast<Bytef*>(gz.data());
    zs.avail_in = static_cast<uInt>(gz.size());
    int ret = Z_OK;
    uint8_t chunk[65536];
    // Output is drained in 64 KiB chunks: inflate returns Z_OK while more remains and Z_STREAM_END
    // at the member's end.
    while (ret == Z_OK) {
        zs.next_out = chunk;
        zs.avail_out = sizeof chunk;
        ret = inflate(&zs, Z_NO_FLUSH);
        // Only the bytes written this round are appended: the chunk size minus the avail_out left
        // over.
        out.insert(out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
        // Z_BUF_ERROR means no progress was possible, as with truncated input, so the loop stops
        // and the check below fails.
        if (ret == Z_BUF_ERROR) break;
    }
    EXPECT_EQ(ret, Z_STREAM_END) << "not one complete gzip member";
    // A second member or any trailing bytes leave avail_in nonzero.
    EXPECT_EQ(zs.avail_in, 0u) << "bytes after the member";
    inflateEnd(&zs);
    return out;
}

std::string gunzipText(const std::string& gz) {
    Bytes out = gunzip(Bytes(gz.begin(), gz.end()));
    return std::string(out.begin(), out.end());
}

std::vector<std::string> wholeLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            // The piece without LF is left out: "a\nb" yields {"a\n"} plus this failure.
            ADD_FAILURE() << "a torn line: " << text.substr(start);
            break;
        }
        lines.push_back(text.substr(start, lf + 1 - start));
        start = lf + 1;
    }
    return lines;
}

}  // namespace reporttest
