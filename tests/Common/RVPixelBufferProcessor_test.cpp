/*
 * Checks RVPixelBufferProcessor, the front that picks a concrete compositor at its first usable
 * frame and then forwards every call to it. The tests cover which class each source format gets,
 * and the CPU compositor taken on a software renderer for one BGRA source. They also cover what an
 * empty call or an unknown format leaves behind, and setters made before and after the choice. The
 * last tests exercise the separate I420 entry point, an encoder-style centre crop against
 * referencePass, and four facades used at once on their own threads.
 */
#include <tidecast/Common/RVPixelBufferProcessor.h>

#include <gtest/gtest.h>

#include <thread>

#include "Common/RVBGRA32Processor.h"
#include "Common/RVI420Processor.h"
#include "Common/RVNV12Processor.h"
#include "Common/RVSoftwareCompositor.h"
#include "Common/RVYUV420PProcessor.h"
#include "CompositorTestSupport.h"
#include <tidecast/platform/runtime/Error.h>

using namespace compositortest;
using platform::PixelBufferPtr;
using platform::Rect;
using platform::Size;

namespace {

PixelBufferPtr buffer(platform::OSType format, int w, int h, int seed) {
    return makeBuffer(format, w, h, [&](int x, int y, int c) {
        // BGRA alpha is forced to 255 so the sources are opaque; every other channel comes from
        // 4-pixel blocks that depend on the seed.
        return format == platform::kPixelFormat32BGRA && c == 3 ? uint8_t(255) : blockValue(x, y, c, 4, seed);
    });
}

// The centre crop of the H.264 encoder: the source rectangle of the output's aspect ratio,
// centred in the frame, filled into the whole output.
Rect centreCrop(double w, double h, double W, double H) {
    // For 160 x 90 into 46 x 80 the target is 0.575 and 160/90 is wider, so width = 90 * 0.575 =
    // 51.75 at x = (160 - 51.75) / 2 = 54.125; for 90 x 160 the crop is 156.52 high at y = 1.74.
    const double target = W / H;
    if (w / h <= target) {
        const double height = w / target;
        return {0, (h - height) * 0.5, w, height};
    }
    const double width = h * target;
    return {(w - width) * 0.5, 0, width, h};
}

}  // namespace

