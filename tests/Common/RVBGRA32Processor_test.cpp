#include "Common/RVBGRA32Processor.h"

#include <gtest/gtest.h>

#include "Common/RVSoftwareCompositor.h"

#include <thread>

#include "CompositorTestSupport.h"
#include <tidecast/platform/foundation/Application.h>
#include <tidecast/platform/runtime/Error.h>

using namespace compositortest;
using platform::PixelBufferPtr;
using platform::Rect;
using platform::Size;

namespace {

const std::array<uint8_t, 4> kOpaqueBlack = {0, 0, 0, 255};

PixelBufferPtr bgra(int w, int h, int seed, int block = 0, size_t alignment = 1) {
    return makeBuffer(platform::kPixelFormat32BGRA, w, h,
                      [&](int x, int y, int c) {
                          if (c == 3) return uint8_t(255);
                          return block ? blockValue(x, y, c, block, seed) : noiseValue(x, y, c, seed);
                      },
                      alignment);
}

// The GPU compositor on either context, and the CPU compositor that stands in for it on a
// software renderer: the same behaviour is asked of both.
enum class Path { kES3, kES2, kCPU };

class BGRA32ProcessorTest : public ::testing::TestWithParam<Path> {
protected:
    bool es2() const { return GetParam() == Path::kES2; }
    bool cpu() const { return GetParam() == Path::kCPU; }
    std::shared_ptr<RVPixelBufferProcessProtocol> make(const Size& size, const RVVideoCompositionDescriptionList& list) {
        if (cpu()) return RVSoftwareCompositor::create(size, list);
        return RVBGRA32Processor::create(size, list);
    }
    ES3Switch switch_{GetParam() == Path::kES2};
};

}  // namespace

TEST_P(BGRA32ProcessorTest, UsesTheContextItCanGet) {
    if (cpu()) GTEST_SKIP() << "the CPU compositor has no context";
    auto p = RVBGRA32Processor::create({16, 16}, {RVVideoCompositionDescription::create({0, 0, 16, 16}, {0, 0, 16, 16}, 0, 1)});
    ASSERT_TRUE(p->hasContext());
    EXPECT_EQ(p->contextAPI(), es2() ? platform::gpu::API::kOpenGLES2 : platform::gpu::API::kOpenGLES3);
}

// Identity is exact, padded source rows included, at an odd width.
TEST_P(BGRA32ProcessorTest, IdentityIsExact) {
    for (const auto& [w, h, alignment] : {std::tuple{64, 48, 1}, std::tuple{1281, 6, 64}}) {
        auto src = bgra(w, h, 1, 0, alignment);
        auto p = make(
            {double(w), double(h)}, {RVVideoCompositionDescription::create({0, 0, double(w), double(h)}, {0, 0, double(w), double(h)}, 0, 1)});
        auto out = p->processSourceBuffers(sources({src}));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->pixelFormatType(), platform::kPixelFormat32BGRA);
        const auto d = compare(planeOf(*out, 0), planeOf(*src, 0));
        EXPECT_EQ(d.max, 0) << w << "x" << h << ": " << d.describe();
    }
}

// Unique-colour blocks through fit and fill layouts at integer and fractional scales,
// against the CPU reference; pixels outside the scissor box keep the output's old content.
TEST_P(BGRA32ProcessorTest, LayoutsMatchTheReference) {
    struct Case {
        const char* name;
        int sw, sh;
        Rect sourceRect, destRect;
        int64_t aspect;
        int tolerance;
    };
    const Case cases[] = {
        {"2x magnification, fill", 32, 24, {0, 0, 32, 24}, {0, 0, 64, 48}, 1, 1},
        {"half size into the top-left quarter, fit", 64, 48, {0, 0, 64, 48}, {0, 0, 32, 24}, 0, 1},
        {"portrait pillarboxed, fit", 24, 32, {0, 0, 24, 32}, {0, 0, 64, 48}, 0, 1},
        {"crop of the middle at 2x, fill, clipped", 64, 48, {16, 8, 24, 16}, {0, 0, 64, 48}, 1, 1},
        {"destination inside the output, 2x", 16, 12, {0, 0, 16, 12}, {16, 12, 32, 24}, 1, 1},
        {"centre crop at 0.888x, fill", 72, 40, {20.25, 0, 31.5, 40}, {0, 0, 28, 36}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto src = bgra(c.sw, c.sh, 7, 4);
        const Size outSize{64, 48};
        auto desc = RVVideoCompositionDescription::create(c.sourceRect, c.destRect, 0, c.aspect);
        auto p = make(outSize, {desc});
        auto out = p->processSourceBuffers(sources({src}));
        ASSERT_TRUE(out);
        auto expected = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 64, 48);
        fill(planeOf(*expected, 0), [](int, int, int) { return 0; });  // a new output is zero-filled
        referencePass(planeOf(*src, 0), planeOf(*expected, 0), *desc, {double(c.sw), double(c.sh)}, outSize, 1.0,
                      kOpaqueBlack);
        const auto d = compare(planeOf(*out, 0), planeOf(*expected, 0));
        EXPECT_LE(d.max, c.tolerance) << d.describe();
    }
}

