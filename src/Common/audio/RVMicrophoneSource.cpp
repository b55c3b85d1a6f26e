/*
 * Captures microphone audio through the engine, mixes in the engine's own output, and passes a
 * 48000 Hz stream to the delegate. create() builds the object under a shared_ptr and then runs
 * setUp, which derives the formats, builds the engine, mixer, converter and relay, and subscribes
 * to notifications. On the render thread, data goes audioCallback → mixer enqueue/dequeue →
 * converter → ConverterRelay → audioConverterDidGetAudioBuffer → delegate. Atomics are read on the
 * render thread without locks. monitorMutex_ guards ear monitoring and filters, playerMutex_
 * guards the music player, and callbacksMutex_ guards the interruption callbacks. The destructor
 * removes observers, then stops and releases the engine.
 */
#include "Common/audio/RVMicrophoneSource.h"

#include "Common/audio/RVAudioSession.h"
#include "platform/runtime/LogTags.h"
#include <tidecast/platform/audio/AudioSession.h>
#include <tidecast/platform/media/AudioFormat.h>
#include "platform/runtime/Log.h"

using platform::AudioStreamBasicDescription;
using platform::ErrorPtr;
using platform::Notification;
using platform::NotificationCenter;

namespace {

// The converter turns capture-rate blocks into destination-rate blocks, so each captured frame
// yields three output frames (16000 → 48000).
constexpr double kCaptureSampleRate = 16000.0;
constexpr double kDestinationSampleRate = 48000.0;
// Passed to dequeue as an in/out count: the limit going in, and the frames actually produced
// coming out.
constexpr uint32_t kMaxDequeueFrames = 8192;

// Builds an interleaved (no non-interleaved flag) packed 16-bit signed PCM format with one frame
// per packet. For example, 2 channels give 4 bytes per frame and 4 bytes per packet.
AudioStreamBasicDescription packedInt16(double rate, uint32_t channels) {
    AudioStreamBasicDescription d;
    d.mSampleRate = rate;
    d.mFormatID = platform::kAudioFormatLinearPCM;
    d.mFormatFlags = platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked;
    d.mBytesPerPacket = 2 * channels;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = 2 * channels;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = 16;
    d.mReserved = 0;
    return d;
}

}  // namespace

// Forwards the converter's calls to the source, which outlives every such call: the source
// stops the engine (waiting for the cycle) before it goes.
struct RVMicrophoneSource::ConverterRelay : RVAudioConverterDelegate {
    // Holds a raw pointer to the source; see the converterRelay_ field for why the converter holds
    // this relay rather than the source.
    explicit ConverterRelay(RVMicrophoneSource* source) : source(source) {}
    void audioConverterDidGetAudioBuffer(RVAudioConverter& converter, const platform::AudioBuffer& buffer) override {
        source->audioConverterDidGetAudioBuffer(converter, buffer);
    }
    void audioConverterDidFailWithError(RVAudioConverter& converter, const ErrorPtr& error) override {
        source->audioConverterDidFailWithError(converter, error);
    }
    RVMicrophoneSource* source;
};

// The constructor is private and the setup is a separate step because addObservers uses
// weak_from_this(). That call returns an empty weak pointer until a shared_ptr owns the object, so
// called from the constructor, no notification handler would ever reach the source.
std::shared_ptr<RVMicrophoneSource> RVMicrophoneSource::create(const RVAudioCaptureConfiguration& configuration) {
    std::shared_ptr<RVMicrophoneSource> source(new RVMicrophoneSource(configuration));
    source->setUp();
    return source;
}

RVMicrophoneSource::RVMicrophoneSource(const RVAudioCaptureConfiguration& configuration)
    : audioCaptureConfiguration_(configuration) {}

// The order matters: the capture format must exist before the accepted format (derived from it)
// and before the engine (built with it).
void RVMicrophoneSource::setUp() {
    RVLogDebug(kRVLogTagCapture, "init:%p", static_cast<const void*>(this));
    isRunning_ = false;
    muted_ = false;
    inputGain_ = 0.0f;
    allowAudioMixWithOthers_ = false;
    acousticEchoCancellationEnable_ = audioCaptureConfiguration_.acousticEchoCancellationEnable();
    interruptionCallbackQueue_ = platform::DispatchQueue::create("rova.audio.interruption.queue");
    setupCaptureASBD();
    setupAcceptedASBD();
    audioEngineInit();
    addObservers();
}

