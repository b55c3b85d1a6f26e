/*
 * Runs an audio engine whose render cycle reads the input device, maps its channels to the input
 * format, applies gain, passes the audio through the input filters and input receivers, then mixes
 * the playing channels into the client format for the output receivers and the output device.
 * Graph edits copy the graph under controlMutex_, publish the copy through current_, and wait out
 * any cycle in progress (renderSeq_ odd) before the old copy is destroyed. start claims the
 * hardware, opens the devices and starts a render thread paced by AudioRenderSchedule; in manual
 * render mode the caller drives cycles through renderCycles instead. At process exit each running
 * controller is stopped.
 */
#include <tidecast/platform/audio/AudioController.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <tidecast/platform/audio/AudioHardware.h>
#include <tidecast/platform/audio/AudioSession.h>
#include "platform/runtime/Clock.h"
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/NotificationCenter.h>
#include "platform/runtime/ProcessExit.h"

namespace platform {

// Once published through current_ a Graph is only read: every edit builds a new copy, so a cycle
// can walk its lists without a lock.
struct AudioController::Graph {
    struct Receiver {
        AudioReceiver* object = nullptr;
        // Fetched once from receiverCallback() when the receiver is added, so the cycle makes no
        // virtual lookup.
        AudioReceiverCallback callback = nullptr;
    };
    std::vector<Receiver> inputReceivers;
    std::vector<Receiver> outputReceivers;
    std::vector<std::shared_ptr<AudioChannel>> channels;
    std::vector<std::shared_ptr<AudioFilter>> filters;
};

namespace {

// Set only for the length of a cycle on that thread, so onRenderThread can spot a graph edit or
// stop made from inside a cycle, which must not wait on itself.
thread_local const AudioController* t_rendering = nullptr;

ErrorPtr engineError(long code, std::string text) { return Error::make(kAudioControllerErrorDomain, code, std::move(text)); }

// The controllers whose render thread runs: at exit each is stopped (its thread joined)
// before any library's exit handler runs.
struct RenderingControllers {
    struct Entry {
        const AudioController* controller;  // compared only, never followed
        std::weak_ptr<AudioController> weak;
    };
    std::mutex mutex;
    std::vector<Entry> controllers;
};
// Built once; its exit handler copies the list under the mutex and stops each live controller
// outside it, because stop reaches stopRendering, which takes the same mutex to deregister.
RenderingControllers& renderingControllers() {
    static RenderingControllers* r = [] {
        auto* rendering = new RenderingControllers();  // never destroyed: the exit handler uses it
        ProcessExit::addEngineStop([rendering] {
            std::vector<RenderingControllers::Entry> running;
            {
                std::lock_guard<std::mutex> lock(rendering->mutex);
                running = rendering->controllers;
            }
            for (const auto& e : running)
                if (auto controller = e.weak.lock()) controller->stop();
        });
        ProcessExit::armAfterLibraryInit();
        return rendering;
    }();
    return *r;
}

// Compares every port's type with every given string; an empty port list gives false.
bool hasPort(const std::vector<AudioSessionPortDescription>& ports, std::initializer_list<const char*> types) {
    for (const auto& p : ports)
        for (const char* t : types)
            if (p.portType == t) return true;
    return false;
}

}  // namespace

std::shared_ptr<AudioController> AudioController::create(const AudioStreamBasicDescription& clientFormat,
                                                         bool inputEnabled) {
    // Other formats give nullptr. setUp runs after the shared_ptr owns the object, since
    // weak_from_this would be empty inside the constructor.
    if (!isEngineFormat(clientFormat)) return nullptr;
    std::shared_ptr<AudioController> controller(new AudioController(clientFormat, inputEnabled));
    controller->setUp();
    return controller;
}

AudioController::AudioController(const AudioStreamBasicDescription& clientFormat, bool inputEnabled)
    : clientFormat_(clientFormat), inputFormat_(clientFormat), inputEnabled_(inputEnabled),
      graph_(std::make_unique<Graph>()) {
    // The input keeps the device's channel count, as a hardware input would (a device that
    // can bring its channels down to the engine's by what they mean does so itself).
    if (auto device = AudioHardware::inputDevice()) {
        device->setEngineChannels(clientFormat_.mChannelsPerFrame);
        // Capped at kMaxEngineChannels; a device reporting zero keeps the client count. Example: a
        // 2-channel client with a 1-channel device gets a 1-channel input format, with bytes per
        // frame recomputed and bytes per packet equal to that times max(1, frames per packet).
        const uint32_t channels = std::min(device->channels(), kMaxEngineChannels);
        if (channels > 0 && channels != inputFormat_.mChannelsPerFrame) {
            inputFormat_.mChannelsPerFrame = channels;
            inputFormat_.mBytesPerFrame = bytesPerBufferFrame(inputFormat_);
            inputFormat_.mBytesPerPacket = inputFormat_.mBytesPerFrame * std::max<uint32_t>(1, inputFormat_.mFramesPerPacket);
        }
    }
    // current_ points at a graph from the start, so a cycle never reads null.
    current_.store(graph_.get());
    const uint32_t capacity = kMaxFramesPerCycle;
    // Every buffer is sized for kMaxFramesPerCycle here so cycles never allocate; devicePlanes_
    // can only be regrown when devices are opened.
    devicePlanes_ = FloatPlanes(kMaxEngineChannels, capacity);
    inputPlanes_ = FloatPlanes(inputFormat_.mChannelsPerFrame, capacity);
    channelPlanes_ = FloatPlanes(clientFormat_.mChannelsPerFrame, capacity);
    mixPlanes_ = FloatPlanes(clientFormat_.mChannelsPerFrame, capacity);
    inputStore_ = createAudioBufferList(inputFormat_, capacity);
    channelStore_ = createAudioBufferList(clientFormat_, capacity);
    outputStore_ = createAudioBufferList(clientFormat_, capacity);
    // A copy of the input list's layout; before each filter its buffers are pointed back at
    // inputStore_'s memory.
    filterList_ = inputStore_->list();
}

void AudioController::setUp() {
    std::weak_ptr<AudioController> weak = weak_from_this();
    auto& center = NotificationCenter::defaultCenter();
    // Each observer holds only a weak pointer, so it neither keeps the controller alive nor runs
    // after the controller has been destroyed.
    routeObserver_ = center.addObserver(kAudioSessionRouteChangeNotification, [weak](const Notification&) {
        if (auto self = weak.lock()) self->updateRouteFlags();
    });
    interruptionBegan_ = center.addObserver(kAudioEngineInterruptionBeganNotification, [weak](const Notification&) {
        if (auto self = weak.lock()) self->suspended_.store(true);
    });
    interruptionEnded_ = center.addObserver(kAudioEngineInterruptionEndedNotification, [weak](const Notification&) {
        if (auto self = weak.lock()) self->suspended_.store(false);
    });
    // The first flags are set directly, with no change notifications.
    const auto route = AudioSession::sharedInstance()->currentRoute();
    playingThroughSpeaker_ = hasPort(route.outputs, {kAudioSessionPortBuiltInSpeaker, kAudioSessionPortBuiltInReceiver});
    recordingThroughMicrophone_ = hasPort(route.inputs, {kAudioSessionPortBuiltInMic});
}

AudioController::~AudioController() {
    routeObserver_.remove();
    interruptionBegan_.remove();
    interruptionEnded_.remove();
    stop();
}

bool AudioController::audioInputAvailable() const {
    return AudioHardware::inputDevice() != nullptr && AudioSession::sharedInstance()->isInputAvailable();
}

void AudioController::updateRouteFlags() {
    std::lock_guard<std::recursive_mutex> lock(routeMutex_);
    const auto route = AudioSession::sharedInstance()->currentRoute();
    const bool speaker = hasPort(route.outputs, {kAudioSessionPortBuiltInSpeaker, kAudioSessionPortBuiltInReceiver});
    const bool microphone = hasPort(route.inputs, {kAudioSessionPortBuiltInMic});
    // A will/did change pair is sent only when a flag actually flips, so an unrelated route change
    // stays silent.
    if (speaker != playingThroughSpeaker_.load()) {
        willChangeValueForKey(kPlayingThroughDeviceSpeakerKey);
        playingThroughSpeaker_.store(speaker);
        didChangeValueForKey(kPlayingThroughDeviceSpeakerKey);
    }
    if (microphone != recordingThroughMicrophone_.load()) {
        willChangeValueForKey(kRecordingThroughDeviceMicrophoneKey);
        recordingThroughMicrophone_.store(microphone);
        didChangeValueForKey(kRecordingThroughDeviceMicrophoneKey);
    }
}

void AudioController::applySessionOptions() {
    auto session = AudioSession::sharedInstance();
    // DefaultToSpeaker is always set; mixing and Bluetooth are added from their flags. Input picks
    // PlayAndRecord over Playback, and voice processing picks VoiceChat mode. Errors are not
    // collected.
    uint64_t options = kAudioSessionCategoryOptionDefaultToSpeaker;
    if (allowMixing_.load()) options |= kAudioSessionCategoryOptionMixWithOthers;
    if (bluetoothInput_.load()) options |= kAudioSessionCategoryOptionAllowBluetooth;
    session->setCategory(inputEnabled_ ? kAudioSessionCategoryPlayAndRecord : kAudioSessionCategoryPlayback, options,
                         nullptr);
    session->setMode(voiceProcessing_.load() ? kAudioSessionModeVoiceChat : kAudioSessionModeDefault, nullptr);
}

void AudioController::setEnableBluetoothInput(bool enable) {
    // The flag is always stored; the session only sees it now while running, and otherwise at the
    // next start, which applies it.
    bluetoothInput_.store(enable);
    if (running()) applySessionOptions();
}

void AudioController::setAllowMixingWithOtherApps(bool allow) {
    allowMixing_.store(allow);
    if (running()) applySessionOptions();
}

void AudioController::setVoiceProcessingEnabled(bool enable) {
    voiceProcessing_.store(enable);
    if (running()) applySessionOptions();
}

// --- graph changes ---

bool AudioController::onRenderThread() const { return t_rendering == this; }

// renderSeq_ is odd only while a cycle runs. Only the cycle seen at load time is waited out: at 7
// this returns once the value leaves 7. A cycle starting later reads the graph already published.
void AudioController::waitForCycleOut() {
    const uint64_t seq = renderSeq_.load();
    if ((seq & 1) == 0) return;
    while (renderSeq_.load() == seq) renderSeq_.wait(seq);
}

// Off the render thread, the old graph and any graphs retired earlier are destroyed when this
// returns, after waitForCycleOut, so no cycle can still be reading them.
void AudioController::changeGraph(const std::function<void(Graph&)>& change) {
    std::unique_ptr<Graph> old;
    std::vector<std::unique_ptr<Graph>> retired;
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        auto next = std::make_unique<Graph>(*graph_);
        // The change runs under controlMutex_ and must not call anything that takes it.
        change(*next);
        current_.store(next.get());
        old = std::move(graph_);
        graph_ = std::move(next);
        // From inside a cycle, waiting would wait on the calling cycle itself.
        if (onRenderThread()) {
            // The cycle that called us still reads the old graph: free it later.
            retired_.push_back(std::move(old));
            return;
        }
        retired.swap(retired_);
    }
    waitForCycleOut();
}

