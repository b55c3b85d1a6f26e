// tidecast-filecam-loop: what the media-file camera's loop costs. It plays a video file through
// a capture session and a video data output, as an application would, and times every picture
// as it reaches the output's delegate, with the camera's pass count at that moment. After the
// first pass (opening the file, warming up) it measures for a given time: the gaps between
// pictures where one pass ends and the next starts, the gaps everywhere else, and the
// process's CPU time and minor page faults over the same time.
//
//   tidecast-filecam-loop FILE SECONDS [WIDTHxHEIGHT]
//
// The size is the camera's one format (default 1280x720): a larger file is scaled down into
// it. It prints one line of key=value fields (for scripts) and one line for people.
//
// Only the installed headers are used, so the same source builds against an older checkout
// of the library to compare before and after a change.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tidecast/platform/capture/CaptureDevice.h>
#include <tidecast/platform/capture/CaptureSession.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/Error.h>

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Arrival {
    SteadyClock::time_point at;
    uint64_t pass = 0;  // the camera's play count when the picture arrived
};

// Keeps the arrival of every picture, and wakes the main thread at the first picture of the
// second pass (the end of the warm-up).
class ArrivalRecorder : public platform::CaptureVideoDataOutputSampleBufferDelegate {
public:
    ArrivalRecorder(std::shared_ptr<platform::MediaFileCamera> camera, size_t expected) : camera_(std::move(camera)) {
        // Touched now, so that growing the record inside the measured time takes no page
        // faults of its own.
        arrivals_.resize(expected);
        arrivals_.clear();
    }

    void captureOutputDidOutputSampleBuffer(platform::CaptureVideoDataOutput&, const platform::SampleBufferPtr&,
                                            platform::CaptureConnection&) override {
        const Arrival a{SteadyClock::now(), camera_->playCount()};
        std::lock_guard lock(mutex_);
        arrivals_.push_back(a);
        if (a.pass >= 2 && !warm_) {
            warm_ = true;
            warmed_.notify_all();
        }
    }

    bool waitForSecondPass(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        return warmed_.wait_for(lock, bound, [&] { return warm_; });
    }

    std::vector<Arrival> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    std::shared_ptr<platform::MediaFileCamera> camera_;
    mutable std::mutex mutex_;
    std::condition_variable warmed_;
    std::vector<Arrival> arrivals_;
    bool warm_ = false;
};

struct Usage {
    double cpuSeconds = 0;  // user + system
    long minorFaults = 0;
};

Usage processUsage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_minflt};
}