// Observers are dropped before the engine is torn down. audioEngineStopAndRelease then stops
// capture, closes the music, removes receivers and filters, and releases the engine last.
RVMicrophoneSource::~RVMicrophoneSource() {
    removeObservers();
    audioEngineStopAndRelease();
    captureASBD_.reset();
    destASBD_.reset();
    RVLogDebug(kRVLogTagCapture, "dealloc:%p", static_cast<const void*>(this));
}

// --- formats ---

void RVMicrophoneSource::setupCaptureASBD() {
    captureASBD_ = std::make_unique<AudioStreamBasicDescription>(
        packedInt16(kCaptureSampleRate, uint32_t(audioCaptureConfiguration_.channelsPerFrame())));
}

void RVMicrophoneSource::setupDestASBD() {
    destASBD_ = std::make_unique<AudioStreamBasicDescription>(
        packedInt16(kDestinationSampleRate, uint32_t(audioCaptureConfiguration_.channelsPerFrame())));
}

// Only a signed-integer format changes; any other format comes back as it is. Example: 16000 Hz, 1
// channel, 16-bit gives float plus non-interleaved, 32 bits, 4 bytes per frame, and 1×4 = 4 bytes
// per packet. With 2 channels, the bytes per frame become 8.
AudioStreamBasicDescription RVMicrophoneSource::acceptedFormatFor(const AudioStreamBasicDescription& capture) {
    AudioStreamBasicDescription accepted = capture;
    if (accepted.mFormatFlags & platform::kAudioFormatFlagIsSignedInteger) {
        accepted.mFormatFlags &= ~platform::kAudioFormatFlagIsSignedInteger;
        accepted.mFormatFlags |= platform::kAudioFormatFlagIsFloat | platform::kAudioFormatFlagIsNonInterleaved;
        accepted.mBitsPerChannel = 32;
        accepted.mBytesPerFrame = 4 * accepted.mChannelsPerFrame;
        accepted.mBytesPerPacket = accepted.mFramesPerPacket * accepted.mBytesPerFrame;
    }
    return accepted;
}

// This float format is what each music player is created with in audioPlayerWithFilePath.
void RVMicrophoneSource::setupAcceptedASBD() { acceptedASBD_ = acceptedFormatFor(*captureASBD_); }

// --- engine ---

void RVMicrophoneSource::audioEngineInit() {
    // create may return null. Every later use of audioController_ checks for null, so a source
    // without an engine still exists and answers its getters.
    audioController_ = platform::AudioController::create(*captureASBD_, true);
    playthroughChannel_ = std::make_shared<platform::AudioPlaythroughChannel>();
    if (audioController_) {
        // When the engine's input has a different channel count from its client format, the mixer
        // is told the input source's own layout so it can accept those blocks.
        mixer_ = platform::AudioMixerBuffer::create(audioController_->audioDescription());
        const auto& input = audioController_->inputAudioDescription();
        if (audioController_->inputEnabled() && audioController_->audioInputAvailable() &&
            input.mChannelsPerFrame != audioController_->audioDescription().mChannelsPerFrame)
            mixer_->setAudioDescription(platform::kAudioSourceInput, input);
        buffer_ = platform::createAudioBufferList(audioController_->audioDescription(), 0);
    } else {
        // A capture format the engine cannot run (no channels, or too many): the source
        // exists but never starts.
        RVLogError(kRVLogTagCapture, "audio engine cannot run %u channels", captureASBD_->mChannelsPerFrame);
    }
    // The destination format and the converter are set up even when there is no engine, so
    // destASBD() and audioConverter() are never null after create.
    setupDestASBD();
    audioConverter_ = RVAudioConverter::create();
    // The converter gets only a weak pointer. converterRelay_ is what keeps the relay alive for as
    // long as the source exists.
    converterRelay_ = std::make_shared<ConverterRelay>(this);
    audioConverter_->setDelegate(std::weak_ptr<RVAudioConverterDelegate>(converterRelay_));
    audioConverter_->createAudioConverter(*captureASBD_, *destASBD_);
    audioFilterArray_.clear();
    if (audioController_) audioController_->setEnableBluetoothInput(true);
}

