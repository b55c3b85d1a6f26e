// The beauty processor on Mesa llvmpipe, under OpenGL ES 2 and 3: set-up, the look's
// properties, mirroring, the watermark's placement, background handling and the NV12
// conversion against a CPU reference. Pictures stay small.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "TestSupport.h"
#include "filters/WispStageWatermark.h"
#include "platform/gpu/GL.h"
#include <tidecast/filters/WispBaseProcessor.h>
#include <tidecast/platform/foundation/Application.h>
#include <tidecast/platform/gpu/BitmapContext.h>

namespace {

using platform::PixelBufferPtr;

// Fills a new 32-bit BGRA buffer byte by byte from f, where c runs 0 to 3 as B, G, R, A. Each row
// starts at y times bytesPerRow, so any padding at the end of a row is skipped rather than written
// as pixels.
PixelBufferPtr makeBGRA(int w, int h, const std::function<uint8_t(int x, int y, int c)>& f) {
    auto b = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, w, h);
    // The lock lives until the function returns, so every write below happens while it is held.
    platform::PixelBuffer::ScopedLock lock(*b, 0);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = b->baseAddress() + static_cast<size_t>(y) * b->bytesPerRow();
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 4; ++c) row[x * 4 + c] = f(x, y, c);
        }
    }
    return b;
}

// Nothing is written into the buffer. The background test reads alpha 0 from such a buffer to show
// that a refused render never drew into it.
PixelBufferPtr blank(int w, int h) { return platform::PixelBuffer::create(platform::kPixelFormat32BGRA, w, h); }

// Byte c (B, G, R, A) of pixel (x, y) of plane 0.
uint8_t at(const PixelBufferPtr& b, int x, int y, int c) {
    // The byte offset is y * bytesPerRow + x * 4 + c. For example, x = 2, y = 1, c = 3 with 64
    // bytes per row gives 64 + 8 + 3 = 75. Reads are made without taking a lock.
    return b->baseAddress()[static_cast<size_t>(y) * b->bytesPerRow() + static_cast<size_t>(x) * 4 + c];
}

// Pseudo-random opaque picture.
PixelBufferPtr noise(int w, int h, int seed) {
    // A fixed seed gives the same picture on every run, because std::mt19937 output for a seed is
    // fixed by the standard. Only the low byte of each draw is kept.
    std::mt19937 rng(seed);
    // Three random bytes per pixel feed B, G and R; alpha is forced to 255 below, so the picture
    // is opaque.
    std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 3);
    for (auto& v : bytes) v = static_cast<uint8_t>(rng());
    return makeBGRA(w, h, [&](int x, int y, int c) {
        return c == 3 ? uint8_t(255) : bytes[(static_cast<size_t>(y) * w + x) * 3 + c];
    });
}

// Returns the largest absolute difference over all four channels of all pixels. The loops use a's
// size, so b must be at least as large. With flipB, a's column x is compared with b's column
// width-1-x; for a width of 64, column 0 meets column 63.
int maxDifference(const PixelBufferPtr& a, const PixelBufferPtr& b, bool flipB = false) {
    int worst = 0;
    for (int y = 0; y < a->height(); ++y) {
        for (int x = 0; x < a->width(); ++x) {
            const int bx = flipB ? a->width() - 1 - x : x;
            for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(at(a, x, y, c) - at(b, bx, y, c)));
        }
    }
    return worst;
}

// The parameter is the OpenGL ES major version, 2 or 3, that each test hands to setupWithAPI.
class ProcessorTest : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        processor_ = WispBaseProcessor::create();
        // An ASSERT in SetUp ends the test before its body if setup fails.
        ASSERT_TRUE(processor_->setupWithAPI(GetParam()));
    }
    // Makes the shared application active again after every test. Tests that send it to the
    // background, or fail before restoring it, would otherwise leave later tests unable to render.
    void TearDown() override { platform::Application::shared()->becomeActive(); }

    std::shared_ptr<WispBaseProcessor> processor_;
};

std::string processorApiName(const ::testing::TestParamInfo<unsigned>& info) { return info.param == 3 ? "ES3" : "ES2"; }