namespace {

// A receiver already listed is ignored, so adding it twice needs only one removal.
void addOnce(std::vector<AudioController::Graph::Receiver>& list, AudioReceiver* receiver) {
    for (const auto& r : list)
        if (r.object == receiver) return;
    list.push_back({receiver, receiver->receiverCallback()});
}

void removeAll(std::vector<AudioController::Graph::Receiver>& list, AudioReceiver* receiver) {
    // Removes every entry for the receiver; an absent receiver still costs a graph copy and a
    // wait.
    std::erase_if(list, [&](const AudioController::Graph::Receiver& r) { return r.object == receiver; });
}

}  // namespace

void AudioController::addInputReceiver(AudioReceiver* receiver) {
    // A null receiver is rejected before any graph copy.
    if (receiver) changeGraph([&](Graph& g) { addOnce(g.inputReceivers, receiver); });
}

void AudioController::removeInputReceiver(AudioReceiver* receiver) {
    changeGraph([&](Graph& g) { removeAll(g.inputReceivers, receiver); });
}

void AudioController::addOutputReceiver(AudioReceiver* receiver) {
    if (receiver) changeGraph([&](Graph& g) { addOnce(g.outputReceivers, receiver); });
}

void AudioController::removeOutputReceiver(AudioReceiver* receiver) {
    changeGraph([&](Graph& g) { removeAll(g.outputReceivers, receiver); });
}