// Without an engine, this sets an error and returns, so startRunning treats the start as failed
// and stays stopped.
void RVMicrophoneSource::audioEngineStart(ErrorPtr* error) {
    if (!audioController_) {
        if (error) *error = platform::Error::make(platform::kAudioControllerErrorDomain, platform::kAudio_ParamError,
                                                  "no audio engine for this capture format");
        return;
    }
    addAudioDeviceStateObserver();
    // Mixing and voice processing are applied from the stored atomics, so values set while stopped
    // take effect at each start.
    audioController_->setAllowMixingWithOtherApps(allowAudioMixWithOthers_.load());
    audioController_->setVoiceProcessingEnabled(acousticEchoCancellationEnable_.load());
    // The source registers as both input and output receiver, so audioCallback receives microphone
    // blocks and the engine's output mix.
    audioController_->addInputReceiver(this);
    audioController_->addOutputReceiver(this);
    audioController_->start(error);
}

void RVMicrophoneSource::audioEngineStop() {
    // Route observers are removed even when there is no engine, mirroring audioEngineStart, which
    // adds them before its own null check.
    removeAudioDeviceStateObserver();
    if (!audioController_) return;
    audioController_->stop();
    audioController_->removeInputReceiver(this);
    audioController_->removeOutputReceiver(this);
}

void RVMicrophoneSource::audioEngineStopAndRelease() {
    // stopRunning does nothing if capture is not running. The music player is closed while its
    // engine still exists.
    stopRunning();
    closeCurrentAudio();
    {
        // Held so a route-change callback cannot open the playthrough channel or install filters
        // while they are being removed. All listed filters are removed whatever filtersInstalled_
        // says.
        std::lock_guard<std::mutex> lock(monitorMutex_);
        closePlaythroughChannel();
        if (audioController_) {
            audioController_->removeInputReceiver(this);
            audioController_->removeOutputReceiver(this);
            for (const auto& filter : audioFilterArray_) audioController_->removeInputFilter(filter);
        }
        filtersInstalled_ = false;
        audioFilterArray_.clear();
    }
    playthroughChannel_.reset();
    mixer_.reset();
    buffer_.reset();
    audioController_.reset();
}

// Called by the engine for each receiver registration, with the receiver being this source. The
// acquire load pairs with the release store in startRunning/stopRunning: if the flag is false, the
// block is neither queued nor converted.
void RVMicrophoneSource::audioCallback(platform::AudioReceiver* receiver, platform::AudioController*,
                                       platform::AudioSourceId source, const platform::AudioTimeStamp* time,
                                       uint32_t frames, platform::AudioBufferList* audio) {
    auto* self = static_cast<RVMicrophoneSource*>(receiver);
    if (!self->isRunning_.load(std::memory_order_acquire)) return;
    self->mixer_->enqueue(source, audio, frames, time);
    // Each call queues one block under its source id, then takes out up to 8192 mixed frames.
    // Buffers are reset to null with zero size first, so no pointer from the previous cycle goes
    // into the dequeue.
    uint32_t count = kMaxDequeueFrames;
    auto& list = self->buffer_->list();
    for (auto& b : list.mBuffers) {
        b.mData = nullptr;
        b.mDataByteSize = 0;
    }
    self->mixer_->dequeue(&list, &count, nullptr);
    // A cycle where the mixer has nothing ready yields count 0 and sends nothing to the converter.
    if (count > 0) self->audioConverter_->startConvert(list, count);
}

void RVMicrophoneSource::audioConverterDidGetAudioBuffer(RVAudioConverter&, const platform::AudioBuffer& buffer) {
    // The delegate is locked for each buffer. With no delegate, or one already released, the
    // converted buffer is dropped.
    if (auto d = delegate()) d->microphoneSourceDidGetAudioBuffer(*this, buffer);
}