// Rendering and conversion are refused before setup. Once setup with version 2 succeeds, a further
// setup with version 3 fails and keeps the same context, still not ES3. Afterwards a missing input
// or output buffer is still refused, and all three programs exist.
TEST(WispBaseProcessorSetup, NothingRendersBeforeSetupOrWithoutBuffers) {
    auto p = WispBaseProcessor::create();
    const auto in = noise(16, 16, 1);
    const auto out = blank(16, 16);
    EXPECT_FALSE(p->renderPixelBuffer(in, out, nullptr, false));
    EXPECT_FALSE(p->converRGB32PixelBuffer(in, platform::PixelBuffer::create(
                                                   platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 16, 16)));
    // Only 2 and 3 are valid versions here; 1 is rejected before any context exists.
    EXPECT_FALSE(p->setupWithAPI(1));  // no such API
    ASSERT_TRUE(p->setupWithAPI(2));
    const auto context = p->context();
    EXPECT_FALSE(p->setupWithAPI(3));
    EXPECT_EQ(p->context(), context);
    EXPECT_FALSE(p->isGLES3());
    EXPECT_FALSE(p->renderPixelBuffer(nullptr, out, nullptr, false));
    EXPECT_FALSE(p->renderPixelBuffer(in, nullptr, nullptr, false));
    EXPECT_NE(p->programPassThrough(), 0u);
    EXPECT_NE(p->programRGB2Y(), 0u);
    EXPECT_NE(p->programRGB2UV(), 0u);
    EXPECT_FLOAT_EQ(p->stageWatermark()->displaryGrey(), 1.0f);
}

TEST(WispBaseProcessorSetup, SettersAndSwitches) {
    auto p = WispBaseProcessor::create();
    EXPECT_FLOAT_EQ(p->localToneMappingStrength(), 1.0f);
    EXPECT_FLOAT_EQ(p->digitalZoom(), 1.0f);
    EXPECT_TRUE(p->canProcess());
    const struct {
        float in, beautify;
    } clamps[] = {{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.3f, 0.3f}, {std::nanf(""), 0.0f}};
    for (const auto& c : clamps) {
        p->setBeautify(c.in);
        EXPECT_FLOAT_EQ(p->beautify(), c.beautify) << c.in;
        p->setLocalToneMappingStrength(c.in);
        EXPECT_FLOAT_EQ(p->localToneMappingStrength(), c.beautify) << c.in;
    }
    p->setWhiten(1.5f);
    p->setRedden(-2.0f);
    EXPECT_FLOAT_EQ(p->whiten(), 1.5f);
    EXPECT_FLOAT_EQ(p->redden(), -2.0f);
    p->setLocalToneMappingType(2);
    EXPECT_EQ(p->localToneMappingType(), 2);
    p->setLocalToneMappingType(-1);
    p->setLocalToneMappingType(3);  // a negative type stays
    EXPECT_EQ(p->localToneMappingType(), -1);

    // q stays untouched for the default checks and the filter-list part. Each switch below gets
    // its own fresh processor, so no setting carries over into the next case.
    auto q = WispBaseProcessor::create();
    EXPECT_FALSE(q->needEffectFilter());
    EXPECT_FALSE(q->needMoreEffect());
    const struct {
        std::function<void(WispBaseProcessor&)> set;
        bool effect, more;
    } switches[] = {
        {[](WispBaseProcessor& x) { x.setBeautify(0.1f); }, true, true},
        {[](WispBaseProcessor& x) { x.setStretchFace(true); }, true, true},
        {[](WispBaseProcessor& x) { x.setStyleFilter(3); }, true, true},
        {[](WispBaseProcessor& x) { x.setLensFilter(3); }, true, false},
        {[](WispBaseProcessor& x) { x.setDigitalZoom(0.9999f); }, true, false},
        {[](WispBaseProcessor& x) { x.setDigitalZoom(1.00005f); }, false, false},
        {[](WispBaseProcessor& x) { x.setDigitalZoom(1.5f); }, true, false},
        {[](WispBaseProcessor& x) { x.setLocalToneMappingType(1); }, true, true},
    };
    // The zoom rows show a tolerance around 1: 1.00005 needs no effect filter, while 0.9999 and
    // 1.5 do. Lens filters and zoom need the effect filter but not needMoreEffect.
    for (size_t i = 0; i < std::size(switches); ++i) {
        auto x = WispBaseProcessor::create();
        switches[i].set(*x);
        EXPECT_EQ(x->needEffectFilter(), switches[i].effect) << i;
        EXPECT_EQ(x->needMoreEffect(), switches[i].more) << i;
    }

    // Per-filter values reach the first filter of that id in the list of that type.
    q->setLensFilters({WispFilter::filterWithType(1, 4), WispFilter::filterWithType(1, 4)});
    // The two lens filters share id 4, and only the first takes the values. A radius of 0.9 reads
    // back as 0.45 through getRadiusOfFilter, while the second filter keeps 0.25.
    q->setRadius(0.9f, 4, 1);
    q->setAngle(-1.0f, 4, 1);
    q->setValue1(0.2f, 4, 0);  // no style filter 4: nothing
    q->setValue1(0.7f, 4, 2);  // no such type: nothing
    EXPECT_FLOAT_EQ(q->getRadiusOfFilter(4, 1), 0.45f);
    EXPECT_FLOAT_EQ(q->lensFilters()[1]->radius(), 0.25f);
    // An angle of -1 reads back as 2π - 1, so it is wrapped into [0, 2π).
    EXPECT_NEAR(q->getAngleOfFilter(4, 1), 2 * M_PI - 1, 1e-5);
    EXPECT_FLOAT_EQ(q->getInternalValue1(4, 1), 0.5f);
    EXPECT_FLOAT_EQ(q->getValue1(4, 0), 0.0f);
    // An id with no filter reports the origin as its centre.
    EXPECT_EQ(q->getCenterOfFilter(9, 1), (platform::Point{0, 0}));
}

