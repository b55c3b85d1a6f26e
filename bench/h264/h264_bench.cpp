// H.264 encoders against plain libx264, in one run.
//
// For each size, the same frames (a moving pattern with noise, 24 distinct frames cycled) go
// through:
//   x264        libx264 called directly with I420 input (converted beforehand): the baseline
//   session     RVNewH264Encoder: BGRA in, libyuv conversion, x264 on the session thread,
//               packetizer into FLV tags
//   session+crop  the same with 640x360 frames cropped to the configured 640x368 on the GPU
//   asset-writer  RVOldH264Encoder: BGRA in, conversion, x264, mov muxer into the file, read
//               back and grouped into access units, packetizer
// All at the library's default x264 tuning (veryfast, zero latency, one slice thread per core
// up to 4), Main 3.1 with CABAC, 24 fps, key frame every 72, average bitrate by size.
// Reported: frames per second (wall clock), process CPU time per frame, and both as ratios
// to x264.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <stdint.h>
#include <time.h>
#include <x264.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "encode/RVNewH264Encoder.h"
#include "encode/RVOldH264Encoder.h"
#include <tidecast/encode/RVVideoProfileLevels.h>
#include "platform/media/X264Encoder.h"

namespace {

// Timestamps are whole milliseconds from i * 1000 / kFps, so at 24 fps frame 1 gets 41 ms and
// frame 3 gets 125 ms.
constexpr int kFps = 24;
// A key frame every 72 frames is one every 3 s at 24 fps.
constexpr int kInterval = 72;
// Input frames are cycled as i % 24, so the encoders see a loop of 24 different pictures.
constexpr int kDistinctFrames = 24;

// sourceW and sourceH matter only for the Session crop case; the other cases use frames of width x
// height.
struct Size {
    int width, height;       // encoded (configured) size
    int sourceW, sourceH;    // frames for the crop case
    int64_t bitrate;
    int frames;              // frames measured per case
};

// The 640 x 368 entry gets 640 x 360 source frames, 8 rows short, which the session crops on the
// GPU; 240 and 480 frames are 10 s and 20 s at 24 fps.
const Size kSizes[] = {{1280, 720, 1280, 720, 1500000, 240}, {640, 368, 640, 360, 800000, 480}};

// CLOCK_PROCESS_CPUTIME_ID sums every thread of the process, so x264's slice threads and the
// session thread are counted too.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Builds a 64-pixel checkerboard over gradients that moves 8 px right and 2 px down per index,
// plus per-pixel noise, so consecutive frames differ and do not compress to nothing.
platform::PixelBufferPtr pattern(int w, int h, int index) {
    auto b = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, w, h);
    platform::PixelBuffer::ScopedLock lock(*b, 0);
    // Each index seeds its own generator, so frame i gets the same noise on every call.
    uint32_t noise = 2654435761u * uint32_t(index + 1);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = b->baseAddress() + size_t(y) * b->bytesPerRow();
        for (int x = 0; x < w; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const bool box = ((x + index * 8) / 64 + (y + index * 2) / 64) % 2 == 0;
            // Takes the top 3 bits of the generator, so n is 0 to 7.
            const uint8_t n = uint8_t(noise >> 29);
            row[4 * x + 0] = uint8_t((box ? 200 : x * 255 / w) + n);
            row[4 * x + 1] = uint8_t((box ? 60 : y * 255 / h) + n);
            row[4 * x + 2] = uint8_t(index * 9 + n);
            row[4 * x + 3] = 255;
        }
    }
    return b;
}

struct Frames {
    std::vector<platform::PixelBufferPtr> bgra;
    std::vector<std::vector<uint8_t>> i420;
};

// Builds each size once into a static map and returns a reference into it; std::map nodes do not
// move, so later calls for other sizes leave earlier references valid.
const Frames& frames(int w, int h) {
    static std::map<std::pair<int, int>, Frames> cache;
    Frames& f = cache[{w, h}];
    if (f.bgra.empty()) {
        for (int i = 0; i < kDistinctFrames; ++i) {
            f.bgra.push_back(pattern(w, h, i));
            // I420 needs w*h luma bytes plus two w*h/4 chroma planes; for 640 x 360 that is 230400
            // + 57600 + 57600 = 345600 bytes.
            std::vector<uint8_t> yuv(size_t(w) * h * 3 / 2);
            uint8_t* y = yuv.data();
            uint8_t* u = y + size_t(w) * h;
            uint8_t* v = u + size_t(w) * h / 4;
            // libyuv's ARGB is B, G, R, A in memory, which matches the 32BGRA buffers.
            libyuv::ARGBToI420(f.bgra.back()->baseAddress(), static_cast<int>(f.bgra.back()->bytesPerRow()), y, w, u,
                               w / 2, v, w / 2, w, h);
            f.i420.push_back(std::move(yuv));
        }
    }
    return f;
}