void RVMicrophoneSource::audioConverterDidFailWithError(RVAudioConverter&, const ErrorPtr& error) {
    // The error is only logged. A null error logs empty text and code 0.
    RVLogError(kRVLogTagCapture, "error : %s, code : %d", error ? error->description : std::string(),
               error ? int(error->code) : 0);
}

// --- start and stop ---

void RVMicrophoneSource::startRunning() {
    RVLogDebug(kRVLogTagCapture, "start:isRunning %d", int(isRunning_.load()));
    // A second start while running is ignored, so receivers and observers are never registered
    // twice.
    if (isRunning_.load()) return;
    ErrorPtr error;
    audioEngineStart(&error);
    if (!error) {
        RVLogInfo(kRVLogTagCapture, "MicrophoneSource: startRunning");
        // Set only after the engine started, so render calls arriving earlier return at the flag
        // check.
        isRunning_.store(true, std::memory_order_release);
    } else {
        RVLogError(kRVLogTagCapture, "error audioEngineStart");
        // Undoes what audioEngineStart did before failing: route observers and the receiver
        // registrations.
        audioEngineStop();
    }
}

void RVMicrophoneSource::stopRunning() {
    RVLogDebug(kRVLogTagCapture, "stop:isRunning %d", int(isRunning_.load()));
    // When not running this returns at once, so audioEngineStop runs only after a successful
    // start.
    if (!isRunning_.load()) return;
    audioEngineStop();
    RVLogInfo(kRVLogTagCapture, "MicrophoneSource: stopRunning");
    isRunning_.store(false, std::memory_order_release);
}

// --- controls ---

void RVMicrophoneSource::setMuted(bool muted) {
    // Muting silences the engine's output and sets the mixer's input volume to 0. Unmuting sets it
    // to 1.0, not to inputGain_. For example, setInputGain(0.5) followed by setMuted(false) leaves
    // the input volume at 1.0, because whichever call comes last wins.
    muted_.store(muted);
    if (audioController_) audioController_->setMuteOutput(muted);
    if (mixer_) mixer_->setVolume(platform::kAudioSourceInput, muted ? 0.0f : 1.0f);
}

void RVMicrophoneSource::setInputGain(float inputGain) {
    inputGain_.store(inputGain);
    if (audioController_) audioController_->setInputGain(inputGain);
    if (mixer_) mixer_->setVolume(platform::kAudioSourceInput, inputGain);
}

void RVMicrophoneSource::setAllowAudioMixWithOthers(bool allow) {
    // exchange returns the previous value, so setting the same value makes no engine call. The new
    // value is stored even without an engine, and audioEngineStart applies it.
    if (allowAudioMixWithOthers_.exchange(allow) == allow) return;
    if (audioController_) audioController_->setAllowMixingWithOtherApps(allow);
}

void RVMicrophoneSource::setAcousticEchoCancellationEnable(bool enable) {
    if (acousticEchoCancellationEnable_.exchange(enable) == enable) return;
    if (audioController_) audioController_->setVoiceProcessingEnabled(enable);
}

void RVMicrophoneSource::setAudioSessionBeginInterruptionCallback(std::function<void()> callback) {
    // Guarded because handleInterruption reads these callbacks on the notifying thread.
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    audioSessionBeginInterruptionCallback_ = std::move(callback);
}

void RVMicrophoneSource::setAudioSessionEndInterruptionCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    audioSessionEndInterruptionCallback_ = std::move(callback);
}

// --- permission ---

uint64_t RVMicrophoneSource::deviceAuthorizationStatus() {
    // Asks the platform session directly. The request below goes through RVAudioSession, which
    // forwards to a communication session when one is registered. Granted maps to 3, denied to 2,
    // and every other answer to 0.
    switch (platform::AudioSession::sharedInstance()->recordPermission()) {
        case platform::kAudioSessionRecordPermissionGranted:
            return 3;
        case platform::kAudioSessionRecordPermissionDenied:
            return 2;
        default:
            return 0;
    }
}

