#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "Common/RVI420toRGBProcessor.h"
#include "Common/RVRGBtoI420Processor.h"
#include "Common/RVRGBtoNV12Processor.h"
#include "Common/RVRGBtoYUV420PProcessor.h"
#include "CompositorTestSupport.h"
#include <tidecast/platform/foundation/Application.h>

using namespace compositortest;
using platform::PixelBufferPtr;

namespace {

// BT.601 coefficients of the converters, on values 0..1, quantised as GL stores them.
uint8_t quantise(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }
double lumaOf(double r, double g, double b) { return 0.257 * r + 0.504 * g + 0.098 * b + 0.0625; }
double cbOf(double r, double g, double b) { return -0.148 * r - 0.291 * g + 0.439 * b + 0.5; }
double crOf(double r, double g, double b) { return 0.439 * r - 0.368 * g - 0.071 * b + 0.5; }

// A smooth picture with every colour channel moving (and some saturated corners), opaque.
PixelBufferPtr picture(int w, int h, int seed) {
    return makeBuffer(platform::kPixelFormat32BGRA, w, h, [&](int x, int y, int c) {
        if (c == 3) return uint8_t(255);
        const int v = (c == 0 ? x * 5 + y : c == 1 ? y * 4 + seed * 9 : (x + y) * 3 + seed) % 300;
        return static_cast<uint8_t>(std::min(v, 255));
    });
}

// Y, Cb and Cr as planes of bytes (Cb and Cr may be the two bytes of an interleaved plane).
struct YCbCr {
    Plane y, cb, cr;
};

Plane interleaved(const platform::PixelBuffer& b, int offset) {
    Plane p = planeOf(b, 1);
    p.data += offset;
    p.width = b.width() / 2;
    p.height = b.height() / 2;
    return p;
}

// Every luma sample, and every chroma sample from the mean of its 2 x 2 block, within 1 of
// the reference.
void expectBT601(const platform::PixelBuffer& in, const YCbCr& out, const std::string& what) {
    const Plane src = planeOf(in, 0);
    auto rgb = [&](int x, int y, int c) { return src.at(x, y)[2 - c] / 255.0; };
    int worst[3] = {0, 0, 0};
    for (int y = 0; y < in.height(); ++y) {
        for (int x = 0; x < in.width(); ++x) {
            const int want = quantise(lumaOf(rgb(x, y, 0), rgb(x, y, 1), rgb(x, y, 2)));
            worst[0] = std::max(worst[0], std::abs(out.y.at(x, y)[0] - want));
        }
    }
    for (int y = 0; y < in.height() / 2; ++y) {
        for (int x = 0; x < in.width() / 2; ++x) {
            double m[3] = {0, 0, 0};
            for (int c = 0; c < 3; ++c) {
                m[c] = (rgb(2 * x, 2 * y, c) + rgb(2 * x + 1, 2 * y, c) + rgb(2 * x, 2 * y + 1, c) +
                        rgb(2 * x + 1, 2 * y + 1, c)) / 4;
            }
            worst[1] = std::max(worst[1], std::abs(out.cb.at(x, y)[0] - quantise(cbOf(m[0], m[1], m[2]))));
            worst[2] = std::max(worst[2], std::abs(out.cr.at(x, y)[0] - quantise(crOf(m[0], m[1], m[2]))));
        }
    }
    EXPECT_LE(worst[0], 1) << what << " Y";
    EXPECT_LE(worst[1], 1) << what << " Cb";
    EXPECT_LE(worst[2], 1) << what << " Cr";
}

// The converters on the GPU with either context, and on the CPU as a software renderer has
// them work: the same values are asked of all three.
enum class Path { kES3, kES2, kCPU };

class ConverterTest : public ::testing::TestWithParam<Path> {
protected:
    bool es2() const { return GetParam() == Path::kES2; }
    bool cpu() const { return GetParam() == Path::kCPU; }
    ES3Switch switch_{GetParam() == Path::kES2};
    SoftwareRendererSwitch software_{GetParam() == Path::kCPU};
};

}  // namespace

// Each RGB converter against the CPU reference (ES 2 and ES 3 contexts).
TEST_P(ConverterTest, RGBToYCbCrMatchesTheReference) {
    auto in = picture(96, 64, 1);
    {
        auto p = RVRGBtoNV12Processor::create();
        auto out = p->process(in);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->pixelFormatType(), platform::kPixelFormat420YpCbCr8BiPlanarFullRange);
        expectBT601(*in, {planeOf(*out, 0), interleaved(*out, 0), interleaved(*out, 1)}, "NV12");
    }
    {
        auto p = RVRGBtoYUV420PProcessor::create();
        EXPECT_EQ(p->isES3(), !es2() && !cpu());
        auto out = p->process(in);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->pixelFormatType(), platform::kPixelFormat420YpCbCr8PlanarFullRange);
        expectBT601(*in, {planeOf(*out, 0), planeOf(*out, 1), planeOf(*out, 2)}, "f420");
    }
    {
        auto p = RVRGBtoI420Processor::create();
        EXPECT_EQ(p->isES3(), !es2());
        RVI420PixelBuffer* out = p->process(in);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->strides[0], 0);
        expectBT601(*in, {planeOf(*out, 0), planeOf(*out, 1), planeOf(*out, 2)}, "I420");
    }
}