double milliseconds(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double largest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Where each pass starts: the index of its first picture in `arrivals`.
//
// The pass count is read on the delegate's queue, after the camera handed the picture over, so
// a delegate running late can read the next pass's count for the last picture(s) of a pass: the
// start it sees is then early, never late. Every pass of a looping file delivers the same number
// of pictures (none is left out: the output keeps late pictures), so the starts lie one pass
// length apart; the length is the median distance between the starts seen, and the true starts
// are the latest that every start seen allows. `corrected` counts the starts that moved.
std::vector<size_t> passStarts(const std::vector<Arrival>& arrivals, size_t* corrected) {
    std::vector<size_t> seen;
    for (size_t i = 1; i < arrivals.size(); ++i) {
        if (arrivals[i].pass != arrivals[i - 1].pass) seen.push_back(i);
    }
    *corrected = 0;
    if (seen.size() < 3) return seen;
    std::vector<size_t> distances;
    for (size_t j = 1; j < seen.size(); ++j) distances.push_back(seen[j] - seen[j - 1]);
    std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
    const size_t length = distances[distances.size() / 2];
    size_t first = seen[0];
    for (size_t j = 0; j < seen.size(); ++j) {
        if (seen[j] >= j * length) first = std::max(first, seen[j] - j * length);
    }
    std::vector<size_t> starts;
    for (size_t j = 0; j < seen.size(); ++j) {
        const size_t start = first + j * length;
        // Starts a few pictures late are what a slow delegate makes; anything further says
        // that passes differ in length (pictures left out): then the starts as seen stand.
        if (start < seen[j] || start - seen[j] > 3 || start >= arrivals.size()) {
            std::fprintf(stderr, "tidecast-filecam-loop: passes of unequal length; pass starts taken as seen\n");
            *corrected = 0;
            return seen;
        }
        if (start != seen[j]) ++*corrected;
        starts.push_back(start);
    }
    return starts;
}

bool parseSize(const std::string& text, int* width, int* height) {
    return std::sscanf(text.c_str(), "%dx%d", width, height) == 2 && *width > 0 && *height > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s FILE SECONDS [WIDTHxHEIGHT (default 1280x720)]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const double seconds = std::atof(argv[2]);
    int width = 1280;
    int height = 720;
    if (seconds <= 0 || (argc == 4 && !parseSize(argv[3], &width, &height))) {
        std::fprintf(stderr, "usage: %s FILE SECONDS [WIDTHxHEIGHT (default 1280x720)]\n", argv[0]);
        return 2;
    }

    platform::CaptureDeviceCapabilities caps;
    caps.formats = {platform::CaptureDeviceFormat::create(width, height)};
    platform::ErrorPtr error;
    auto camera = platform::MediaFileCamera::create(path, platform::kCaptureDevicePositionBack, caps, &error);
    if (!camera) {
        std::fprintf(stderr, "tidecast-filecam-loop: %s cannot be played: %s\n", path.c_str(),
                     error ? error->description.c_str() : "no reason given");
        return 1;
    }

    auto session = platform::CaptureSession::create();
    session->setSessionPreset(platform::kCaptureSessionPresetInputPriority);
    auto input = platform::CaptureDeviceInput::create(camera);
    if (!session->canAddInput(input)) {
        std::fprintf(stderr, "tidecast-filecam-loop: the session does not take the camera\n");
        return 1;
    }
    session->addInput(input);
    auto output = platform::CaptureVideoDataOutput::create();
    // Room for a generous rate over the warm-up and the measured time.
    auto recorder = std::make_shared<ArrivalRecorder>(camera, static_cast<size_t>((seconds + 60) * 120));
    auto queue = platform::DispatchQueue::create("filecam-loop.delivery");
    output->setSampleBufferDelegate(recorder, queue);
    session->addOutput(output);
    // Every picture as the camera made it: its own orientation (no turn), none discarded for
    // coming late, so a gap is the camera's own.
    auto connection = output->connectionWithMediaType(platform::kMediaTypeVideo);
    if (!connection) {
        std::fprintf(stderr, "tidecast-filecam-loop: the output has no video connection\n");
        return 1;
    }
    connection->setVideoOrientation(3);
    output->setAlwaysDiscardsLateVideoFrames(false);

    session->startRunning();
    if (!recorder->waitForSecondPass(std::chrono::seconds(120))) {
        session->stopRunning();
        std::fprintf(stderr, "tidecast-filecam-loop: the file did not loop within 120 s (%zu pictures came)\n",
                     recorder->arrivals().size());
        return 1;
    }
    const auto start = SteadyClock::now();
    const Usage usageAtStart = processUsage();
    std::this_thread::sleep_until(start + std::chrono::duration_cast<SteadyClock::duration>(
                                              std::chrono::duration<double>(seconds)));
    const Usage usageAtEnd = processUsage();
    const auto end = SteadyClock::now();
    session->stopRunning();

    const std::vector<Arrival> arrivals = recorder->arrivals();
    size_t corrected = 0;
    const std::vector<size_t> starts = passStarts(arrivals, &corrected);
    std::vector<bool> startsPass(arrivals.size(), false);
    for (size_t s : starts) startsPass[s] = true;

    auto inWindow = [&](size_t i) { return arrivals[i].at >= start && arrivals[i].at <= end; };
    size_t pictures = 0;
    std::vector<double> boundaryGaps;
    std::vector<double> otherGaps;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        if (!inWindow(i)) continue;
        ++pictures;
        if (i == 0 || !inWindow(i - 1)) continue;
        const double gap = milliseconds(arrivals[i].at - arrivals[i - 1].at);
        (startsPass[i] ? boundaryGaps : otherGaps).push_back(gap);
    }
    const double windowSeconds = std::chrono::duration<double>(end - start).count();
    const double cpu = usageAtEnd.cpuSeconds - usageAtStart.cpuSeconds;
    const long faults = usageAtEnd.minorFaults - usageAtStart.minorFaults;

    std::printf(
        "filecam-loop pictures=%zu passes=%zu boundary_gap_max_ms=%.1f boundary_gap_median_ms=%.1f "
        "other_gap_max_ms=%.1f other_gap_median_ms=%.1f window_s=%.3f cpu_s=%.3f minor_faults=%ld "
        "corrected_starts=%zu\n",
        pictures, boundaryGaps.size(), largest(boundaryGaps), median(boundaryGaps), largest(otherGaps),
        median(otherGaps), windowSeconds, cpu, faults, corrected);
    std::printf(
        "%s at %dx%d: %zu pictures in %.1f s, %zu loops; gap at a loop: largest %.1f ms, median %.1f ms; "
        "elsewhere: largest %.1f ms, median %.1f ms; %.3f CPU s per s, %.0f minor faults per s\n",
        path.c_str(), width, height, pictures, windowSeconds, boundaryGaps.size(), largest(boundaryGaps),
        median(boundaryGaps), largest(otherGaps), median(otherGaps), cpu / windowSeconds,
        static_cast<double>(faults) / windowSeconds);
    return 0;
}