void RVMicrophoneSource::requestDeviceAccessWithCompletionHandler(std::function<void(bool granted)> handler) {
    RVAudioSession::sharedInstance()->requestRecordPermission([handler = std::move(handler)](bool granted) {
        RVLogInfo(kRVLogTagCapture, "request microphone access : %d", int(granted));
        // The handler is copied into the main-queue block. An empty handler gets only the log
        // line.
        if (handler) platform::DispatchQueue::main()->async([handler, granted] { handler(granted); });
    });
}

// --- ear monitoring and input filters ---

bool RVMicrophoneSource::isPlayback() const {
    std::lock_guard<std::mutex> lock(monitorMutex_);
    return playback_;
}

// Turning on opens the playthrough channel only when neither the device speaker nor the device
// microphone is in use (an external route). Turning off closes it. Neither case touches the
// filters; route changes handle those.
void RVMicrophoneSource::setPlayback(bool playback) {
    std::lock_guard<std::mutex> lock(monitorMutex_);
    playback_ = playback;
    const bool speaker = audioController_ && audioController_->playingThroughDeviceSpeaker();
    const bool microphone = audioController_ && audioController_->recordingThroughDeviceMicrophone();
    RVLogDebug(kRVLogTagCapture, "playingThroughDeviceSpeaker : %d, recordingThroughDeviceMicrophone: %d", int(speaker),
               int(microphone));
    if (!playback)
        closePlaythroughChannel();
    else if (!speaker && !microphone)
        openPlaythroughChannel();
}

// Reached from the engine's observers through a weak pointer. The flags are read before the lock
// is taken. A mixed state (one flag true, one false) changes nothing. Plugging in a headset sets
// both flags false and opens filters and playthrough; unplugging sets both true and closes them.
void RVMicrophoneSource::routeFlagChanged(const std::string& key) {
    if (!audioController_) return;
    const bool speaker = audioController_->playingThroughDeviceSpeaker();
    const bool microphone = audioController_->recordingThroughDeviceMicrophone();
    if (key == platform::kPlayingThroughDeviceSpeakerKey)
        RVLogDebug(kRVLogTagCapture, "playingThroughDeviceSpeaker : %d", int(speaker));
    else
        RVLogDebug(kRVLogTagCapture, "recordingThroughDeviceMicrophone : %d", int(microphone));
    std::lock_guard<std::mutex> lock(monitorMutex_);
    if (!playback_) return;
    if (speaker && microphone) {
        closeAudioInputFilter();
        closePlaythroughChannel();
    } else if (!speaker && !microphone) {
        openAudioInputFilter();
        openPlaythroughChannel();
    }
}

void RVMicrophoneSource::openPlaythroughChannel() {
    // Already open (monitoring switched on, then the route reported external): a second
    // registration would play the microphone twice.
    if (!audioController_ || playthroughOpen_) return;
    // Registered both as an input receiver (to get the microphone) and as a channel (to play it).
    // closePlaythroughChannel undoes these in reverse order.
    audioController_->addInputReceiver(playthroughChannel_.get());
    audioController_->addChannels({playthroughChannel_});
    playthroughOpen_ = true;
    RVLogDebug(kRVLogTagCapture, "playthroughChannel opened");
}

void RVMicrophoneSource::closePlaythroughChannel() {
    if (!audioController_ || !playthroughOpen_) return;
    audioController_->removeChannels({playthroughChannel_});
    audioController_->removeInputReceiver(playthroughChannel_.get());
    playthroughOpen_ = false;
    RVLogDebug(kRVLogTagCapture, "playthroughChannel closed");
}

void RVMicrophoneSource::closeAudioInputFilter() {
    // Filters are removed only if installed, and the flag is cleared either way, so no filter is
    // removed twice.
    if (audioController_ && filtersInstalled_)
        for (const auto& filter : audioFilterArray_) audioController_->removeInputFilter(filter);
    filtersInstalled_ = false;
    RVLogDebug(kRVLogTagCapture, "audioInputFilter closed, filter count: %lu", static_cast<unsigned long>(audioFilterArray_.size()));
}