// A fresh processor draws the input back within 1 per channel. Its blur level is 0, and the swap
// texture takes the picture's size.
TEST_P(ProcessorTest, StrengthZeroIsTheIdentity) {
    const auto in = noise(64, 48, 7);
    const auto out = blank(64, 48);
    ASSERT_TRUE(processor_->renderPixelBuffer(in, out, nullptr, false));
    EXPECT_LE(maxDifference(in, out), 1);
    EXPECT_FALSE(processor_->currentBeautifyEnabled());
    EXPECT_EQ(processor_->calculateBlurLevelWithWidth(64, 48), 0);
    EXPECT_EQ(processor_->swapTextureWidth(), 64);
    EXPECT_EQ(processor_->swapTextureHeight(), 48);
}

TEST_P(ProcessorTest, NonsenseParametersDrawAsNeutral) {
    // A zoom that is not a positive number draws as 1; strengths that are not numbers as 0.
    const auto in = noise(64, 48, 13);
    // Each round sets zoom and strengths again and draws into a new output, so a round cannot pass
    // on the previous round's pixels.
    for (float zoom : {0.0f, -2.0f, std::nanf("")}) {
        processor_->setDigitalZoom(zoom);
        processor_->setWhiten(std::nanf(""));
        processor_->setRedden(std::numeric_limits<float>::infinity());
        const auto out = blank(64, 48);
        ASSERT_TRUE(processor_->renderPixelBuffer(in, out, nullptr, false));
        EXPECT_LE(maxDifference(in, out), 1) << "zoom " << zoom;
    }
}

TEST_P(ProcessorTest, SmoothingLowersGrainAndKeepsAHardEdge) {
    // Left half dark, right half bright, both with grain of +-20; the edge at x = 80.
    const int w = 160;
    const int h = 120;
    std::mt19937 rng(3);
    std::vector<int> grain(static_cast<size_t>(w) * h);
    // rng() % 41 - 20 gives grain from -20 to 20. With levels 70 and 190, bytes stay within 50..90
    // and 170..210 and never wrap.
    for (auto& g : grain) g = static_cast<int>(rng() % 41) - 20;
    auto base = [&](int x) { return x < w / 2 ? 70 : 190; };
    const auto in = makeBGRA(w, h, [&](int x, int y, int c) {
        return c == 3 ? uint8_t(255) : static_cast<uint8_t>(base(x) + grain[static_cast<size_t>(y) * w + x]);
    });
    const auto out = blank(w, h);
    processor_->setBeautify(0.9f);
    ASSERT_TRUE(processor_->renderPixelBuffer(in, out, nullptr, false));
    EXPECT_TRUE(processor_->currentBeautifyEnabled());
    // For a 160 x 120 picture at beautify 0.9, the blur level is 3 under ES3 and 2 under ES2.
    EXPECT_EQ(processor_->calculateBlurLevelWithWidth(w, h), GetParam() == 3 ? 3 : 2);

    // Local variance (green) in patches away from the edge and the border.
    auto variance = [&](const PixelBufferPtr& b, int x0, int y0) {
        double sum = 0, sq = 0;
        int n = 0;
        for (int y = y0; y < y0 + 16; ++y) {
            for (int x = x0; x < x0 + 16; ++x) {
                const double v = at(b, x, y, 1);
                sum += v;
                sq += v * v;
                ++n;
            }
        }
        return sq / n - (sum / n) * (sum / n);
    };
    // The patches cover columns 30..45 and 114..129, rows 50..65. Each lies at least 34 pixels
    // from the edge at column 80 and well inside the border.
    for (int x0 : {30, 114}) {
        const double before = variance(in, x0, 50);
        const double after = variance(out, x0, 50);
        EXPECT_LT(after, before * 0.5) << "patch at " << x0 << ": " << before << " -> " << after;
    }
    // The edge stays hard: three pixels either side of it keep their side's level.
    auto rowMean = [&](const PixelBufferPtr& b, int x) {
        double s = 0;
        for (int y = 30; y < 90; ++y) s += at(b, x, y, 1);
        return s / 60;
    };
    // Columns 77 and 79 must stay dark, and columns 80 and 82 bright.
    for (int x : {w / 2 - 3, w / 2 - 1}) EXPECT_NEAR(rowMean(out, x), 70, 12) << x;
    for (int x : {w / 2, w / 2 + 2}) EXPECT_NEAR(rowMean(out, x), 190, 12) << x;
}