// A second call into part of the output leaves the rest of the previous picture alone; a
// layout change between calls takes effect at once.
TEST_P(BGRA32ProcessorTest, OutsideTheScissorKeepsThePreviousPicture) {
    auto first = bgra(64, 48, 1);
    auto second = bgra(64, 48, 2);
    auto desc = RVVideoCompositionDescription::create({0, 0, 64, 48}, {0, 0, 64, 48}, 0, 1);
    auto p = make({64, 48}, {desc});
    auto out = p->processSourceBuffers(sources({first}));
    const auto before = snapshot(planeOf(*out, 0));

    desc->setDestRect({32, 0, 32, 48});  // right half, scale 1: shows the source's left half
    auto again = p->processSourceBuffers(sources({second}));
    EXPECT_EQ(again, out);  // the same output buffer
    auto expected = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 64, 48);
    restore(planeOf(*expected, 0), before);
    referencePass(planeOf(*second, 0), planeOf(*expected, 0), *desc, {64, 48}, {64, 48}, 1.0, kOpaqueBlack);
    EXPECT_EQ(compare(planeOf(*out, 0), planeOf(*expected, 0)).max, 0);
    EXPECT_EQ(out->baseAddress()[0], before[0]);
}

// One processor, the same layout, sources of changing sizes: each frame is laid out for its
// own source (nothing of the previous frame's geometry stays). The source rectangle reaches
// past the narrower source's right edge: there the box is black, not the previous picture;
// the rows below the destination keep the previous picture.
TEST_P(BGRA32ProcessorTest, EachFrameIsLaidOutForItsOwnSource) {
    auto desc = RVVideoCompositionDescription::create({8, 8, 48, 36}, {0, 0, 64, 40}, 0, 0);
    const Size outSize{64, 48};
    auto p = make(outSize, {desc});
    const std::pair<int, int> sizes[] = {{64, 48}, {40, 56}, {40, 56}, {64, 48}};
    int seed = 20;
    std::vector<uint8_t> previous;  // the output before the frame (none before the first)
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        auto src = bgra(w, h, ++seed, 4);
        auto expected = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 64, 48);
        if (previous.empty()) {
            fill(planeOf(*expected, 0), [](int, int, int) { return 0; });  // a new output is zero-filled
        } else {
            restore(planeOf(*expected, 0), previous);
        }
        auto out = p->processSourceBuffers(sources({src}));
        ASSERT_TRUE(out);
        referencePass(planeOf(*src, 0), planeOf(*expected, 0), *desc, {double(w), double(h)}, outSize, 1.0,
                      kOpaqueBlack);
        const auto d = compare(planeOf(*out, 0), planeOf(*expected, 0));
        EXPECT_LE(d.max, 1) << d.describe();
        previous = snapshot(planeOf(*out, 0));
    }
}

// Sources pair with the descriptions sorted by z-order; later ones lie on top.
TEST_P(BGRA32ProcessorTest, ZOrder) {
    auto top = RVVideoCompositionDescription::create({0, 0, 32, 24}, {0, 0, 48, 36}, 5, 1);
    auto bottom = RVVideoCompositionDescription::create({0, 0, 32, 24}, {16, 12, 48, 36}, 1, 1);
    auto p = make({64, 48}, {top, bottom});
    const auto list = p->videoCompositionDescriptions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], bottom);
    auto a = bgra(32, 24, 3, 4);
    auto b = bgra(32, 24, 4, 4);
    auto out = p->processSourceBuffers(sources({a, b}));  // a through `bottom`, b through `top`
    auto expected = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 64, 48);
    referencePass(planeOf(*a, 0), planeOf(*expected, 0), *bottom, {32, 24}, {64, 48}, 1.0, kOpaqueBlack);
    referencePass(planeOf(*b, 0), planeOf(*expected, 0), *top, {32, 24}, {64, 48}, 1.0, kOpaqueBlack);
    const auto d = compare(planeOf(*out, 0), planeOf(*expected, 0));
    EXPECT_LE(d.max, 1) << d.describe();

    // A new z-order alone keeps the order until the list is set again.
    top->setZOrder(0);
    EXPECT_EQ(p->videoCompositionDescriptions()[0], bottom);
    p->setVideoCompositionDescriptions({top, bottom});
    EXPECT_EQ(p->videoCompositionDescriptions()[0], top);
}

