#include "Common/RVMirrorWatermarkProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "CompositorTestSupport.h"
#include "TestSupport.h"
#include <tidecast/platform/foundation/Application.h>

using namespace compositortest;
using platform::PixelBufferPtr;
using platform::gpu::Image;
using platform::gpu::ImagePtr;
using platform::gpu::PixelOrder;

namespace {

PixelBufferPtr opaqueFrame(int w, int h, int seed) {
    return makeBuffer(platform::kPixelFormat32BGRA, w, h,
                      [&](int x, int y, int c) { return c == 3 ? uint8_t(255) : noiseValue(x, y, c, seed); });
}

// The input as the processor must give it back: mirrored or not.
PixelBufferPtr flipped(const platform::PixelBuffer& in, bool mirror) {
    const Plane src = planeOf(in, 0);
    return makeBuffer(platform::kPixelFormat32BGRA, in.width(), in.height(), [&](int x, int y, int c) {
        return src.at(mirror ? in.width() - 1 - x : x, y)[c];
    });
}

// A translucent watermark with premultiplied colour: every pixel distinct, alpha from 0 to 255.
ImagePtr watermarkImage(int w, int h) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            const int a = (x * 5 + y * 3) % 256;
            p[0] = static_cast<uint8_t>((x * 7) % (a + 1));
            p[1] = static_cast<uint8_t>((y * 13) % (a + 1));
            p[2] = static_cast<uint8_t>(a);
            p[3] = static_cast<uint8_t>(a);
        }
    }
    return Image::create(w, h, PixelOrder::kBGRA, px.data(), static_cast<size_t>(w) * 4);
}

// `base` with the watermark blended over (px, py): out = wm + base x (1 - wm alpha).
PixelBufferPtr withWatermark(const platform::PixelBuffer& base, const Image& wm, int px, int py) {
    const Plane b = planeOf(base, 0);
    return makeBuffer(platform::kPixelFormat32BGRA, base.width(), base.height(), [&](int x, int y, int c) {
        const int u = x - px, v = y - py;
        if (u < 0 || v < 0 || u >= wm.pixelWidth() || v >= wm.pixelHeight()) return b.at(x, y)[c];
        const uint8_t* w = wm.bytes() + static_cast<size_t>(v) * wm.bytesPerRow() + 4 * u;
        return static_cast<uint8_t>(std::lround(w[c] + b.at(x, y)[c] * (255 - w[3]) / 255.0));
    });
}

}  // namespace

// Without a watermark the result is the input, mirrored about the vertical centre line when
// asked (odd width: the middle column stays). A result the caller let go is handed out again.
TEST(MirrorWatermarkProcessorTest, MirrorIsTheCPUFlip) {
    auto p = RVMirrorWatermarkProcessor::create();
    EXPECT_FALSE(p->hasContext());  // made at the first frame
    EXPECT_TRUE(p->mirror());
    for (const bool mirror : {false, true}) {
        p->setMirror(mirror);
        for (const auto& [w, h] : {std::pair{64, 48}, std::pair{321, 7}}) {
            auto in = opaqueFrame(w, h, w + mirror);
            auto out = p->process(in);
            ASSERT_TRUE(out);
            ASSERT_TRUE(p->hasContext());
            EXPECT_EQ(out->pixelFormatType(), platform::kPixelFormat32BGRA);
            const auto d = compare(planeOf(*out, 0), planeOf(*flipped(*in, mirror), 0));
            EXPECT_EQ(d.max, 0) << "mirror " << mirror << " " << w << "x" << h << ": " << d.describe();
            const platform::PixelBuffer* raw = out.get();
            out.reset();
            EXPECT_EQ(p->process(in).get(), raw);
        }
    }
}