TEST_P(ProcessorTest, MirrorOutputIsTheFlipOfTheNormalOutput) {
    const auto in = noise(64, 48, 11);
    processor_->setBeautify(0.6f);
    processor_->setWhiten(0.4f);
    processor_->setRedden(0.3f);
    const auto plain = blank(64, 48);
    ASSERT_TRUE(processor_->renderPixelBuffer(in, plain, nullptr, false));
    const auto normal = blank(64, 48);
    const auto mirrored = blank(64, 48);
    // With mirroring on, the second output matches the single-output render, and the first output
    // is its left-right flip.
    ASSERT_TRUE(processor_->renderPixelBuffer(in, normal, mirrored, true));
    EXPECT_LE(maxDifference(normal, mirrored, true), 1);
    EXPECT_LE(maxDifference(mirrored, plain), 1);
    // Without mirroring both outputs hold the same picture.
    const auto copy = blank(64, 48);
    ASSERT_TRUE(processor_->renderPixelBuffer(in, normal, copy, false));
    EXPECT_LE(maxDifference(normal, copy), 1);
    EXPECT_LE(maxDifference(normal, plain), 1);
}

// The watermark is 100 x 50 at (20, 30), and its texture is expected to be 256 x 128. Outside it,
// pixels keep the input's BGRA 40, 41, 42, so red is 42 and green 41. Inside, red is 255 and green
// rises with the row: y = 30 gives 0 and y = 79 gives 255.
TEST_P(ProcessorTest, WatermarkLandsAtItsPlaceOnBothOutputs) {
    // An opaque 100 x 50 watermark whose colour changes with the row, so a flip would show.
    auto context = platform::gpu::BitmapContext::create(100, 50, platform::gpu::PixelOrder::kBGRA);
    for (int y = 0; y < 50; ++y) context->fillRect({0, double(y), 100, 1}, {1.0, y / 49.0, 0.0, 1.0});
    processor_->setWatermarkImage(context->makeImage());
    processor_->setWatermarkDisplaySize({100, 50}, {20, 30});
    EXPECT_EQ(processor_->stageWatermark()->texSize(), (platform::Size{256, 128}));
    const auto in = makeBGRA(320, 240, [](int x, int y, int c) { return c == 3 ? uint8_t(255) : uint8_t(40 + c); });
    for (bool mirror : {false, true}) {
        const auto normal = blank(320, 240);
        const auto copy = blank(320, 240);
        ASSERT_TRUE(processor_->renderPixelBuffer(in, normal, copy, mirror));
        // Both outputs must carry the watermark at the same place and unflipped, whether or not
        // mirroring is on.
        for (const auto& out : {normal, copy}) {
            for (int y = 0; y < 240; ++y) {
                for (int x = 0; x < 320; ++x) {
                    const bool inside = x >= 20 && x < 120 && y >= 30 && y < 80;
                    const int red = inside ? 255 : 42;
                    const int green = inside ? static_cast<int>(std::lround((y - 30) * 255.0 / 49.0)) : 41;
                    ASSERT_NEAR(at(out, x, y, 2), red, 2) << "mirror " << mirror << " at " << x << "," << y;
                    ASSERT_NEAR(at(out, x, y, 1), green, 4) << "mirror " << mirror << " at " << x << "," << y;
                }
            }
        }
    }
    // No image: no watermark.
    processor_->setWatermarkImage(nullptr);
    EXPECT_FALSE(processor_->stageWatermark()->enabled());
    const auto out = blank(320, 240);
    ASSERT_TRUE(processor_->renderPixelBuffer(in, out, nullptr, false));
    // (50, 50) was inside the watermark, and now shows the background red of 42.
    EXPECT_EQ(at(out, 50, 50, 2), 42);
}