void AudioController::addChannels(const std::vector<std::shared_ptr<AudioChannel>>& channels) {
    // Null channels are skipped, but a channel can be added more than once.
    changeGraph([&](Graph& g) {
        for (const auto& c : channels)
            if (c) g.channels.push_back(c);
    });
}

void AudioController::removeChannels(const std::vector<std::shared_ptr<AudioChannel>>& channels) {
    changeGraph([&](Graph& g) {
        for (const auto& c : channels) {
            // Only the first match per entry is removed, so a channel added twice needs two
            // removals.
            auto it = std::find(g.channels.begin(), g.channels.end(), c);
            if (it != g.channels.end()) g.channels.erase(it);
        }
    });
}

void AudioController::addInputFilter(const std::shared_ptr<AudioFilter>& filter) {
    if (!filter) return;
    // The filter is prepared with the input format and the largest cycle before any cycle can call
    // it, outside controlMutex_.
    filter->prepareFilter(inputFormat_, kMaxFramesPerCycle);
    changeGraph([&](Graph& g) { g.filters.push_back(filter); });
}

void AudioController::removeInputFilter(const std::shared_ptr<AudioFilter>& filter) {
    changeGraph([&](Graph& g) {
        auto it = std::find(g.filters.begin(), g.filters.end(), filter);
        if (it != g.filters.end()) g.filters.erase(it);
    });
}

