// tidecast-dump-pictures: writes the pictures tidecast-publish's synthetic camera makes (the
// capture layer's moving test pattern, drawn at the source size), filled into the encoded
// size and converted to raw I420 (yuv420p) the way the compression session converts them, so
// that ffmpeg can encode the same pictures from a file.
//   tidecast-dump-pictures SRC_WIDTH SRC_HEIGHT WIDTH HEIGHT COUNT OUT.yuv
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tidecast/platform/capture/CaptureDevice.h>
#include "platform/media/I420Converter.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: tidecast-dump-pictures SRC_WIDTH SRC_HEIGHT WIDTH HEIGHT COUNT OUT.yuv\n");
        return 2;
    }
    const int srcWidth = std::atoi(argv[1]), srcHeight = std::atoi(argv[2]);
    const int width = std::atoi(argv[3]), height = std::atoi(argv[4]), count = std::atoi(argv[5]);
    if (width < 2 || height < 2 || width % 2 || height % 2 || srcWidth < 2 || srcHeight < 2 || count < 1) {
        std::fprintf(stderr, "tidecast-dump-pictures: even sizes and a positive count, please\n");
        return 2;
    }
    const char* path = argv[6];
    std::FILE* out = std::fopen(path, "wb");
    if (!out) {
        std::perror(path);
        return 1;
    }
    platform::I420Converter converter(width, height);
    std::vector<uint8_t> store;
    for (int i = 0; i < count; ++i) {
        auto picture = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, srcWidth, srcHeight);
        if (picture) platform::SyntheticPattern::draw(*picture, static_cast<uint64_t>(i));
        platform::I420Picture converted;
        if (!picture || !converter.convertInto(*picture, store, converted)) {
            std::fprintf(stderr, "tidecast-dump-pictures: picture %d not converted\n", i);
            std::fclose(out);
            return 1;
        }
        const size_t bytes = size_t(width) * height * 3 / 2;
        if (std::fwrite(store.data(), 1, bytes, out) != bytes) {
            std::perror(path);
            std::fclose(out);
            return 1;
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