// The counter reads 1 after the first frame. Set to 12000, it reaches 12001 on the next frame and
// starts again at 1 on the one after.
TEST_P(ProcessorTest, FrameCountWrapsAfter12001) {
    const auto in = noise(16, 16, 2);
    const auto out = blank(16, 16);
    ASSERT_TRUE(processor_->renderPixelBuffer(in, out, nullptr, false));
    EXPECT_EQ(processor_->frameCount(), 1);
    processor_->setFrameCount(12000);
    ASSERT_TRUE(processor_->renderPixelBuffer(in, out, nullptr, false));
    EXPECT_EQ(processor_->frameCount(), 12001);
    ASSERT_TRUE(processor_->renderPixelBuffer(in, out, nullptr, false));
    EXPECT_EQ(processor_->frameCount(), 1);
}

// In the background, rendering and conversion are refused and the output is left untouched. The
// post-process program keeps its id, and rendering works again after becomeActive.
TEST_P(ProcessorTest, BackgroundStopsRenderingAndKeepsResources) {
    const auto in = noise(32, 32, 5);
    const auto out = blank(32, 32);
    processor_->setBeautify(0.5f);
    ASSERT_TRUE(processor_->renderPixelBuffer(in, out, nullptr, false));
    const GLuint program = processor_->programPostProcess();
    ASSERT_NE(program, 0u);
    auto app = platform::Application::shared();
    app->enterBackground();
    EXPECT_FALSE(processor_->canProcess());
    const auto untouched = blank(32, 32);
    EXPECT_FALSE(processor_->renderPixelBuffer(in, untouched, nullptr, false));
    // A drawn output would be opaque, so alpha 0 shows nothing was written.
    EXPECT_EQ(at(untouched, 5, 5, 3), 0);
    EXPECT_FALSE(processor_->converRGB32PixelBuffer(
        in, platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 32, 32)));
    EXPECT_EQ(processor_->programPostProcess(), program);
    app->becomeActive();
    EXPECT_TRUE(processor_->renderPixelBuffer(in, out, nullptr, false));
}

TEST_P(ProcessorTest, BadBuffersAreRefusedAndTheEngineGoesOn) {
    const auto in = noise(32, 32, 5);
    const auto nv12 = platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 32, 32);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(processor_->renderPixelBuffer(nv12, blank(32, 32), nullptr, false));
    // An NV12 buffer is refused both as the input and as the output of a BGRA render.
    EXPECT_FALSE(processor_->renderPixelBuffer(in, nv12, nullptr, false));
    // A one-plane output, and a bi-planar one smaller than the picture.
    EXPECT_FALSE(processor_->converRGB32PixelBuffer(in, blank(32, 32)));
    EXPECT_FALSE(processor_->converRGB32PixelBuffer(
        in, platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 16, 16)));
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("Cache input pixel buffer error: "), std::string::npos) << console;
    EXPECT_NE(console.find("Cache output pixel buffer error: "), std::string::npos) << console;
    EXPECT_NE(console.find("Cache UV-plane pixel buffer error: "), std::string::npos) << console;
    EXPECT_NE(console.find("Cache Y-plane pixel buffer error: "), std::string::npos) << console;
    const auto out = blank(32, 32);
    // After these refusals, a normal render still gives the identity, so the failures left no
    // broken state behind.
    EXPECT_TRUE(processor_->renderPixelBuffer(in, out, nullptr, false));
    EXPECT_LE(maxDifference(in, out), 1);
}

