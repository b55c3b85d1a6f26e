// Per-frame cost of WispBaseProcessor (upload, pyramid, effect pass, read-back on Mesa's
// llvmpipe) at 1280 x 720 and 640 x 360:
//  - BM_Beauty/api/width/height/strength%: one renderPixelBuffer of a camera-like frame into
//    an output of the same size; strength 0 is the program's tail alone (no pyramid), the
//    baseline of the processor's own fixed costs;
//  - BM_BeautyNV12/width/height: converRGB32PixelBuffer into a '420f' buffer;
//  - CPU references in the same run: libyuv's ARGBBlur (a box blur of radius 5, one pass of
//    what the pyramid does) and ARGBToNV12.
//
//   build/release/bench/beauty/bench_beauty [--benchmark_min_time=2]
// Set LP_NUM_THREADS to bound llvmpipe's raster threads (default: one per online CPU).
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <vector>

#include <tidecast/filters/WispBaseProcessor.h>

namespace {

platform::PixelBufferPtr frame(int w, int h) {
    auto b = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, w, h);
    uint32_t seed = 1;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = b->baseAddress() + static_cast<size_t>(y) * b->bytesPerRow();
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = static_cast<int>(seed >> 28) - 8;
            row[4 * x + 0] = static_cast<uint8_t>(90 + (x * 60 / w) + grain);
            row[4 * x + 1] = static_cast<uint8_t>(120 + (y * 60 / h) + grain);
            row[4 * x + 2] = static_cast<uint8_t>(170 + grain);
            row[4 * x + 3] = 255;
        }
    }
    return b;
}

std::shared_ptr<WispBaseProcessor> processor(unsigned api, float strength) {
    auto p = WispBaseProcessor::create();
    if (!p->setupWithAPI(api)) return nullptr;
    p->setBeautify(strength);
    p->setWhiten(strength);
    p->setRedden(strength);
    return p;
}

void BM_Beauty(benchmark::State& state) {
    const auto api = static_cast<unsigned>(state.range(0));
    const int w = static_cast<int>(state.range(1));
    const int h = static_cast<int>(state.range(2));
    auto p = processor(api, static_cast<float>(state.range(3)) / 100.0f);
    auto in = frame(w, h);
    auto out = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, w, h);
    if (!p || !p->renderPixelBuffer(in, out, nullptr, false)) {  // the first frame builds the program
        state.SkipWithError("no GPU context");
        return;
    }
    for (auto _ : state) {
        p->renderPixelBuffer(in, out, nullptr, false);
        benchmark::DoNotOptimize(out->baseAddress()[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BeautyNV12(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    auto p = processor(2, 0);
    auto in = frame(w, h);
    auto out = platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, w, h);
    if (!p || !p->converRGB32PixelBuffer(in, out)) {
        state.SkipWithError("no GPU context");
        return;
    }
    for (auto _ : state) {
        p->converRGB32PixelBuffer(in, out);
        benchmark::DoNotOptimize(out->baseAddress()[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LibyuvBoxBlur(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    auto in = frame(w, h);
    auto out = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, w, h);
    std::vector<int32_t> sums(static_cast<size_t>(w) * 4 * (2 * 5 + 2));
    for (auto _ : state) {
        libyuv::ARGBBlur(in->baseAddress(), static_cast<int>(in->bytesPerRow()), out->baseAddress(),
                         static_cast<int>(out->bytesPerRow()), sums.data(), w * 4, w, h, 5);
        benchmark::DoNotOptimize(out->baseAddress()[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LibyuvNV12(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    auto in = frame(w, h);
    auto out = platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, w, h);
    for (auto _ : state) {
        libyuv::ARGBToNV12(in->baseAddress(), static_cast<int>(in->bytesPerRow()), out->baseAddressOfPlane(0),
                           static_cast<int>(out->bytesPerRowOfPlane(0)), out->baseAddressOfPlane(1),
                           static_cast<int>(out->bytesPerRowOfPlane(1)), w, h);
        benchmark::DoNotOptimize(out->baseAddress()[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Beauty)
    ->ArgNames({"api", "w", "h", "strength"})
    ->Args({2, 1280, 720, 50})
    ->Args({2, 1280, 720, 0})
    ->Args({3, 1280, 720, 50})
    ->Args({2, 640, 360, 50})
    ->Args({2, 640, 360, 0})
    ->Args({3, 640, 360, 50})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BeautyNV12)->ArgNames({"w", "h"})->Args({1280, 720})->Args({640, 360})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibyuvBoxBlur)->ArgNames({"w", "h"})->Args({1280, 720})->Args({640, 360})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyuvNV12)->ArgNames({"w", "h"})->Args({1280, 720})->Args({640, 360})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
