// Per-frame cost at 1280 x 720 of the GPU colour converters, the mirror and the quarter-turn
// rotate on Mesa's llvmpipe (upload, passes, read-back into a pooled output), each against
// libyuv doing the same conversion on the CPU in the same run:
//   BGRA -> NV12 (RVRGBtoNV12Processor)        vs libyuv::ARGBToNV12
//   BGRA -> 'f420' (RVRGBtoYUV420PProcessor)   vs libyuv::ARGBToI420
//   BGRA -> I420 record (RVRGBtoI420Processor) vs libyuv::ARGBToI420
//   I420 planes -> BGRA (RVI420toRGBProcessor) vs libyuv::I420ToARGB
//   BGRA mirror (RVMirrorWatermarkProcessor)   vs libyuv::ARGBMirror
//   BGRA turn 90 (RVRotateBGRA32Processor)     vs libyuv::ARGBRotate
//
//   build/rel/bench/gpu/bench_gpu_convert [--benchmark_min_time=2]
// Set LP_NUM_THREADS to bound llvmpipe's raster threads (default: one per online CPU).
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <functional>

#include "Common/RVI420toRGBProcessor.h"
#include "Common/RVMirrorWatermarkProcessor.h"
#include "Common/RVRGBtoI420Processor.h"
#include "Common/RVRGBtoNV12Processor.h"
#include "Common/RVRGBtoYUV420PProcessor.h"
#include "Common/RVRotateBGRA32Processor.h"

namespace {

// All GPU and libyuv cases work on the same 1280 × 720 size.
constexpr int kW = 1280;
constexpr int kH = 720;

// Fills a BGRA frame with blue = x, green = y and red = x ^ y, each truncated to 8 bits, so the
// pattern repeats every 256 pixels. Alpha is opaque. Rows are addressed through bytesPerRow,
// because the row stride may be wider than 4 × kW.
platform::PixelBufferPtr sourceFrame() {
    auto b = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, kW, kH);
    for (int y = 0; y < kH; ++y) {
        uint8_t* row = b->baseAddress() + static_cast<size_t>(y) * b->bytesPerRow();
        for (int x = 0; x < kW; ++x) {
            row[4 * x + 0] = static_cast<uint8_t>(x);
            row[4 * x + 1] = static_cast<uint8_t>(y);
            row[4 * x + 2] = static_cast<uint8_t>(x ^ y);
            row[4 * x + 3] = 255;
        }
    }
    return b;
}

// Runs `once` per iteration after one warm-up call that builds the GPU objects; a null
// result means there is no GPU context.
template <class Once>
void runGpu(benchmark::State& state, const Once& once) {
    // The warm-up call stays outside the timed loop, so building the GPU objects is not counted.
    // If it returns null, the benchmark is skipped and never times anything.
    if (!once()) {
        state.SkipWithError("no GPU context");
        return;
    }
    for (auto _ : state) {
        // DoNotOptimize keeps the result alive, so the call cannot be dropped even though its
        // output is never read.
        auto out = once();
        benchmark::DoNotOptimize(out);
    }
    // One item is one frame, so items per second is the frame rate.
    state.SetItemsProcessed(state.iterations());
}

void BM_Gpu_BGRAToNV12(benchmark::State& state) {
    auto src = sourceFrame();
    auto p = RVRGBtoNV12Processor::create();
    runGpu(state, [&] { return p->process(src); });
}

void BM_Gpu_BGRAToF420(benchmark::State& state) {
    auto src = sourceFrame();
    auto p = RVRGBtoYUV420PProcessor::create();
    runGpu(state, [&] { return p->process(src); });
}

void BM_Gpu_BGRAToI420Record(benchmark::State& state) {
    auto src = sourceFrame();
    auto p = RVRGBtoI420Processor::create();
    runGpu(state, [&] { return p->process(src); });
}

void BM_Gpu_I420ToBGRA(benchmark::State& state) {
    // An I420 picture takes w × h × 3/2 = 1382400 bytes. Y is filled with i × 7 truncated to 8
    // bits, and both chroma planes are left at 128.
    std::vector<uint8_t> planes(kW * kH * 3 / 2, 128);
    for (size_t i = 0; i < static_cast<size_t>(kW * kH); ++i) planes[i] = static_cast<uint8_t>(i * 7);
    auto p = RVI420toRGBProcessor::create();
    runGpu(state, [&] {
        // The U plane starts at w × h = 921600 and the V plane at w × h × 5/4 = 1152000; each
        // chroma plane is 640 × 360 = 230400 bytes.
        return p->processPlaneY(planes.data(), planes.data() + kW * kH, planes.data() + kW * kH * 5 / 4,
                                {double(kW), double(kH)});
    });
}