TEST_P(ProcessorTest, RGB32ToNV12MatchesTheCPUReference) {
    const int w = 64;
    const int h = 48;
    const auto in = makeBGRA(w, h, [](int x, int y, int c) {
        if (c == 3) return uint8_t(255);
        // Channel patterns run mod 300 and then clamp, so some areas sit at 255. The x % 3 * 20
        // term makes red vary inside each 2 x 2 block, which tests the chroma averaging.
        const int v = (c == 0 ? x * 5 + y : c == 1 ? y * 4 + 9 : (x + y) * 3 + x % 3 * 20) % 300;
        return static_cast<uint8_t>(std::min(v, 255));
    });
    const auto yuv = platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, w, h);
    ASSERT_TRUE(processor_->converRGB32PixelBuffer(in, yuv));
    // Maps c = 0, 1, 2 (R, G, B) to BGRA byte 2 - c and scales it to 0..1.
    auto rgb = [&](int x, int y, int c) { return at(in, x, y, 2 - c) / 255.0; };
    // Clamps to 0..1 and rounds to a byte; 0.5 becomes 128, since lround rounds 127.5 away from
    // zero.
    auto quantise = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    int worst = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The luma reference uses 0.257 R + 0.504 G + 0.098 B plus an offset of 0.0625, and
            // every pixel must match within 1.
            const int want = quantise(0.257 * rgb(x, y, 0) + 0.504 * rgb(x, y, 1) + 0.098 * rgb(x, y, 2) + 0.0625);
            const int got = yuv->baseAddressOfPlane(0)[static_cast<size_t>(y) * yuv->bytesPerRowOfPlane(0) + x];
            worst = std::max(worst, std::abs(got - want));
        }
    }
    EXPECT_LE(worst, 1) << "luma";
    worst = 0;
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            double m[3];
            for (int c = 0; c < 3; ++c) {
                m[c] = (rgb(2 * x, 2 * y, c) + rgb(2 * x + 1, 2 * y, c) + rgb(2 * x, 2 * y + 1, c) +
                        rgb(2 * x + 1, 2 * y + 1, c)) / 4;
            }
            // Plane 1 holds two bytes per 2 x 2 block, at 2 * x in its row. They are checked
            // against the Cb and Cr formulas of the block's average colour, in that order.
            const uint8_t* pair = yuv->baseAddressOfPlane(1) + static_cast<size_t>(y) * yuv->bytesPerRowOfPlane(1) + 2 * x;
            worst = std::max(worst, std::abs(pair[0] - quantise(-0.148 * m[0] - 0.291 * m[1] + 0.439 * m[2] + 0.5)));
            worst = std::max(worst, std::abs(pair[1] - quantise(0.439 * m[0] - 0.368 * m[1] - 0.071 * m[2] + 0.5)));
        }
    }
    EXPECT_LE(worst, 1) << "chroma";
}

// A second thread keeps changing settings and the watermark, and switches between background and
// foreground, while this thread renders and converts 30 frames. The test asks only that this ends,
// and that neutral settings afterwards give the identity.
TEST_P(ProcessorTest, SettersAndStateChangesFromOtherThreadsDuringFrames) {
    const auto in = noise(48, 32, 9);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        auto app = platform::Application::shared();
        auto image = platform::gpu::BitmapContext::create(8, 8, platform::gpu::PixelOrder::kBGRA)->makeImage();
        for (int i = 0; !done.load(); ++i) {
            processor_->setBeautify(static_cast<float>(i % 3) * 0.4f);
            processor_->setWhiten(static_cast<float>(i % 5) * 0.2f);
            processor_->setLocalToneMappingType(i % 2);
            processor_->setWatermarkImage(i % 4 == 0 ? nullptr : image);
            processor_->setWatermarkDisplaySize({8, 8}, {double(i % 20), 3});
            if (i % 7 == 0) app->enterBackground();
            if (i % 7 == 3) app->becomeActive();
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 30; ++i) {
        const auto out = blank(48, 32);
        const auto yuv = platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 48, 32);
        // The results of these calls are not checked, because the changer may have put the
        // application in the background and made them refuse.
        processor_->renderPixelBuffer(in, out, blank(48, 32), i % 2 == 0);
        processor_->converRGB32PixelBuffer(in, yuv);
    }
    done = true;
    changer.join();
    // The changer's last step may have left the application in the background, so it is made
    // active before the final check.
    platform::Application::shared()->becomeActive();
    processor_->setBeautify(0);
    processor_->setWhiten(0);
    processor_->setLocalToneMappingType(0);
    processor_->setWatermarkImage(nullptr);
    const auto out = blank(48, 32);
    ASSERT_TRUE(processor_->renderPixelBuffer(in, out, nullptr, false));
    EXPECT_LE(maxDifference(in, out), 1);
}

// Runs every ProcessorTest case under ES 2 and under ES 3, named ES2 and ES3.
INSTANTIATE_TEST_SUITE_P(API, ProcessorTest, ::testing::Values(2u, 3u), processorApiName);

}  // namespace