// The compositor is chosen by the first source's format and never revisited; a format it
// does not know leaves it without one for good.
TEST(RVPixelBufferProcessor, ChoosesByTheFirstSourceFormat) {
    // With the software-renderer switch off for this scope, BGRA goes to the GPU compositor, not
    // the CPU one the next test expects.
    SoftwareRendererSwitch gpu(false);
    struct Case {
        platform::OSType format;
        std::function<bool(RVPixelBufferProcessProtocol*)> is;
    };
    const Case cases[] = {
        {platform::kPixelFormat32BGRA, [](auto* p) { return dynamic_cast<RVBGRA32Processor*>(p) != nullptr; }},
        {platform::kPixelFormat420YpCbCr8BiPlanarVideoRange, [](auto* p) { return dynamic_cast<RVNV12Processor*>(p) != nullptr; }},
        {platform::kPixelFormat420YpCbCr8BiPlanarFullRange, [](auto* p) { return dynamic_cast<RVNV12Processor*>(p) != nullptr; }},
        {platform::kPixelFormat420YpCbCr8PlanarFullRange, [](auto* p) { return dynamic_cast<RVYUV420PProcessor*>(p) != nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::fourCharString(c.format));
        auto facade = RVPixelBufferProcessor::create({16, 16}, {whole(16, 16)});
        // Before any frame the facade is dirty and holds no processor.
        EXPECT_TRUE(facade->isDirty());
        EXPECT_FALSE(facade->processor());
        auto out = facade->processSourceBuffers({RVPixelBuffer::create(buffer(c.format, 16, 16, 1))});
        ASSERT_TRUE(out);
        EXPECT_FALSE(facade->isDirty());
        EXPECT_TRUE(c.is(facade->processor().get()));
        // Once a non-I420 compositor is chosen, the I420 entry point gives null.
        EXPECT_EQ(facade->processI420SourceBuffers({}), nullptr);
    }

    auto unknown = RVPixelBufferProcessor::create({16, 16}, {whole(16, 16)});
    // An unknown format clears the dirty flag with no processor, so a later BGRA frame still gets
    // null.
    EXPECT_FALSE(unknown->processSourceBuffers({RVPixelBuffer::create(buffer(platform::fourCharCode("y416"), 16, 16, 1))}));
    EXPECT_FALSE(unknown->isDirty());
    EXPECT_FALSE(unknown->processSourceBuffers({RVPixelBuffer::create(buffer(platform::kPixelFormat32BGRA, 16, 16, 1))}));
    EXPECT_FALSE(unknown->processor());
}

// On a software renderer one BGRA source through one description goes to the CPU; the GPU
// keeps several sources and the other formats.
TEST(RVPixelBufferProcessor, ASoftwareRendererComposesOneBGRASourceOnTheCPU) {
    SoftwareRendererSwitch software(true);
    auto isCPU = [](const auto& facade) { return dynamic_cast<RVSoftwareCompositor*>(facade->processor().get()) != nullptr; };
    auto one = RVPixelBufferProcessor::create({16, 16}, {whole(16, 16)});
    ASSERT_TRUE(one->processSourceBuffers({RVPixelBuffer::create(buffer(platform::kPixelFormat32BGRA, 16, 16, 1))}));
    EXPECT_TRUE(isCPU(one));
    // Two descriptions keep BGRA on the GPU even with the software renderer on.
    auto two = RVPixelBufferProcessor::create({16, 16}, {whole(16, 16), whole(16, 16)});
    ASSERT_TRUE(two->processSourceBuffers(sources({buffer(platform::kPixelFormat32BGRA, 16, 16, 1),
                                                   buffer(platform::kPixelFormat32BGRA, 16, 16, 2)})));
    EXPECT_TRUE(dynamic_cast<RVBGRA32Processor*>(two->processor().get()));
    auto nv12 = RVPixelBufferProcessor::create({16, 16}, {whole(16, 16)});
    ASSERT_TRUE(nv12->processSourceBuffers(
        {RVPixelBuffer::create(buffer(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 16, 16, 1))}));
    EXPECT_TRUE(dynamic_cast<RVNV12Processor*>(nv12->processor().get()));
}

// No source at the first call is an error, not a crash, and chooses nothing.
TEST(RVPixelBufferProcessor, FirstCallWithoutASource) {
    auto facade = RVPixelBufferProcessor::create({16, 16}, {whole(16, 16)});
    // An empty list, a null entry and a wrapper around a null buffer all give null and leave the
    // facade dirty, so the next real frame still chooses.
    EXPECT_EQ(facade->processSourceBuffers({}), nullptr);
    EXPECT_EQ(facade->processSourceBuffers({nullptr}), nullptr);
    EXPECT_EQ(facade->processSourceBuffers({RVPixelBuffer::create(platform::PixelBufferPtr())}), nullptr);
    EXPECT_TRUE(facade->isDirty());
    EXPECT_TRUE(facade->processSourceBuffers({RVPixelBuffer::create(buffer(platform::kPixelFormat32BGRA, 16, 16, 1))}));
}

TEST(RVPixelBufferProcessor, SettersBeforeAndAfterTheChoice) {
    auto d = whole(16, 16);
    auto facade = RVPixelBufferProcessor::create({16, 16}, {d});
    // The size set before the choice is kept and applied when the compositor is made, so the
    // output is 24 x 20.
    facade->setDestFrameSize({24, 20});
    EXPECT_EQ(facade->destFrameSize(), (Size{24, 20}));
    d->setDestRect({0, 0, 24, 20});
    auto out = facade->processSourceBuffers({RVPixelBuffer::create(buffer(platform::kPixelFormat32BGRA, 16, 16, 1))});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 24);
    EXPECT_EQ(out->height(), 20);

    auto other = whole(8, 8);
    // After the choice the facade forwards descriptions and the frame size to the compositor.
    facade->setVideoCompositionDescriptions({other, d});
    EXPECT_EQ(facade->processor()->videoCompositionDescriptions().size(), 2u);
    EXPECT_EQ(facade->videoCompositionDescriptions().size(), 2u);
    facade->setDestFrameSize({8, 8});
    EXPECT_EQ(facade->processor()->destFrameSize(), (Size{8, 8}));
    // The compositor's count check passes through.
    EXPECT_THROW(facade->processSourceBuffers({RVPixelBuffer::create(buffer(platform::kPixelFormat32BGRA, 8, 8, 1))}),
                 platform::Exception);
}