void RVMicrophoneSource::openAudioInputFilter() {
    // Installed already: the route went external again while they were on.
    if (!audioController_ || filtersInstalled_) return;
    // With an empty list, filtersInstalled_ stays false, so a later call with new filters still
    // installs them.
    if (!audioFilterArray_.empty()) {
        for (const auto& filter : audioFilterArray_) audioController_->addInputFilter(filter);
        filtersInstalled_ = true;
    }
    RVLogDebug(kRVLogTagCapture, "audioInputFilter opened, filter count: %lu", static_cast<unsigned long>(audioFilterArray_.size()));
}

void RVMicrophoneSource::replaceAudioInputFilters(std::vector<std::shared_ptr<platform::AudioFilter>> filters) {
    std::lock_guard<std::mutex> lock(monitorMutex_);
    // The old filters leave the engine before the vector that names them is replaced. Null entries
    // are then erased, so the engine is never given a null filter.
    closeAudioInputFilter();
    audioFilterArray_ = std::move(filters);
    std::erase(audioFilterArray_, nullptr);
    RVLogDebug(kRVLogTagCapture, "audioInputFilter updated, filter count: %lu", static_cast<unsigned long>(audioFilterArray_.size()));
    // Installs the filters whatever the playback state or route. A later route change with ear
    // monitoring on may take them off again.
    openAudioInputFilter();
}

void RVMicrophoneSource::setAudioEffectConfigurations(
    const std::vector<std::shared_ptr<RVAudioEffectConfiguration>>& configurations) {
    RVAudioEffectConfiguration::FilterArray filters;
    // Each non-null configuration is given the same array in list order. Null entries are skipped.
    for (const auto& configuration : configurations)
        if (configuration) configuration->configureWithFilters(filters);
    replaceAudioInputFilters(std::move(filters));
}

std::shared_ptr<RVAudioPlayer> RVMicrophoneSource::audioPlayerWithFilePath(const std::string& path) {
    // The previous music leaves the engine before the next one comes in: a player that
    // were only dropped would leave its file playing with nothing to stop it.
    closeCurrentAudio();
    // Built with the float accepted format and bound to the current engine, which may be null.
    auto player = RVAudioPlayer::create(acceptedASBD_);
    player->bindAudioEngine(audioController_);
    player->setAudioFilePath(path);
    // The lock is taken only to store the player. closeCurrentAudio above took and released it on
    // its own.
    std::lock_guard<std::mutex> lock(playerMutex_);
    audioPlayer_ = player;
    return player;
}

void RVMicrophoneSource::closeCurrentAudio() {
    std::shared_ptr<RVAudioPlayer> player;
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        // The player is moved out under the lock and stopped outside it, so stopAndRelease never
        // runs with playerMutex_ held.
        player = std::move(audioPlayer_);
    }
    if (player) player->stopAndRelease();
}

std::shared_ptr<RVAudioPlayer> RVMicrophoneSource::audioPlayer() const {
    std::lock_guard<std::mutex> lock(playerMutex_);
    return audioPlayer_;
}

// --- observation ---

void RVMicrophoneSource::addAudioDeviceStateObserver() {
    if (!audioController_) return;
    // A weak capture, so these subscriptions do not keep the source alive. The list is cleared
    // first, so after a start it holds just these two subscriptions.
    std::weak_ptr<RVMicrophoneSource> weak = weak_from_this();
    auto changed = [weak](const std::string& key) {
        if (auto self = weak.lock()) self->routeFlagChanged(key);
    };
    routeObservers_.clear();
    routeObservers_.push_back(audioController_->addObserver(platform::kPlayingThroughDeviceSpeakerKey, changed));
    routeObservers_.push_back(audioController_->addObserver(platform::kRecordingThroughDeviceMicrophoneKey, changed));
}

void RVMicrophoneSource::removeAudioDeviceStateObserver() { routeObservers_.clear(); }