std::vector<std::shared_ptr<AudioChannel>> AudioController::channels() const {
    std::lock_guard<std::mutex> lock(controlMutex_);
    // A copy taken under the lock, so the caller can walk it while the graph changes.
    return graph_->channels;
}

std::vector<std::shared_ptr<AudioFilter>> AudioController::inputFilters() const {
    std::lock_guard<std::mutex> lock(controlMutex_);
    return graph_->filters;
}

size_t AudioController::inputReceiverCount() const {
    std::lock_guard<std::mutex> lock(controlMutex_);
    return graph_->inputReceivers.size();
}

size_t AudioController::outputReceiverCount() const {
    std::lock_guard<std::mutex> lock(controlMutex_);
    return graph_->outputReceivers.size();
}

// --- start and stop ---

bool AudioController::openDevices(ErrorPtr* error) {
    // No input device is opened when the controller was created without input.
    inputDevice_ = inputEnabled_ ? AudioHardware::inputDevice() : nullptr;
    outputDevice_ = AudioHardware::outputDevice();
    if (inputDevice_) {
        // The engine's channel count is given before open.
        inputDevice_->setEngineChannels(clientFormat_.mChannelsPerFrame);
        // open returns an error on failure; both devices are then dropped so none stays
        // half-opened.
        if (auto e = inputDevice_->open(clientFormat_.mSampleRate, framesPerCycle_.load())) {
            inputDevice_.reset();
            outputDevice_.reset();
            if (error) *error = e;
            return false;
        }
        // One plane for every channel the device fills, however many it has: they are mixed
        // down to the input format's channels in the cycle.
        if (inputDevice_->channels() > devicePlanes_.channels())
            devicePlanes_ = FloatPlanes(inputDevice_->channels(), kMaxFramesPerCycle);
    }
    if (outputDevice_) {
        if (auto e = outputDevice_->open(clientFormat_.mSampleRate, clientFormat_.mChannelsPerFrame, framesPerCycle_.load())) {
            // The input already opened is closed again before both are dropped.
            if (inputDevice_) inputDevice_->close();
            inputDevice_.reset();
            outputDevice_.reset();
            if (error) *error = e;
            return false;
        }
    }
    return true;
}

void AudioController::closeDevices() {
    if (inputDevice_) inputDevice_->close();
    if (outputDevice_) outputDevice_->close();
    inputDevice_.reset();
    outputDevice_.reset();
}

void AudioController::startRendering() {
    // Cleared so a new input failure posts its error again.
    inputFailed_.store(false);
    // No thread is started once the process winds down: the engine stays silent.
    if (manual_.load() || ProcessExit::exiting()) return;
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        stopThread_ = false;
    }
    auto& rendering = renderingControllers();
    {
        std::lock_guard<std::mutex> lock(rendering.mutex);
        // Entries of destroyed controllers are pruned before this one registers, so the list
        // doesn't grow across restarts.
        std::erase_if(rendering.controllers, [](const auto& e) { return e.weak.expired(); });
        rendering.controllers.push_back({this, weak_from_this()});
    }
    // The thread uses this without ownership; stop, also run by the destructor, ends it first.
    thread_ = std::thread([this] { renderLoop(); });
}