void BM_Gpu_Mirror(benchmark::State& state) {
    auto src = sourceFrame();
    auto p = RVMirrorWatermarkProcessor::create();
    runGpu(state, [&] { return p->process(src); });
}

void BM_Gpu_Rotate90(benchmark::State& state) {
    auto src = sourceFrame();
    auto p = RVRotateBGRA32Processor::create({0, 0, kW, kH}, {0, 0, kW, kH}, {kW, kH}, 0);
    p->setRotateMode(1);
    runGpu(state, [&] { return p->processPixelBuffer(src); });
}

// libyuv baselines on the same frame, writing into buffers made once.
void runCpu(benchmark::State& state, const std::function<void()>& once) {
    for (auto _ : state) once();
    state.SetItemsProcessed(state.iterations());
}

void BM_Libyuv_ARGBToNV12(benchmark::State& state) {
    auto src = sourceFrame();
    auto out = platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, kW, kH);
    runCpu(state, [&] {
        libyuv::ARGBToNV12(src->baseAddress(), int(src->bytesPerRow()), out->baseAddressOfPlane(0),
                           int(out->bytesPerRowOfPlane(0)), out->baseAddressOfPlane(1), int(out->bytesPerRowOfPlane(1)),
                           kW, kH);
        benchmark::DoNotOptimize(out->baseAddress()[0]);
    });
}

void BM_Libyuv_ARGBToI420(benchmark::State& state) {
    auto src = sourceFrame();
    // This single I420 baseline serves both the 'f420' and the I420-record GPU cases.
    auto out = platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8PlanarFullRange, kW, kH);
    runCpu(state, [&] {
        libyuv::ARGBToI420(src->baseAddress(), int(src->bytesPerRow()), out->baseAddressOfPlane(0),
                           int(out->bytesPerRowOfPlane(0)), out->baseAddressOfPlane(1), int(out->bytesPerRowOfPlane(1)),
                           out->baseAddressOfPlane(2), int(out->bytesPerRowOfPlane(2)), kW, kH);
        benchmark::DoNotOptimize(out->baseAddress()[0]);
    });
}

void BM_Libyuv_I420ToARGB(benchmark::State& state) {
    std::vector<uint8_t> planes(kW * kH * 3 / 2, 128);
    auto out = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, kW, kH);
    runCpu(state, [&] {
        // The planes are tightly packed, so the strides are kW for Y and kW / 2 = 640 for U and V.
        libyuv::I420ToARGB(planes.data(), kW, planes.data() + kW * kH, kW / 2, planes.data() + kW * kH * 5 / 4, kW / 2,
                           out->baseAddress(), int(out->bytesPerRow()), kW, kH);
        benchmark::DoNotOptimize(out->baseAddress()[0]);
    });
}

void BM_Libyuv_ARGBMirror(benchmark::State& state) {
    auto src = sourceFrame();
    auto out = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, kW, kH);
    runCpu(state, [&] {
        libyuv::ARGBMirror(src->baseAddress(), int(src->bytesPerRow()), out->baseAddress(), int(out->bytesPerRow()), kW, kH);
        benchmark::DoNotOptimize(out->baseAddress()[0]);
    });
}

void BM_Libyuv_ARGBRotate90(benchmark::State& state) {
    auto src = sourceFrame();
    // A quarter turn swaps the sides, so the output is 720 wide and 1280 tall.
    auto out = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, kH, kW);
    runCpu(state, [&] {
        // libyuv takes the source's width and height here and derives the output size from the
        // rotation.
        libyuv::ARGBRotate(src->baseAddress(), int(src->bytesPerRow()), out->baseAddress(), int(out->bytesPerRow()), kW,
                           kH, libyuv::kRotate90);
        benchmark::DoNotOptimize(out->baseAddress()[0]);
    });
}

// Each GPU case is listed next to its libyuv baseline. Real time is used throughout, because
// llvmpipe rasterizes on its own threads, and CPU time of the calling thread alone would leave
// that work out; the baselines use the same clock so the pairs compare.
BENCHMARK(BM_Gpu_BGRAToNV12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libyuv_ARGBToNV12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gpu_BGRAToF420)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gpu_BGRAToI420Record)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libyuv_ARGBToI420)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gpu_I420ToBGRA)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libyuv_I420ToARGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gpu_Mirror)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libyuv_ARGBMirror)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gpu_Rotate90)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libyuv_ARGBRotate90)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
