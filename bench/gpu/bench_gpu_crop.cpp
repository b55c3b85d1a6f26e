// Centre crop of a 1280 x 720 BGRA frame through RVPixelBufferProcessor (upload, draw,
// read-back on Mesa's llvmpipe), as the H.264 encoder does it for a configured size of
// another aspect ratio. Baseline in the same run: libyuv's bilinear ARGBScale of the same
// crop rectangle into the same output size, on the CPU.
//
//   build/rel/bench/gpu/bench_gpu_crop [--benchmark_min_time=2]
// Set LP_NUM_THREADS to bound llvmpipe's raster threads (default: one per online CPU).
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cmath>

#include <tidecast/Common/RVPixelBufferProcessor.h>

namespace {

struct Crop {
    int outW;
    int outH;
    platform::Rect rect;  // in the 1280 x 720 source
};

// The encoder's centre-crop rule for a source of 1280 x 720 and an output of W x H.
Crop cropFor(int W, int H) {
    const double w = 1280, h = 720;
    const double target = static_cast<double>(W) / H;
    if (w / h <= target) {
        const double height = w / target;
        return {W, H, {0, (h - height) * 0.5, w, height}};
    }
    const double width = h * target;
    return {W, H, {(w - width) * 0.5, 0, width, h}};
}

platform::PixelBufferPtr sourceFrame() {
    auto b = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 1280, 720);
    for (int y = 0; y < 720; ++y) {
        uint8_t* row = b->baseAddress() + static_cast<size_t>(y) * b->bytesPerRow();
        for (int x = 0; x < 1280; ++x) {
            row[4 * x + 0] = static_cast<uint8_t>(x);
            row[4 * x + 1] = static_cast<uint8_t>(y);
            row[4 * x + 2] = static_cast<uint8_t>(x ^ y);
            row[4 * x + 3] = 255;
        }
    }
    return b;
}

void BM_GpuCentreCrop(benchmark::State& state) {
    const auto crop = cropFor(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto source = sourceFrame();
    auto d = RVVideoCompositionDescription::create(crop.rect, {0, 0, double(crop.outW), double(crop.outH)}, 0, 1);
    auto processor = RVPixelBufferProcessor::create({double(crop.outW), double(crop.outH)}, {d});
    const RVPixelBufferList sources = {RVPixelBuffer::create(source)};
    if (!processor->processSourceBuffers(sources)) {  // first call builds the GPU objects
        state.SkipWithError("no GPU context");
        return;
    }
    for (auto _ : state) {
        auto out = processor->processSourceBuffers(sources);
        benchmark::DoNotOptimize(out->baseAddress()[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LibyuvCentreCrop(benchmark::State& state) {
    const auto crop = cropFor(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto source = sourceFrame();
    auto out = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, crop.outW, crop.outH);
    const int x = static_cast<int>(crop.rect.x), y = static_cast<int>(crop.rect.y);
    const int w = static_cast<int>(std::lround(crop.rect.width)), h = static_cast<int>(std::lround(crop.rect.height));
    for (auto _ : state) {
        libyuv::ARGBScale(source->baseAddress() + static_cast<size_t>(y) * source->bytesPerRow() + 4 * static_cast<size_t>(x),
                          static_cast<int>(source->bytesPerRow()), w, h, out->baseAddress(),
                          static_cast<int>(out->bytesPerRow()), crop.outW, crop.outH, libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(out->baseAddress()[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

// 368 x 640 (portrait, the encoder's example) and 960 x 720 (4:3).
BENCHMARK(BM_GpuCentreCrop)->Args({368, 640})->Args({960, 720})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibyuvCentreCrop)->Args({368, 640})->Args({960, 720})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