// The controller is deregistered first, so the exit handler will not stop it again, and
// stopThread_ is set under wakeMutex_, so the loop sees it before it next sleeps.
void AudioController::stopRendering() {
    if (thread_.joinable()) {
        {
            auto& rendering = renderingControllers();
            std::lock_guard<std::mutex> lock(rendering.mutex);
            std::erase_if(rendering.controllers, [this](const auto& e) { return e.controller == this; });
        }
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            stopThread_ = true;
        }
        wake_.notify_all();
        // Joining its own thread would deadlock, so a stop from inside a cycle detaches it
        // instead.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // stopped from inside a cycle: the loop ends after it
        else
            thread_.join();
    }
    // Also covers manual mode, where a cycle may be running on a caller's thread with no render
    // thread.
    if (!onRenderThread()) waitForCycleOut();
}

bool AudioController::start(ErrorPtr* error) {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    // Starting twice is a no-op that reports success.
    if (running_.load()) return true;
    if (!AudioHardware::claim(this)) {
        if (error) *error = engineError(kAudioConverterErr_HardwareInUse, "the audio devices are in use by another engine");
        return false;
    }
    applySessionOptions();
    AudioSession::sharedInstance()->setActive(true, nullptr);
    const double duration = AudioSession::sharedInstance()->IOBufferDuration();
    // Frames per cycle is the IO buffer duration times the sample rate, rounded and clamped.
    // Example: 0.005 s at 48000 Hz gives 240; 0.0001 s gives 5, raised to 16.
    framesPerCycle_.store(std::clamp<uint32_t>(uint32_t(std::lround(duration * clientFormat_.mSampleRate)), 16,
                                               kMaxFramesPerCycle));
    if (!openDevices(error)) {
        // The hardware claim is handed back so another engine can take it.
        AudioHardware::release(this);
        return false;
    }
    manual_.store(AudioHardware::renderMode() == AudioRenderMode::Manual);
    running_.store(true);
    startRendering();
    return true;
}

void AudioController::stop() {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    if (!running_.load()) return;
    // Cleared before the thread stops, so any cycle starting now returns at once.
    running_.store(false);
    stopRendering();
    closeDevices();
    AudioHardware::release(this);
}

// Closes and reopens the devices under the lifecycle lock while keeping the hardware claim. On
// failure the claim is released, running_ stays false and an error notification is posted. The
// success notification is posted after the lock is dropped.
void AudioController::recreateGraph() {
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        if (!running_.load()) return;
        running_.store(false);
        stopRendering();
        closeDevices();
        ErrorPtr error;
        if (!openDevices(&error)) {
            AudioHardware::release(this);
            NotificationCenter::defaultCenter().post(kAudioControllerErrorOccurredNotification, shared_from_this(),
                                                     {{kAudioControllerErrorKey, error}});
            return;
        }
        running_.store(true);
        startRendering();
    }
    NotificationCenter::defaultCenter().post(kAudioControllerDidRecreateGraphNotification, shared_from_this());
}

// --- rendering ---

size_t AudioController::renderCycles(size_t count) {
    // Returns 0 outside manual mode. It stops early once the engine is stopped or suspended and
    // returns how many cycles it rendered.
    if (!manual_.load()) return 0;
    size_t done = 0;
    for (; done < count; ++done) {
        if (!running_.load() || suspended_.load()) break;
        renderCycle();
    }
    return done;
}

// Nothing is due until now reaches next. Every cycle whose start has passed is due, capped at
// maxCatchUpCycles with the rest counted as skipped, and next moves past all of them. Example:
// cycleNs 5 ms, next 100 ms, now 117 ms gives 17/5 + 1 = 4; a cap of 2 gives render 2, skipped 2,
// next 120 ms.
AudioRenderSchedule::Due AudioRenderSchedule::due(uint64_t now) {
    Due d;
    if (now < next || cycleNs == 0) return d;
    d.render = (now - next) / cycleNs + 1;
    if (maxCatchUpCycles != 0 && d.render > maxCatchUpCycles) {
        d.skipped = d.render - maxCatchUpCycles;
        d.render = maxCatchUpCycles;
    }
    next += (d.render + d.skipped) * cycleNs;
    return d;
}

