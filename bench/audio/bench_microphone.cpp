// Render-thread cost of the microphone path: each iteration renders one second of capture
// (a 1 kHz tone at 16 kHz mono, 20 ms cycles) by hand on the calling thread, which then does
// all that the engine's render thread does: the cycle, the microphone source's receiver for
// the input and the output mix, the mixer buffer and the 16 kHz to 48 kHz conversion, and a
// delegate that takes the buffers. The CPU time per iteration is the CPU time per second of
// audio. The baseline converts the same tone with the audio converter alone, in the same
// blocks, so the ratio is what the engine and the mixer add. Run a release build:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDECAST_BUILD_TESTS=OFF
//   cmake --build build/bench --target bench_microphone && build/bench/bench/audio/bench_microphone
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Common/audio/RVMicrophoneSource.h"
#include <tidecast/platform/audio/AudioHardware.h>
#include <tidecast/platform/audio/AudioSession.h>
#include <tidecast/platform/media/AudioFormat.h>

namespace {

constexpr int kRate = 16000;
constexpr double kCycleSeconds = 0.02;
constexpr int kCycleFrames = 320;

struct CountingDelegate : RVMicrophoneSourceDelegate, RVAudioConverterDelegate {
    size_t bytes = 0;
    void microphoneSourceDidGetAudioBuffer(RVMicrophoneSource&, const platform::AudioBuffer& b) override {
        bytes += b.mDataByteSize;
    }
    void audioConverterDidGetAudioBuffer(RVAudioConverter&, const platform::AudioBuffer& b) override {
        bytes += b.mDataByteSize;
    }
};

void BM_MicrophonePath(benchmark::State& state) {
    platform::AudioHardware::setInputDevice(std::make_shared<platform::ToneInput>(1000.0, 0.5, 1));
    platform::AudioHardware::setOutputDevice(std::make_shared<platform::NullSink>());
    platform::AudioHardware::setRenderMode(platform::AudioRenderMode::Manual);
    platform::AudioSession::sharedInstance()->setPreferredIOBufferDuration(kCycleSeconds, nullptr);
    RVAudioCaptureConfiguration configuration = RVAudioCaptureConfiguration::defaultConfiguration();
    auto source = RVMicrophoneSource::create(configuration);
    auto delegate = std::make_shared<CountingDelegate>();
    source->setDelegate(delegate);
    source->startRunning();
    auto controller = source->audioController();
    const size_t cyclesPerSecond = size_t(kRate / controller->framesPerCycle());
    for (auto _ : state) controller->renderCycles(cyclesPerSecond);
    source->stopRunning();
    state.counters["bytes_out_per_s"] = benchmark::Counter(double(delegate->bytes) / double(state.iterations()));
    platform::AudioHardware::resetToDefaults();
}

void BM_ConverterOnly(benchmark::State& state) {
    const auto capture = platform::linearPCMDescription(kRate, 1, 16);
    const auto destination = platform::linearPCMDescription(48000, 1, 16);
    auto converter = RVAudioConverter::create();
    auto delegate = std::make_shared<CountingDelegate>();
    converter->setDelegate(std::weak_ptr<RVAudioConverterDelegate>(delegate));
    converter->createAudioConverter(capture, destination);
    std::vector<int16_t> second(kRate);
    for (int i = 0; i < kRate; ++i)
        second[size_t(i)] = int16_t(16383 * std::sin(2 * std::numbers::pi * 1000.0 * i / kRate));
    for (auto _ : state) {
        for (int at = 0; at < kRate; at += kCycleFrames) {
            platform::AudioBufferList list(1, kCycleFrames * 2, second.data() + at);
            converter->startConvert(list, kCycleFrames);
        }
    }
    state.counters["bytes_out_per_s"] = benchmark::Counter(double(delegate->bytes) / double(state.iterations()));
}

BENCHMARK(BM_MicrophonePath)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ConverterOnly)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