struct Result {
    double fps = 0;
    double cpuMsPerFrame = 0;
};
// The results are kept past each benchmark so main can print every case as a ratio to x264 of the
// same size after all of them have run.
std::map<std::string, Result>& results() {
    static std::map<std::string, Result> r;
    return r;
}

// For example, 240 frames in 2 s of wall time and 4 s of CPU gives 120 fps and 16.67 ms per frame;
// SetIterationTime makes the reported time that span alone, without encoder setup.
void report(benchmark::State& state, const std::string& name, int frameCount, double wall, double cpu) {
    Result r{frameCount / wall, cpu * 1000.0 / frameCount};
    results()[name] = r;
    state.counters["fps"] = r.fps;
    state.counters["cpu_ms_per_frame"] = r.cpuMsPerFrame;
    state.SetIterationTime(wall);
}

RVVideoStreamingConfiguration config(const Size& s, uint64_t type) {
    return RVVideoStreamingConfiguration({double(s.width), double(s.height)}, kFps, kInterval, uint64_t(s.bitrate),
                                         AVVideoProfileLevelH264Main31, type);
}

// Counts FLV video tags (type 9) whose AVC packet type byte is 1, meaning coded pictures, not
// sequence headers; the counters are atomic so the benchmark thread can read them while they are
// updated.
struct CountingOutput : RVOutputProtocol {
    std::atomic<size_t> pictures{0};
    std::atomic<uint64_t> bytes{0};
    void pushBuffer(FlvTagPtr tag, const RVMetaData&) override {
        if (tag->type == 9 && tag->size > 1 && tag->data[1] == 1) {
            pictures.fetch_add(1);
            bytes.fetch_add(tag->size);
        }
    }
};

std::string label(const Size& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

void PlainX264(benchmark::State& state) {
    const Size& s = kSizes[state.range(0)];
    const Frames& f = frames(s.width, s.height);
    for (auto _ : state) {
        // The settings the encoders' x264 core uses, written out against the libx264 API.
        const platform::X264Tuning tuning = platform::x264Tuning();
        x264_param_t p;
        x264_param_default_preset(&p, tuning.preset.c_str(), "zerolatency");
        // The thread count comes from the shared tuning if it sets one; otherwise it is capped at
        // four.
        p.i_threads = tuning.threads > 0 ? tuning.threads : std::min(4, int(std::thread::hardware_concurrency()));
        p.b_sliced_threads = 1;
        p.i_width = s.width;
        p.i_height = s.height;
        p.i_csp = X264_CSP_I420;
        p.i_fps_num = kFps;
        p.i_fps_den = 1;
        p.i_timebase_num = 1;
        p.i_timebase_den = 1000;
        p.b_vfr_input = 0;
        p.i_keyint_max = kInterval;
        // With scene-cut detection off, key frames come only from the 72-frame interval.
        p.i_scenecut_threshold = 0;
        p.b_cabac = 1;
        p.i_level_idc = 31;
        p.b_annexb = 0;
        p.b_repeat_headers = 0;
        p.i_log_level = X264_LOG_ERROR;
        p.rc.i_rc_method = X264_RC_ABR;
        // x264 takes kbit/s: 1500000 becomes 1500, with a VBV ceiling and buffer of 2250.
        p.rc.i_bitrate = int(s.bitrate / 1000);
        p.rc.i_vbv_max_bitrate = int(s.bitrate * 3 / 2 / 1000);
        p.rc.i_vbv_buffer_size = p.rc.i_vbv_max_bitrate;
        x264_param_apply_profile(&p, "main");
        x264_t* e = x264_encoder_open(&p);
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        x264_nal_t* nals;
        int count;
        uint64_t bytes = 0;
        const double cpu0 = processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < s.frames; ++i) {
            // x264's plane pointers are non-const, hence the cast on the cached frames.
            auto& yuv = const_cast<std::vector<uint8_t>&>(f.i420[i % kDistinctFrames]);
            in.img.plane[0] = yuv.data();
            in.img.plane[1] = yuv.data() + size_t(s.width) * s.height;
            in.img.plane[2] = in.img.plane[1] + size_t(s.width) * s.height / 4;
            in.img.i_stride[0] = s.width;
            in.img.i_stride[1] = in.img.i_stride[2] = s.width / 2;
            in.i_pts = int64_t(i) * 1000 / kFps;
            const int n = x264_encoder_encode(e, &nals, &count, &in, &out);
            // A call can return 0 bytes when the frame produced no output yet.
            if (n > 0) bytes += uint64_t(n);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = processCpuSeconds() - cpu0;
        // The encoder is closed after the clock has stopped, so closing is not timed.
        x264_encoder_close(e);
        benchmark::DoNotOptimize(bytes);
        report(state, "x264 " + label(s), s.frames, wall, cpu);
    }
}

void Session(benchmark::State& state) {
    const Size& s = kSizes[state.range(0)];
    // Argument 1 chooses the crop case: the encoder gets frames of the source size and crops them
    // to the configured size.
    const bool crop = state.range(1) != 0;
    const Frames& f = crop ? frames(s.sourceW, s.sourceH) : frames(s.width, s.height);
    for (auto _ : state) {
        auto encoder = RVNewH264Encoder::create(config(s, 1));
        auto out = std::make_shared<CountingOutput>();
        encoder->setOutput(out);
        // Frame 0 is pushed and completed before the clock starts, so building the crop processor
        // and the first IDR are not timed; the timed frames are 1 through s.frames.
        encoder->pushBuffer(f.bgra[0], RVMetaData(0, 0));  // warm-up: crop processor, first IDR
        encoder->compressionSession()->completeFrames();
        const double cpu0 = processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 1; i <= s.frames; ++i) {
            const uint64_t ts = uint64_t(i) * 1000 / kFps;
            encoder->pushBuffer(f.bgra[i % kDistinctFrames], RVMetaData(ts, ts));
        }
        // Waiting for completion here puts the encoding of queued frames inside the timed span.
        encoder->compressionSession()->completeFrames();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = processCpuSeconds() - cpu0;
        // Expects the warm-up picture plus every timed one, for example 241 for 240 frames.
        if (out->pictures.load() != size_t(s.frames) + 1) state.SkipWithError("pictures missing");
        encoder->teardown();
        report(state, (crop ? "session+crop " : "session ") + label(s), s.frames, wall, cpu);
    }
}