void AudioController::renderLoop() {
    AudioRenderSchedule schedule;
    // The cycle length is fixed when the thread starts: 256 frames at 48000 Hz is 5,333,333 ns,
    // kept at least 1 so due never divides by zero.
    const double cycleNs = double(framesPerCycle_.load()) * 1e9 / clientFormat_.mSampleRate;
    schedule.cycleNs = std::max<uint64_t>(1, uint64_t(cycleNs));
    schedule.next = Clock::monotonicNs();
    constexpr uint64_t kFakeSliceNs = 2'000'000;
    // wakeMutex_ is held except while cycles render, so stopThread_ is read and every wait is
    // entered under it.
    std::unique_lock<std::mutex> lock(wakeMutex_);
    while (!stopThread_) {
        const bool fake = Clock::isFake();
        const uint64_t now = Clock::monotonicNs();
        if (now < schedule.next) {
            if (fake) {
                // A fake clock only moves when a test advances it: look again in short slices.
                wake_.wait_for(lock, std::chrono::nanoseconds(std::min(schedule.next - now, kFakeSliceNs)));
            } else {
                // The whole cycle, to its deadline on the monotonic clock (steady_clock is
                // CLOCK_MONOTONIC, the clock Clock reads).
                const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(schedule.next)};
                wake_.wait_until(lock, deadline);
            }
            continue;
        }
        // With a fake clock the cap is 0, so every cycle a test advances past gets rendered.
        schedule.maxCatchUpCycles = fake ? 0 : std::max<uint64_t>(1, kMaxCatchUpNs / schedule.cycleNs);
        const AudioRenderSchedule::Due due = schedule.due(now);
        if (due.skipped) skippedCycles_.fetch_add(due.skipped);
        // The lock is dropped while rendering, so stopRendering can set stopThread_ during cycles.
        // Suspended cycles still advance the schedule but render nothing.
        lock.unlock();
        for (uint64_t i = 0; i < due.render; ++i) {
            if (!suspended_.load()) renderCycle();
        }
        lock.lock();
    }
}

// Gives a filter the input as left by the filters before it. A buffer with no memory is pointed at
// ours; other memory gets a copy cut to its capacity; our own memory only gets its size. Frames
// are capped at filterFrames_, and only buffers present in both lists are handled.
OSStatus AudioController::filterProducer(void* token, AudioBufferList* audio, uint32_t* frames) {
    auto* self = static_cast<AudioController*>(token);
    const AudioBufferList& work = self->inputStore_->list();
    const uint32_t n = std::min(*frames, self->filterFrames_);
    const uint32_t perFrame = bytesPerBufferFrame(self->inputFormat_);
    for (size_t b = 0; b < audio->mBuffers.size() && b < work.mBuffers.size(); ++b) {
        AudioBuffer& dst = audio->mBuffers[b];
        const AudioBuffer& src = work.mBuffers[b];
        if (!dst.mData) {
            dst.mData = src.mData;
            dst.mDataByteSize = n * perFrame;
        } else if (dst.mData != src.mData) {
            const uint32_t bytes = std::min(n * perFrame, dst.mDataByteSize);
            std::memcpy(dst.mData, src.mData, bytes);
            dst.mDataByteSize = bytes;
        } else {
            dst.mDataByteSize = n * perFrame;
        }
    }
    *frames = n;
    return kAudioNoErr;
}