// Sizes: the planar output is 16-aligned and stretched (a uniform picture stays uniform);
// odd sizes stay inside every plane and repeat the last drawn chroma sample where the
// platform plane is one larger.
TEST_P(ConverterTest, WidthsAndOddSizes) {
    auto grey = makeBuffer(platform::kPixelFormat32BGRA, 100, 50, [](int, int, int c) { return uint8_t(c == 3 ? 255 : 128); });
    auto planar = RVRGBtoYUV420PProcessor::create();
    auto out = planar->process(grey);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 112);
    EXPECT_EQ(out->widthOfPlane(1), 56);
    const uint8_t y = quantise(lumaOf(128 / 255.0, 128 / 255.0, 128 / 255.0));
    for (int row = 0; row < 50; ++row) {
        for (int x = 0; x < 112; ++x) ASSERT_NEAR(planeOf(*out, 0).at(x, row)[0], y, 1) << x << "," << row;
    }
    EXPECT_NEAR(planeOf(*out, 1).at(55, 24)[0], 128, 1);

    auto odd = picture(63, 47, 2);
    auto nv12 = RVRGBtoNV12Processor::create()->process(odd);
    ASSERT_TRUE(nv12);
    const Plane uv = planeOf(*nv12, 1);
    ASSERT_EQ(uv.width, 32);
    ASSERT_EQ(uv.height, 24);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(uv.at(31, 5)[c], uv.at(30, 5)[c]);
        EXPECT_EQ(uv.at(7, 23)[c], uv.at(7, 22)[c]);
    }
    auto f420 = RVRGBtoYUV420PProcessor::create()->process(odd);
    ASSERT_TRUE(f420);
    EXPECT_EQ(f420->width(), 64);
    EXPECT_EQ(planeOf(*f420, 2).at(9, 23)[0], planeOf(*f420, 2).at(9, 22)[0]);
    auto i420 = RVRGBtoI420Processor::create();
    RVI420PixelBuffer* record = i420->process(odd);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->dataSize, size_t(3 * 63 * 47 / 2));
    // Luma of odd pictures is exact everywhere, last column and row included.
    for (const auto& [name, plane] : {std::pair{"NV12", planeOf(*nv12, 0)}, std::pair{"I420", planeOf(*record, 0)}}) {
        const Plane src = planeOf(*odd, 0);
        for (const auto& [x, yy] : {std::pair{62, 0}, std::pair{0, 46}, std::pair{62, 46}}) {
            const auto* p = src.at(x, yy);
            EXPECT_NEAR(plane.at(x, yy)[0], quantise(lumaOf(p[2] / 255.0, p[1] / 255.0, p[0] / 255.0)), 1) << name;
        }
    }
}

// Pictures one pixel wide or tall still have a chroma sample per side (ceil(n / 2)): every
// sample of every plane is drawn from the picture, none left as the pool handed it out. The
// pool's buffer is soiled first and handed out again, so an undrawn sample shows.
TEST_P(ConverterTest, OnePixelWideOrTallPicturesHaveTheirChromaDrawn) {
    const uint8_t red[4] = {0, 0, 255, 255};
    const int want[3] = {quantise(lumaOf(1, 0, 0)), quantise(cbOf(1, 0, 0)), quantise(crOf(1, 0, 0))};
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{1, 1}, {1, 2}, {1, 7}, {2, 1}, {7, 1}, {1, 32}, {32, 1}};
    auto soil = [](const PixelBufferPtr& b) {
        platform::PixelBuffer::ScopedLock lock(*b, 0);
        for (size_t plane = 0; plane < b->planeCount(); ++plane) {
            const Plane p = planeOf(*b, plane);
            for (int y = 0; y < p.height; ++y) std::fill_n(p.at(0, y), static_cast<size_t>(p.width) * p.bpp, uint8_t(0x5a));
        }
    };
    for (const auto& size : sizes) {
        auto in = makeBuffer(platform::kPixelFormat32BGRA, size.w, size.h, [&](int, int, int c) { return red[c]; });
        const std::function<PixelBufferPtr()> converters[] = {
            [p = RVRGBtoNV12Processor::create(), in] { return p->process(in); },
            [p = RVRGBtoYUV420PProcessor::create(), in] { return p->process(in); },
        };
        for (const auto& convert : converters) {
            auto out = convert();
            ASSERT_TRUE(out);
            const platform::PixelBuffer* first = out.get();
            soil(out);
            out.reset();
            out = convert();
            ASSERT_EQ(out.get(), first) << "the pool hands the soiled buffer out again";
            SCOPED_TRACE(::testing::Message() << size.w << "x" << size.h << " " << platform::fourCharString(out->pixelFormatType()));
            const bool interleavedChroma = out->planeCount() == 2;
            for (size_t plane = 0; plane < out->planeCount(); ++plane) {
                const Plane p = planeOf(*out, plane);
                if (plane > 0) {
                    EXPECT_EQ(p.width, (out->width() + 1) / 2);
                    EXPECT_EQ(p.height, (size.h + 1) / 2);
                }
                for (int y = 0; y < p.height; ++y) {
                    for (int x = 0; x < p.width; ++x) {
                        for (int c = 0; c < p.bpp; ++c) {
                            const int component = plane == 0 ? 0 : interleavedChroma ? 1 + c : static_cast<int>(plane);
                            ASSERT_NEAR(p.at(x, y)[c], want[component], 1)
                                << "plane " << plane << " sample " << x << "," << y << " byte " << c;
                        }
                    }
                }
            }
        }
    }
}