void AssetWriter(benchmark::State& state) {
    const Size& s = kSizes[state.range(0)];
    const Frames& f = frames(s.width, s.height);
    for (auto _ : state) {
        auto encoder = RVOldH264Encoder::create(config(s, 0));
        auto out = std::make_shared<CountingOutput>();
        encoder->setOutput(out);
        // Warm-up: the four frames that yield the parameter sets, until pictures flow.
        int i = 0;
        // Pushes frames until two pictures have come out, giving up after 100 frames; while
        // endingSource() is true, it waits before the next push.
        while (out->pictures.load() < 2 && i < 100) {
            const uint64_t ts = uint64_t(i) * 1000 / kFps;
            encoder->pushBuffer(f.bgra[i % kDistinctFrames], RVMetaData(ts, ts));
            ++i;
            while (encoder->endingSource()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const size_t before = out->pictures.load();
        const double cpu0 = processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        // i continues from the warm-up, so timestamps keep rising across both loops.
        for (int k = 0; k < s.frames; ++k, ++i) {
            const uint64_t ts = uint64_t(i) * 1000 / kFps;
            encoder->pushBuffer(f.bgra[i % kDistinctFrames], RVMetaData(ts, ts));
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = processCpuSeconds() - cpu0;
        // Allows one picture fewer than pushed: with 240 frames and 2 pictures before, 241 after
        // gives 241 - 2 + 1 = 240, which passes.
        if (out->pictures.load() - before + 1 < size_t(s.frames)) state.SkipWithError("pictures missing");
        report(state, "asset-writer " + label(s), s.frames, wall, cpu);
    }
}

// Each case runs once with its own timing; the first argument indexes kSizes, and only the 640 x
// 368 size gets the crop case.
BENCHMARK(PlainX264)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Session)->Args({0, 0})->Args({1, 0})->Args({1, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AssetWriter)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-28s %10s %14s %12s %12s\n", "case", "fps", "cpu ms/frame", "fps ratio", "cpu ratio");
    for (const Size& s : kSizes) {
        const auto base = results().find("x264 " + label(s));
        // A size without its x264 result is left out of the table, since every ratio divides by
        // it.
        if (base == results().end()) continue;
        for (const char* kind : {"x264 ", "session ", "session+crop ", "asset-writer "}) {
            const auto it = results().find(kind + label(s));
            if (it == results().end()) continue;
            // An fps ratio above 1 means faster than x264; a CPU ratio above 1 means more CPU per
            // frame.
            std::printf("%-28s %10.1f %14.2f %12.2f %12.2f\n", it->first.c_str(), it->second.fps,
                        it->second.cpuMsPerFrame, it->second.fps / base->second.fps,
                        it->second.cpuMsPerFrame / base->second.cpuMsPerFrame);
        }
    }
    return 0;
}