TEST_P(BGRA32ProcessorTest, CountMismatchThrowsBeforeDrawing) {
    auto desc = RVVideoCompositionDescription::create({0, 0, 16, 16}, {0, 0, 16, 16}, 0, 1);
    auto p = make({16, 16}, {desc});
    auto out = p->processSourceBuffers(sources({bgra(16, 16, 1)}));
    const auto before = snapshot(planeOf(*out, 0));
    try {
        p->processSourceBuffers(sources({bgra(16, 16, 2), bgra(16, 16, 3)}));
        FAIL() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "NSInvalidArgumentException");
        EXPECT_EQ(e.reason(),
                  "videoCompositionDescriptions' count and sourceBuffers' count not equal, please make sure they are equal");
    }
    EXPECT_EQ(snapshot(planeOf(*out, 0)), before);
    // No sources and no descriptions: the output comes back unchanged.
    p->setVideoCompositionDescriptions({});
    EXPECT_EQ(p->processSourceBuffers({}), out);
    EXPECT_EQ(snapshot(planeOf(*out, 0)), before);
}

TEST_P(BGRA32ProcessorTest, NewOutputSize) {
    auto desc = RVVideoCompositionDescription::create({0, 0, 16, 16}, {0, 0, 16, 16}, 0, 1);
    auto p = make({16, 16}, {desc});
    auto out = p->processSourceBuffers(sources({bgra(16, 16, 1)}));
    p->setDestFrameSize({40, 30});
    EXPECT_TRUE(desc->isDirty());
    desc->setDestRect({0, 0, 40, 30});
    auto src = bgra(40, 30, 9);
    desc->setSourceRect({0, 0, 40, 30});
    auto bigger = p->processSourceBuffers(sources({src}));
    ASSERT_TRUE(bigger);
    EXPECT_NE(bigger, out);
    EXPECT_EQ(bigger->width(), 40);
    EXPECT_EQ(bigger->height(), 30);
    EXPECT_EQ(compare(planeOf(*bigger, 0), planeOf(*src, 0)).max, 0);
    EXPECT_EQ(out->width(), 16);  // the caller's reference keeps the old buffer valid
}

// In the background nothing is drawn and the last output comes back; once active again the
// GPU objects are rebuilt and drawing resumes with the old picture kept outside the scissor.
TEST_P(BGRA32ProcessorTest, StopsInTheBackgroundAndRebuilds) {
    if (cpu()) GTEST_SKIP() << "the CPU compositor has no GPU objects to stop";
    auto desc = RVVideoCompositionDescription::create({0, 0, 32, 32}, {0, 0, 32, 32}, 0, 1);
    auto p = RVBGRA32Processor::create({32, 32}, {desc});
    auto first = bgra(32, 32, 1);
    auto out = p->processSourceBuffers(sources({first}));
    platform::Application::shared()->enterBackground();
    EXPECT_TRUE(p->stopDisplay());
    auto second = bgra(32, 32, 2);
    EXPECT_EQ(p->processSourceBuffers(sources({second})), out);
    EXPECT_EQ(compare(planeOf(*out, 0), planeOf(*first, 0)).max, 0);
    platform::Application::shared()->becomeActive();
    EXPECT_FALSE(p->stopDisplay());
    desc->setDestRect({16, 0, 16, 32});
    p->processSourceBuffers(sources({second}));
    auto expected = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 32, 32);
    restore(planeOf(*expected, 0), snapshot(planeOf(*first, 0)));
    referencePass(planeOf(*second, 0), planeOf(*expected, 0), *desc, {32, 32}, {32, 32}, 1.0, kOpaqueBlack);
    EXPECT_EQ(compare(planeOf(*out, 0), planeOf(*expected, 0)).max, 0);
}

// Sources that cannot be drawn: a wrapper without a platform buffer is skipped; a source of
// another format draws black (no texture), without reading out of bounds.
TEST_P(BGRA32ProcessorTest, UndrawableSources) {
    auto desc = RVVideoCompositionDescription::create({0, 0, 16, 16}, {0, 0, 16, 16}, 0, 1);
    auto p = make({16, 16}, {desc});
    auto out = p->processSourceBuffers(sources({bgra(16, 16, 5)}));
    const auto before = snapshot(planeOf(*out, 0));
    EXPECT_EQ(p->processSourceBuffers({RVPixelBuffer::create(platform::PixelBufferPtr())}), out);
    EXPECT_EQ(snapshot(planeOf(*out, 0)), before);
    auto nv12 = platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 16, 16);
    p->processSourceBuffers(sources({nv12}));
    EXPECT_EQ(out->baseAddress()[0], 0);
    EXPECT_EQ(out->baseAddress()[3], 255);
}

