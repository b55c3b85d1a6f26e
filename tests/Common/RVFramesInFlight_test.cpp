// Frames handed on by the processors keep their own contents while later frames are
// processed: three results held at once each still show their own frame.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "Common/RVI420toRGBProcessor.h"
#include "Common/RVMirrorWatermarkProcessor.h"
#include "Common/RVRGBtoI420Processor.h"
#include "Common/RVRGBtoNV12Processor.h"
#include "Common/RVRGBtoYUV420PProcessor.h"
#include <tidecast/Common/RVRotatePixelBufferProcessor.h>
#include "CompositorTestSupport.h"

using namespace compositortest;
using platform::PixelBufferPtr;

namespace {

// Builds a 48 x 32 BGRA frame whose colour channels come from noiseValue for the given seed, with
// channel 3 fixed at 255. Different seeds give different pictures, and alpha stays fully opaque.
PixelBufferPtr bgra(int seed) {
    return makeBuffer(platform::kPixelFormat32BGRA, 48, 32, [&](int x, int y, int c) {
        return c == 3 ? uint8_t(255) : noiseValue(x, y, c, seed);
    });
}

// Appends each plane's snapshot in plane order. Two buffers therefore compare equal only when
// every plane matches byte for byte, including padding if snapshot keeps it.
std::vector<uint8_t> bytesOf(const platform::PixelBuffer& b) {
    std::vector<uint8_t> all;
    for (size_t p = 0; p < b.planeCount(); ++p) {
        const auto s = snapshot(planeOf(b, p));
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

// The I420 record has no plane count here, so planes 0..2 are read by index and joined in the same
// way as the pixel buffer overload.
std::vector<uint8_t> bytesOf(const RVI420PixelBuffer& r) {
    std::vector<uint8_t> all;
    for (int p = 0; p < 3; ++p) {
        const auto s = snapshot(planeOf(r, p));
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

// One processor under test: processes frame `seed` and returns a handle that keeps the
// result alive and reads its current bytes.
struct Held {
    // Type-erased owner of whatever has to stay alive for bytes to stay readable. This lets a
    // buffer and a processor fit in the same slot.
    std::shared_ptr<void> keep;
    // Reads the result's contents at the moment of the call rather than keeping a copy. A later
    // overwrite of the same storage would therefore show up in the final check.
    std::function<std::vector<uint8_t>()> bytes;
};
struct Kind {
    const char* name;
    // Called once per kind to create a single processor. The returned function feeds that same
    // processor every frame, so all three frames of a kind share it.
    std::function<std::function<Held(int seed)>()> make;
};

// Captures the buffer pointer by value, so both keep and the reader hold the buffer.
Held held(const PixelBufferPtr& b) { return {b, [b] { return bytesOf(*b); }}; }

std::vector<Kind> kinds() {
    return {
        {"mirror+watermark",
         [] {
             auto p = RVMirrorWatermarkProcessor::create();
             return [p](int seed) { return held(p->process(bgra(seed))); };
         }},
        {"rgb to nv12",
         [] {
             auto p = RVRGBtoNV12Processor::create();
             return [p](int seed) { return held(p->process(bgra(seed))); };
         }},
        {"rgb to f420",
         [] {
             auto p = RVRGBtoYUV420PProcessor::create();
             return [p](int seed) { return held(p->process(bgra(seed))); };
         }},
        {"rgb to i420 record",
         [] {
             auto p = RVRGBtoI420Processor::create();
             return [p](int seed) {
                 // This processor hands back a raw record pointer, so keep holds the processor p
                 // and the reader dereferences r later.
                 RVI420PixelBuffer* r = p->process(bgra(seed));
                 return Held{p, [r] { return bytesOf(*r); }};
             };
         }},
        {"i420 to rgb",
         [] {
             auto p = RVI420toRGBProcessor::create();
             return [p](int seed) {
                 // 48 * 32 * 3 / 2 = 2304 bytes: a 1536-byte Y plane, then two 384-byte planes
                 // starting at offsets 1536 and 1920. These are the three pointers passed below.
                 std::vector<uint8_t> planes(48 * 32 * 3 / 2);
                 for (size_t i = 0; i < planes.size(); ++i) planes[i] = noiseValue(int(i), 0, 0, seed);
                 return held(p->processPlaneY(planes.data(), planes.data() + 48 * 32, planes.data() + 48 * 32 * 5 / 4,
                                              {48, 32}));
             };
         }},
        {"rotate bgra",
         [] {
             auto p = RVRotatePixelBufferProcessor::create({0, 0, 48, 32}, {0, 0, 48, 32}, {48, 32}, 0);
             p->setRotateMode(1);
             return [p](int seed) { return held(p->processPixelBuffer(bgra(seed))); };
         }},
        {"rotate nv12",
         [] {
             auto p = RVRotatePixelBufferProcessor::create({0, 0, 48, 32}, {0, 0, 48, 32}, {48, 32}, 0);
             p->setRotateMode(5);
             return [p](int seed) {
                 return held(p->processPixelBuffer(makeBuffer(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 48, 32,
                                                              [&](int x, int y, int c) { return noiseValue(x, y, c, seed); })));
             };
         }},
    };
}

}  // namespace

TEST(FramesInFlightTest, ThreeHeldResultsKeepTheirContents) {
    for (const auto& kind : kinds()) {
        auto process = kind.make();
        std::vector<Held> inFlight;
        std::vector<std::vector<uint8_t>> contents;
        for (int seed = 1; seed <= 3; ++seed) {
            // Each result is read straight after it is made, while all earlier Held entries stay
            // alive in inFlight.
            inFlight.push_back(process(seed));
            contents.push_back(inFlight.back().bytes());
        }
        // The seeds must give distinct outputs. Without that, the final comparison could pass even
        // if every frame shared one storage.
        ASSERT_NE(contents[0], contents[1]) << kind.name;
        ASSERT_NE(contents[1], contents[2]) << kind.name;
        for (size_t i = 0; i < inFlight.size(); ++i) {
            // Re-read after all three frames. If frame 1 were written over by frames 2 or 3, its
            // bytes would differ from what was first recorded.
            EXPECT_EQ(inFlight[i].bytes(), contents[i]) << kind.name << ": frame " << i + 1 << " was rewritten";
        }
    }
}