// A PNG watermark at (20, 10) lands on exactly its columns and rows, unmirrored and blended
// with premultiplied alpha over the mirrored picture; one twice the display size is first
// scaled down; removing it gives the plain mirror again.
TEST(MirrorWatermarkProcessorTest, WatermarkLandsWhereAsked) {
    testsupport::TempDir dir;
    ASSERT_TRUE(watermarkImage(50, 25)->writePNG(dir.file("mark.png")));
    auto mark = Image::createFromPNGFile(dir.file("mark.png"));
    ASSERT_TRUE(mark);
    auto p = RVMirrorWatermarkProcessor::create();
    auto in = opaqueFrame(160, 120, 3);
    auto mirrored = flipped(*in, true);

    p->setWatermarkImage(mark);
    p->setWatermarkDisplaySize({50, 25}, {20, 10});
    auto out = p->process(in);
    ASSERT_TRUE(out);
    auto d = compare(planeOf(*out, 0), planeOf(*withWatermark(*mirrored, *mark, 20, 10), 0));
    EXPECT_LE(d.max, 1) << d.describe();

    auto big = mark->scaledToPixelSize(100, 50);
    p->setWatermarkImage(big);
    p->setWatermarkDisplaySize({50, 25}, {101, 90});
    out = p->process(in);
    auto expected = withWatermark(*mirrored, *big->scaledToPixelSize(50, 25), 101, 90);
    d = compare(planeOf(*out, 0), planeOf(*expected, 0));
    EXPECT_LE(d.max, 1) << d.describe();

    p->setWatermarkImage(nullptr);
    out = p->process(in);
    EXPECT_EQ(compare(planeOf(*out, 0), planeOf(*mirrored, 0)).max, 0);
}

// In the background the last output comes back undrawn; becoming active rebuilds and the
// next frame is drawn with the watermark it had.
TEST(MirrorWatermarkProcessorTest, StopsInTheBackground) {
    auto p = RVMirrorWatermarkProcessor::create();
    p->setWatermarkImage(watermarkImage(8, 8));
    p->setWatermarkDisplaySize({8, 8}, {0, 0});
    auto first = opaqueFrame(32, 16, 1);
    auto out = p->process(first);
    const auto before = snapshot(planeOf(*out, 0));
    platform::Application::shared()->enterBackground();
    EXPECT_TRUE(p->stopDisplay());
    auto second = opaqueFrame(32, 16, 2);
    EXPECT_EQ(p->process(second), out);
    EXPECT_EQ(snapshot(planeOf(*out, 0)), before);
    platform::Application::shared()->becomeActive();
    EXPECT_FALSE(p->stopDisplay());
    out = p->process(second);
    const auto d = compare(planeOf(*out, 0), planeOf(*withWatermark(*flipped(*second, true), *watermarkImage(8, 8), 0, 0), 0));
    EXPECT_LE(d.max, 1) << d.describe();
}

// Watermark changes from another thread while frames are processed: every result is the
// mirrored frame with either no watermark or the whole current one, never a torn state.
TEST(MirrorWatermarkProcessorTest, WatermarkChangesFromAnotherThread) {
    auto p = RVMirrorWatermarkProcessor::create();
    p->setMirror(false);
    auto in = opaqueFrame(64, 32, 5);
    auto mark = watermarkImage(16, 16);
    const auto plain = snapshot(planeOf(*in, 0));
    const auto marked = snapshot(planeOf(*withWatermark(*in, *mark, 4, 4), 0));
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int i = 0; !done.load(); ++i) {
            p->setWatermarkImage(i % 2 ? mark : nullptr);
            p->setWatermarkDisplaySize({16, 16}, {4, 4});
        }
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Join() {
            done.store(true);
            thread.join();
        }
    } join{done, setter};
    int seenPlain = 0, seenMarked = 0;
    for (int frame = 0; frame < 60; ++frame) {
        auto out = p->process(in);
        ASSERT_TRUE(out);
        const auto got = snapshot(planeOf(*out, 0));
        if (got == plain) {
            ++seenPlain;
        } else {
            int worst = 0;
            for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - marked[i]));
            ASSERT_LE(worst, 1) << "frame " << frame;
            ++seenMarked;
        }
    }
    EXPECT_EQ(seenPlain + seenMarked, 60);
}