// The inverse: three planes to BGRA against the CPU reference, chroma sampled bilinearly as
// the GPU does; mid-grey comes back as mid-grey; the first call's size stays and a smaller
// picture is stretched over it; odd widths upload inside their rows.
TEST(I420toRGBProcessorTest, MatchesTheReference) {
    auto p = RVI420toRGBProcessor::create();
    const int w = 64, h = 48;
    std::vector<uint8_t> Y(w * h), U(w * h / 4), V(w * h / 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) Y[y * w + x] = static_cast<uint8_t>(30 + x * 2 + y);
    }
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            // Linear in x and y with steps of 4: the GPU's 8-bit bilinear filter is exact on it.
            U[y * w / 2 + x] = static_cast<uint8_t>(20 + 4 * x + 4 * y);
            V[y * w / 2 + x] = static_cast<uint8_t>(150 - 4 * x + 4 * y);
        }
    }
    auto out = p->processPlaneY(Y.data(), U.data(), V.data(), {double(w), double(h)});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->pixelFormatType(), platform::kPixelFormat32BGRA);
    auto bilinear = [&](const std::vector<uint8_t>& plane, int pw, int ph, int x, int y) {
        const double u = std::clamp((x + 0.5) * pw / w - 0.5, 0.0, pw - 1.0);
        const double v = std::clamp((y + 0.5) * ph / h - 0.5, 0.0, ph - 1.0);
        const int x0 = static_cast<int>(u), y0 = static_cast<int>(v);
        const int x1 = std::min(x0 + 1, pw - 1), y1 = std::min(y0 + 1, ph - 1);
        const double fx = u - x0, fy = v - y0;
        auto at = [&](int xx, int yy) { return plane[static_cast<size_t>(yy * pw + xx)] / 255.0; };
        return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
    };
    int worst = 0;
    const Plane o = planeOf(*out, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double yy = Y[y * w + x] / 255.0;
            const double u = bilinear(U, w / 2, h / 2, x, y) - 0.5;
            const double v = bilinear(V, w / 2, h / 2, x, y) - 0.5;
            const uint8_t want[3] = {quantise(yy + 2.03211 * u), quantise(yy - 0.39465 * u - 0.58060 * v),
                                     quantise(yy + 1.13983 * v)};  // B, G, R
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(o.at(x, y)[c] - want[c]));
            ASSERT_EQ(o.at(x, y)[3], 255);
        }
    }
    EXPECT_LE(worst, 1);

    std::vector<uint8_t> grey(w * h, 128);
    auto g = p->processPlaneY(grey.data(), grey.data(), grey.data(), {32, 24});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width(), w);  // the first call's size
    EXPECT_EQ(g->height(), h);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(planeOf(*g, 0).at(w - 1, h - 1)[c], 128, 1);

    auto odd = RVI420toRGBProcessor::create();
    std::vector<uint8_t> oy(33 * 17, 200), ou(16 * 8, 128), ov(16 * 8, 128);
    auto oddOut = odd->processPlaneY(oy.data(), ou.data(), ov.data(), {33, 17});
    ASSERT_TRUE(oddOut);
    EXPECT_NEAR(planeOf(*oddOut, 0).at(32, 16)[1], 200, 1);
    EXPECT_FALSE(odd->processPlaneY(nullptr, ou.data(), ov.data(), {33, 17}));
    EXPECT_FALSE(odd->processPlaneY(oy.data(), ou.data(), ov.data(), {0, 17}));
}