void AudioController::renderCycle() {
    // A cycle started after stop still bumps renderSeq_ twice and notifies, so a waiter in
    // waitForCycleOut never hangs.
    renderSeq_.fetch_add(1);  // odd: a cycle is running
    if (!running_.load()) {
        renderSeq_.fetch_add(1);
        renderSeq_.notify_all();
        return;
    }
    t_rendering = this;
    // Read once; this graph stays alive for the whole cycle because changeGraph either waits for
    // the cycle or retires the graph.
    const Graph* g = current_.load();
    const uint32_t frames = framesPerCycle_.load(std::memory_order_relaxed);
    // Sample time counts every frame rendered since the controller was built.
    const AudioTimeStamp time{sampleTime_, Clock::monotonicNs(), kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid};

    if (inputEnabled_ && inputDevice_) {
        // A device never gets fewer planes than it has channels (a count that grew after its
        // open counts as a failure).
        const uint32_t deviceChannels = inputDevice_->channels();
        // A failed read or a channel count above the planes gives silence, and the error is posted
        // only once until startRendering clears inputFailed_.
        bool ok = deviceChannels > 0 && deviceChannels <= devicePlanes_.channels() &&
                  inputDevice_->read(devicePlanes_.planes(), frames);
        if (!ok) {
            devicePlanes_.zero(frames);
            if (!inputFailed_.exchange(true)) {
                // Failure path only: the post allocates, so it leaves the render thread.
                std::weak_ptr<AudioController> weak = weak_from_this();
                DispatchQueue::global()->async([weak] {
                    if (auto self = weak.lock())
                        NotificationCenter::defaultCenter().post(
                            kAudioControllerErrorOccurredNotification, self,
                            {{kAudioControllerErrorKey, engineError(kAudioConverterErr_UnspecifiedError, "the input device failed")}});
                });
            }
        }
        const uint32_t inputChannels = inputFormat_.mChannelsPerFrame;
        // After a failure the zeroed planes are mapped at the input's own count.
        mapChannels(devicePlanes_.planes(), ok ? deviceChannels : inputChannels, inputPlanes_.planes(), inputChannels, frames);
        const float gain = inputGain_.load(std::memory_order_relaxed);
        if (gain != 1.0f)
            for (uint32_t c = 0; c < inputChannels; ++c)
                for (uint32_t i = 0; i < frames; ++i) inputPlanes_[c][i] *= gain;
        inputStore_->reset(frames);
        writePCM(inputFormat_, inputPlanes_.planes(), frames, inputStore_->list(), 0);

        // The count filterProducer caps each request at.
        filterFrames_ = frames;
        for (const auto& filter : g->filters) {
            // Each filter gets a fresh list whose buffers are inputStore_'s memory, so an in-place
            // filter writes straight into the store and the next filter sees its result.
            inputStore_->reset(frames);
            const AudioBufferList& store = inputStore_->list();
            for (size_t b = 0; b < store.mBuffers.size(); ++b) filterList_.mBuffers[b] = store.mBuffers[b];
            filter->filterAudio(this, &AudioController::filterProducer, this, &time, frames, &filterList_);
            // A filter that answered in its own memory: bring its audio back into ours.
            for (size_t b = 0; b < store.mBuffers.size(); ++b) {
                const AudioBuffer& out = filterList_.mBuffers[b];
                if (out.mData && out.mData != store.mBuffers[b].mData)
                    std::memcpy(store.mBuffers[b].mData, out.mData, std::min(out.mDataByteSize, store.mBuffers[b].mDataByteSize));
            }
        }
        for (const auto& r : g->inputReceivers) {
            // Reset before each receiver as before each filter, so receivers all get the same list
            // layout.
            inputStore_->reset(frames);
            r.callback(r.object, this, kAudioSourceInput, &time, frames, &inputStore_->list());
        }
    }

    const uint32_t outChannels = clientFormat_.mChannelsPerFrame;
    mixPlanes_.zero(frames);
    // Stopped or muted channels are skipped. channelStore_ is zeroed first, so a channel that
    // writes nothing adds silence. Example: volume 0.5 turns a sample of 0.8 into 0.4 added to the
    // mix.
    for (const auto& channel : g->channels) {
        if (!channel->channelPlaying() || channel->channelMuted()) continue;
        const float volume = channel->channelVolume();
        channelStore_->zero(frames);
        channel->renderChannel(this, &time, frames, &channelStore_->list());
        readPCM(clientFormat_, channelStore_->list(), 0, frames, channelPlanes_.planes());
        for (uint32_t c = 0; c < outChannels; ++c)
            for (uint32_t i = 0; i < frames; ++i) mixPlanes_[c][i] += channelPlanes_[c][i] * volume;
    }
    // Channels still render; only the mixed result is silenced for the output receivers and the
    // device.
    if (muteOutput_.load(std::memory_order_relaxed)) mixPlanes_.zero(frames);
    outputStore_->reset(frames);
    writePCM(clientFormat_, mixPlanes_.planes(), frames, outputStore_->list(), 0);
    for (const auto& r : g->outputReceivers) {
        outputStore_->reset(frames);
        r.callback(r.object, this, kAudioSourceMainOutput, &time, frames, &outputStore_->list());
    }
    // The device takes the float planes, not the converted list.
    if (outputDevice_) outputDevice_->write(mixPlanes_.planes(), outChannels, frames);

    sampleTime_ += frames;
    // Cleared before renderSeq_ turns even, so a wait released below never sees this thread marked
    // as rendering.
    t_rendering = nullptr;
    cycles_.fetch_add(1);
    // renderSeq_ turns even again, and notify_all releases any waitForCycleOut waiting on this
    // cycle.
    renderSeq_.fetch_add(1);
    renderSeq_.notify_all();
}

}  // namespace platform