void RVMicrophoneSource::addObservers() {
    std::weak_ptr<RVMicrophoneSource> weak = weak_from_this();
    auto& center = NotificationCenter::defaultCenter();
    // Runs only inside addObservers, hence the capture by reference. Each stored handler captures
    // the weak pointer and the member pointer by value.
    auto observe = [&](const char* name, void (RVMicrophoneSource::*handler)(const Notification&)) {
        observers_.push_back(center.addObserver(name, [weak, handler](const Notification& n) {
            if (auto self = weak.lock()) (self.get()->*handler)(n);
        }));
    };
    // Both interruption notifications share one handler, which tells them apart by name. A
    // recreated graph and an engine error likewise share one handler.
    observe(platform::kAudioEngineInterruptionBeganNotification, &RVMicrophoneSource::handleInterruption);
    observe(platform::kAudioEngineInterruptionEndedNotification, &RVMicrophoneSource::handleInterruption);
    observe(platform::kAudioSessionRouteChangeNotification, &RVMicrophoneSource::handleRouteChange);
    observe(platform::kAudioControllerDidRecreateGraphNotification, &RVMicrophoneSource::handleAudioComponentCreationFailure);
    observe(platform::kAudioControllerErrorOccurredNotification, &RVMicrophoneSource::handleAudioComponentCreationFailure);
    observe(platform::kAudioSessionMediaServicesWereResetNotification, &RVMicrophoneSource::handleMediaServicesWereReset);
}

void RVMicrophoneSource::removeObservers() { observers_.clear(); }

void RVMicrophoneSource::handleInterruption(const Notification& notification) {
    // The callback is copied under the lock and run after releasing it, so a callback may call the
    // setters, which take callbacksMutex_, without deadlock. An unknown name runs nothing and logs
    // an empty reason.
    std::function<void()> callback;
    const char* reason = "";
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        if (notification.name == platform::kAudioEngineInterruptionBeganNotification) {
            callback = audioSessionBeginInterruptionCallback_;
            reason = "AVAudioSessionInterruptionTypeBegan";
        } else if (notification.name == platform::kAudioEngineInterruptionEndedNotification) {
            callback = audioSessionEndInterruptionCallback_;
            reason = "AVAudioSessionInterruptionTypeEnded";
        }
    }
    // sync blocks the notifying thread until the callback has run on the interruption queue.
    if (callback) interruptionCallbackQueue_->sync(callback);
    RVLogDebug(kRVLogTagCapture, "handleInterruption: %s reason %s", notification.name, reason);
}

const char* RVMicrophoneSource::routeChangeReasonText(uint64_t reason) {
    // Values not listed, such as 0 or 5, fall through to the default text.
    switch (reason) {
        case 1:
            return "A preferred new audio output path is now available.";
        case 2:
            return "The previous audio output path is no longer available.";
        case 3:
            return "The category of the session object changed.";
        case 4:
            return "The output route was overridden by the app.";
        case 6:
            return "The route changed when the device woke up from sleep.";
        case 7:
            return "The route changed because no suitable route is now available for the specified category.";
        default:
            return "The reason for the change is unknown.";
    }
}

void RVMicrophoneSource::handleRouteChange(const Notification& notification) {
    // A missing reason key gives a null pointer, which is logged as 0, the "unknown" text. Route
    // changes are only logged here; ear monitoring reacts through routeFlagChanged instead.
    const uint64_t* reason = notification.info<uint64_t>(platform::kAudioSessionRouteChangeReasonKey);
    RVLogInfo(kRVLogTagCapture, "handleRouteChange: %s reason %s", notification.name,
              routeChangeReasonText(reason ? *reason : 0));
}

void RVMicrophoneSource::handleAudioComponentCreationFailure(const Notification& notification) {
    RVLogDebug(kRVLogTagCapture, "handleAudioComponentCreationFailure: %s ", notification.name);
    // The posting block captures nothing, so it still runs if the source has been released by
    // then.
    platform::DispatchQueue::main()->async(
        [] { NotificationCenter::defaultCenter().post(RVAudioComponentFailedToCreateNotification); });
}

void RVMicrophoneSource::handleMediaServicesWereReset(const Notification& notification) {
    // The delegate is only told. Nothing is restarted here.
    if (auto d = delegate()) d->microphoneSourceMediaServicesWereReset(*this);
    RVLogDebug(kRVLogTagCapture, "handleMediaServicesWereReset: %s", notification.name);
}