// Results from a pool: a dropped result comes back as the same buffer; a new size makes new
// ones; an input that is not BGRA gives the previous result back untouched. In the background
// nothing is drawn; after becoming active the next call makes a new buffer.
TEST(RGBConverterLifecycleTest, OutputsAndBackground) {
    SoftwareRendererSwitch gpu(false);
    auto p = RVRGBtoNV12Processor::create();
    auto first = picture(32, 16, 1);
    auto out = p->process(first);
    ASSERT_TRUE(out);
    const platform::PixelBuffer* raw = out.get();
    const auto before = snapshot(planeOf(*out, 0));
    out.reset();
    out = p->process(first);
    EXPECT_EQ(out.get(), raw);

    auto nv12Input = platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 32, 16);
    EXPECT_EQ(p->process(nv12Input), out);
    EXPECT_EQ(snapshot(planeOf(*out, 0)), before);

    platform::Application::shared()->enterBackground();
    EXPECT_EQ(p->process(picture(32, 16, 2)), out);
    EXPECT_EQ(snapshot(planeOf(*out, 0)), before);
    auto resized = p->process(picture(48, 16, 2));  // size followed even while stopped
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->width(), 48);
    platform::Application::shared()->becomeActive();
    auto again = p->process(picture(48, 16, 3));
    ASSERT_TRUE(again);
    EXPECT_NE(again.get(), resized.get());
    expectBT601(*picture(48, 16, 3), {planeOf(*again, 0), interleaved(*again, 0), interleaved(*again, 1)}, "after");
}

// On the CPU the outputs come from the same pool and a non-BGRA input gives the previous
// result back untouched; there are no GPU objects, so the background changes nothing.
TEST(RGBConverterLifecycleTest, OnTheCPUOutputsArePooledAndTheBackgroundChangesNothing) {
    SoftwareRendererSwitch software(true);
    auto p = RVRGBtoNV12Processor::create();
    auto out = p->process(picture(32, 16, 1));
    ASSERT_TRUE(out);
    const platform::PixelBuffer* raw = out.get();
    const auto before = snapshot(planeOf(*out, 0));
    out.reset();
    out = p->process(picture(32, 16, 1));
    EXPECT_EQ(out.get(), raw);
    EXPECT_EQ(p->process(platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 32, 16)), out);
    EXPECT_EQ(snapshot(planeOf(*out, 0)), before);
    platform::Application::shared()->enterBackground();
    auto drawn = p->process(picture(32, 16, 2));
    platform::Application::shared()->becomeActive();
    ASSERT_TRUE(drawn);
    expectBT601(*picture(32, 16, 2), {planeOf(*drawn, 0), interleaved(*drawn, 0), interleaved(*drawn, 1)}, "background");
}

// The CPU and the GPU converters on detailed (noise) pictures, stretched or not: every sample
// within 2.
TEST(RGBConverterLifecycleTest, TheCPUGivesTheGPUsValuesOnADetailedPicture) {
    auto noise = [](int w, int h) {
        return makeBuffer(platform::kPixelFormat32BGRA, w, h,
                          [](int x, int y, int c) { return c == 3 ? uint8_t(255) : noiseValue(x, y, c, 5); });
    };
    struct Case {
        const char* name;
        int w, h;
        bool planar;
    };
    const Case cases[] = {{"NV12 96x64", 96, 64, false},
                          {"f420 96x64", 96, 64, true},
                          {"f420 100x50, stretched", 100, 50, true},
                          {"NV12 63x47, odd", 63, 47, false},
                          {"f420 63x47, odd and stretched", 63, 47, true},
                          {"NV12 1x33, one pixel wide", 1, 33, false},
                          {"NV12 33x1, one pixel tall", 33, 1, false},
                          {"f420 1x33, one pixel wide and stretched", 1, 33, true},
                          {"f420 33x1, one pixel tall", 33, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = noise(c.w, c.h);
        auto convert = [&](bool software) {
            SoftwareRendererSwitch path(software);
            if (c.planar) return RVRGBtoYUV420PProcessor::create()->process(in);
            return RVRGBtoNV12Processor::create()->process(in);
        };
        auto gpu = convert(false);
        auto cpu = convert(true);
        ASSERT_TRUE(gpu && cpu);
        ASSERT_EQ(gpu->planeCount(), cpu->planeCount());
        for (size_t plane = 0; plane < gpu->planeCount(); ++plane) {
            const auto d = compare(planeOf(*gpu, plane), planeOf(*cpu, plane));
            EXPECT_LE(d.max, 2) << "plane " << plane << ": " << d.describe();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ConverterTest, ::testing::Values(Path::kES3, Path::kES2, Path::kCPU),
                         [](const auto& info) {
                             return info.param == Path::kES3 ? "ES3" : info.param == Path::kES2 ? "ES2" : "CPU";
                         });