TEST(RVPixelBufferProcessor, I420Path) {
    auto facade = RVPixelBufferProcessor::create({16, 8}, {whole(16, 8)});
    RVI420PixelBuffer* raw = nullptr;
    // Zero is the success code here.
    ASSERT_EQ(RVI420PixelBufferCreateWithStride(16, 8, &raw), 0);
    fill(planeOf(*raw, 0), [](int x, int y, int) { return uint8_t(x * 9 + y); });
    auto src = RVPixelBuffer::create(raw, true);
    RVI420PixelBuffer* out = facade->processI420SourceBuffers({src});
    ASSERT_TRUE(out);
    EXPECT_TRUE(dynamic_cast<RVI420Processor*>(facade->processor().get()));
    EXPECT_EQ(compare(planeOf(*out, 0), planeOf(*raw, 0)).max, 0);
    // After the I420 path has chosen, the same source through processSourceBuffers gives null.
    EXPECT_EQ(facade->processSourceBuffers({src}), nullptr);
}

// The encoder's centre crop: wider and narrower sources into a portrait output, against the
// CPU reference.
TEST(RVPixelBufferProcessor, CentreCropLikeTheEncoder) {
    // 46 / 80 = 0.575, the same ratio as 368 / 640.
    const Size out{46, 80};  // the 368 x 640 aspect at a test size
    // Here 160 x 90 and 60 x 80 are wider than the target and are cut at the sides; 90 x 160 is
    // narrower and is cut top and bottom.
    for (const auto& [w, h] : {std::pair{160, 90}, std::pair{90, 160}, std::pair{60, 80}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        auto src = buffer(platform::kPixelFormat32BGRA, w, h, 2);
        auto d = RVVideoCompositionDescription::create(centreCrop(w, h, out.width, out.height), {0, 0, out.width, out.height}, 0, 1);
        auto facade = RVPixelBufferProcessor::create(out, {d});
        auto result = facade->processSourceBuffers({RVPixelBuffer::create(src)});
        ASSERT_TRUE(result);
        auto expected = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 46, 80);
        // The reference draws onto opaque black, the colour left where no source lands.
        referencePass(planeOf(*src, 0), planeOf(*expected, 0), *d, {double(w), double(h)}, out, 1.0, {0, 0, 0, 255});
        const auto diff = compare(planeOf(*result, 0), planeOf(*expected, 0));
        EXPECT_LE(diff.max, 1) << diff.describe();
    }
}

// Processors of every kind on their own threads at once, each with its own context.
TEST(RVPixelBufferProcessor, ThreadsEachWithTheirOwnProcessor) {
    // BGRA appears twice, so two threads run the same compositor kind at once.
    const platform::OSType formats[] = {platform::kPixelFormat32BGRA, platform::kPixelFormat420YpCbCr8BiPlanarFullRange,
                                        platform::kPixelFormat420YpCbCr8PlanarFullRange, platform::kPixelFormat32BGRA};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            auto facade = RVPixelBufferProcessor::create({32, 24}, {whole(32, 24)});
            for (int frame = 0; frame < 10; ++frame) {
                auto src = buffer(formats[t], 32, 24, t * 50 + frame);
                auto out = facade->processSourceBuffers({RVPixelBuffer::create(src)});
                // Each description covers the whole frame, so plane 0 must equal the source
                // exactly; a count of failures replaces EXPECT, which the test body checks once
                // all threads have joined.
                if (!out || compare(planeOf(*out, 0), planeOf(*src, 0)).max != 0) failures++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}