// Two threads, each with its own processor, at once.
TEST_P(BGRA32ProcessorTest, TwoThreadsEachWithItsOwnProcessor) {
    std::atomic<int> failures{0};
    auto work = [&](int seed) {
        auto p = make(
            {48, 32}, {RVVideoCompositionDescription::create({0, 0, 48, 32}, {0, 0, 48, 32}, 0, 1)});
        for (int frame = 0; frame < 20; ++frame) {
            auto src = bgra(48, 32, seed * 100 + frame);
            auto out = p->processSourceBuffers(sources({src}));
            if (!out || compare(planeOf(*out, 0), planeOf(*src, 0)).max != 0) failures++;
        }
    };
    std::thread a(work, 1), b(work, 2);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

// The CPU compositor against the GPU compositor on a detailed (noise) picture, where any
// difference in where pixels are sampled would show: the encoder's centre crops and the
// camera's growth to multiples of 16 at their real sizes, scales both ways, a fit with bars
// over an earlier picture, a source rectangle reaching past the frame, and two sources.
TEST(SoftwareCompositorTest, DrawsTheGPUsPictureOfADetailedSource) {
    struct Layer {
        Rect sourceRect, destRect;
        double zOrder;
        int64_t aspect;
    };
    struct Case {
        const char* name;
        int sw, sh;
        Size out;
        std::vector<Layer> layers;
    };
    const Case cases[] = {
        {"encoder: 640x360 into 640x368", 640, 360, {640, 368}, {{{6.9565, 0, 626.087, 360}, {0, 0, 640, 368}, 0, 1}}},
        {"encoder: 640x480 into 640x368", 640, 480, {640, 368}, {{{0, 56, 640, 368}, {0, 0, 640, 368}, 0, 1}}},
        {"encoder: 360x640 into 368x640", 360, 640, {368, 640}, {{{0, 6.9565, 360, 626.087}, {0, 0, 368, 640}, 0, 1}}},
        {"camera: 480x270 grown to 480x272", 480, 270, {480, 272}, {{{3.5294, 0, 472.94, 270}, {0, 0, 480, 272}, 0, 1}}},
        {"2.5x up", 64, 40, {160, 100}, {{{0, 0, 64, 40}, {0, 0, 160, 100}, 0, 1}}},
        {"0.37x down", 320, 200, {118, 74}, {{{0, 0, 320, 200}, {0, 0, 118, 74}, 0, 1}}},
        {"fit with bars", 200, 60, {120, 90}, {{{0, 0, 200, 60}, {0, 0, 120, 90}, 0, 0}}},
        {"past the frame's edges", 100, 80, {100, 80}, {{{-20.5, -10.25, 140, 100}, {0, 0, 100, 80}, 0, 1}}},
        {"two sources", 96, 64, {96, 64},
         {{{0, 0, 96, 64}, {0, 0, 96, 64}, 0, 1}, {{10.5, 7.25, 40, 30}, {50, 20, 40.5, 30.25}, 1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each compositor gets descriptions of its own: a compositor marks the ones it has
        // laid out clean.
        auto layout = [&] {
            RVVideoCompositionDescriptionList list;
            for (const auto& l : c.layers) {
                list.push_back(RVVideoCompositionDescription::create(l.sourceRect, l.destRect, l.zOrder, l.aspect));
            }
            return list;
        };
        auto plain = [&] {
            return RVVideoCompositionDescriptionList(
                c.layers.size(), RVVideoCompositionDescription::create({0, 0, c.out.width, c.out.height},
                                                                       {0, 0, c.out.width, c.out.height}, 0, 1));
        };
        RVPixelBufferList inputs;
        for (size_t i = 0; i < c.layers.size(); ++i) inputs.push_back(RVPixelBuffer::create(bgra(c.sw, c.sh, int(11 + i))));
        // An earlier picture first: what the layout leaves uncovered keeps it on both.
        const RVPixelBufferList earlier(c.layers.size(),
                                        RVPixelBuffer::create(bgra(int(c.out.width), int(c.out.height), 3)));
        std::shared_ptr<RVPixelBufferProcessProtocol> compositors[2] = {RVBGRA32Processor::create(c.out, plain()),
                                                                       RVSoftwareCompositor::create(c.out, plain())};
        platform::PixelBufferPtr outputs[2];
        for (size_t k = 0; k < 2; ++k) {
            compositors[k]->processSourceBuffers(earlier);
            compositors[k]->setVideoCompositionDescriptions(layout());
            outputs[k] = compositors[k]->processSourceBuffers(inputs);
            ASSERT_TRUE(outputs[k]);
        }
        const auto d = compare(planeOf(*outputs[0], 0), planeOf(*outputs[1], 0));
        EXPECT_LE(d.max, 2) << d.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, BGRA32ProcessorTest, ::testing::Values(Path::kES3, Path::kES2, Path::kCPU),
                         [](const auto& info) {
                             return info.param == Path::kES3 ? "ES3" : info.param == Path::kES2 ? "ES2" : "CPU";
                         });
