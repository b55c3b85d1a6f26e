#pragma once
// The audio engine's controller: it renders the microphone and what the program plays in
// cycles of a fixed number of frames, in the client format it was made for.
//
// One render cycle:
//   1. input (when enabled): the input device's audio, times the input gain, in the input
//      format (the client format with the device's channel count); the input filters run
//      on it in the order added; every input receiver gets it (source kAudioSourceInput);
//   2. output: every playing, unmuted channel renders in the client format and is summed
//      with its volume into the main output mix; the mix is silent while the output is
//      muted; every output receiver gets it (source kAudioSourceMainOutput); the output
//      device plays it.
//
// Timing: cycles fall due one cycle length apart on the monotonic clock, and the render
// thread sleeps to each deadline (absolute, so a late wake does not push the later cycles
// back). A thread that wakes late renders every cycle it missed, back to back, up to
// kMaxCatchUpNs of them; a longer stall skips the rest, as a device's buffer would overrun,
// and counts them (skippedCycleCount). While a FakeClock is installed cycles follow it and
// none is skipped.
//
// Real time: the render thread never allocates, locks or waits inside a cycle. Receivers,
// channels and filters are changed from other threads by publishing a new snapshot of the
// graph; a removal returns only once no cycle still uses the old snapshot, so a removed
// receiver is never called after its removal returned (from inside a cycle — a callback
// removing something — the old snapshot is kept until the next change instead).
// The running flag, the settings and the route flags are atomics.
//
// Route flags: playingThroughDeviceSpeaker and recordingThroughDeviceMicrophone follow the
// audio session's route; observers registered for those keys (platform::Observable) are
// told on the thread that changed the route.
//
// Notifications: kAudioControllerDidRecreateGraphNotification after recreateGraph(),
// kAudioControllerErrorOccurredNotification (userInfo "error": ErrorPtr) when the input
// device fails while rendering (posted from the global queue), each with the controller as
// object.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/audio/AudioDevices.h>
#include <tidecast/platform/audio/AudioTypes.h>
#include <tidecast/platform/audio/PCMBuffers.h>
#include <tidecast/platform/runtime/Error.h>
#include <tidecast/platform/runtime/Observable.h>
#include <tidecast/platform/runtime/Subscription.h>

namespace platform {

// Which render cycles fall due when (see AudioController): a value the render thread keeps.
struct TIDECAST_API AudioRenderSchedule {
    uint64_t cycleNs = 0;           // one cycle's length
    uint64_t maxCatchUpCycles = 0;  // most cycles rendered at one wake; 0: no bound
    uint64_t next = 0;              // when the next cycle falls due (monotonic ns)

    struct Due {
        uint64_t render = 0;   // cycles to render now, back to back
        uint64_t skipped = 0;  // cycles given up beyond the bound
        friend bool operator==(const Due&, const Due&) = default;
    };
    // The cycles due at `now` (none before `next`); `next` moves past all of them.
    Due due(uint64_t now);
};

inline constexpr char kAudioControllerDidRecreateGraphNotification[] = "platform.audio.engine.didRecreateGraph";
inline constexpr char kAudioControllerErrorOccurredNotification[] = "platform.audio.engine.errorOccurred";
inline constexpr char kAudioControllerErrorKey[] = "error";
inline constexpr char kAudioControllerErrorDomain[] = "platform.audio.engine";

inline constexpr char kPlayingThroughDeviceSpeakerKey[] = "playingThroughDeviceSpeaker";
inline constexpr char kRecordingThroughDeviceMicrophoneKey[] = "recordingThroughDeviceMicrophone";

class TIDECAST_API AudioController : public Observable, public std::enable_shared_from_this<AudioController> {
public:
    static constexpr uint32_t kMaxFramesPerCycle = 4096;
    static constexpr uint64_t kMaxCatchUpNs = 500'000'000;

    // Null when `clientFormat` is not an engine format (see PCMBuffers.h).
    static std::shared_ptr<AudioController> create(const AudioStreamBasicDescription& clientFormat,
                                                   bool inputEnabled);
    ~AudioController() override;

    const AudioStreamBasicDescription& audioDescription() const { return clientFormat_; }
    const AudioStreamBasicDescription& inputAudioDescription() const { return inputFormat_; }
    bool inputEnabled() const { return inputEnabled_; }
    bool audioInputAvailable() const;
    uint32_t framesPerCycle() const { return framesPerCycle_.load(); }

    // Settings; each takes effect on a running engine (the session options at once, the
    // rest from the next cycle).
    void setEnableBluetoothInput(bool enable);
    bool enableBluetoothInput() const { return bluetoothInput_.load(); }
    void setAllowMixingWithOtherApps(bool allow);
    bool allowMixingWithOtherApps() const { return allowMixing_.load(); }
    // Voice processing (echo cancellation) is recorded and shown in the session's mode; the
    // synthetic devices have no echo to cancel.
    void setVoiceProcessingEnabled(bool enable);
    bool voiceProcessingEnabled() const { return voiceProcessing_.load(); }
    void setMuteOutput(bool mute) { muteOutput_.store(mute); }
    bool muteOutput() const { return muteOutput_.load(); }
    // Linear factor on the captured input (1.0 at start).
    void setInputGain(float gain) { inputGain_.store(gain); }
    float inputGain() const { return inputGain_.load(); }

    void addInputReceiver(AudioReceiver* receiver);
    void removeInputReceiver(AudioReceiver* receiver);
    void addOutputReceiver(AudioReceiver* receiver);
    void removeOutputReceiver(AudioReceiver* receiver);
    // A channel added twice plays twice; removing removes one entry per element.
    void addChannels(const std::vector<std::shared_ptr<AudioChannel>>& channels);
    void removeChannels(const std::vector<std::shared_ptr<AudioChannel>>& channels);
    // A filter added twice runs twice; removing removes its first entry.
    void addInputFilter(const std::shared_ptr<AudioFilter>& filter);
    void removeInputFilter(const std::shared_ptr<AudioFilter>& filter);

    std::vector<std::shared_ptr<AudioChannel>> channels() const;
    std::vector<std::shared_ptr<AudioFilter>> inputFilters() const;
    size_t inputReceiverCount() const;
    size_t outputReceiverCount() const;

    // Opens the devices and starts rendering; false with `error` set when a device cannot
    // be opened or another controller holds them. Starting a running engine does nothing.
    bool start(ErrorPtr* error);
    // No cycle runs once this returns.
    void stop();
    bool running() const { return running_.load(); }

    bool playingThroughDeviceSpeaker() const { return playingThroughSpeaker_.load(); }
    bool recordingThroughDeviceMicrophone() const { return recordingThroughMicrophone_.load(); }

    // Reopens the devices of a running engine between two cycles and posts
    // kAudioControllerDidRecreateGraphNotification (what the platform does after a hardware
    // configuration change).
    void recreateGraph();

    // Manual render mode: runs up to `count` cycles on the calling thread; the number run
    // (0 while stopped or interrupted).
    size_t renderCycles(size_t count);
    // Whether the running engine is rendered by hand (AudioHardware's render mode at start):
    // then nothing waits on a deadline, and what plugs in may wait for its data.
    bool rendersByHand() const { return manual_.load(); }
    // Cycles rendered since creation.
    uint64_t cycleCount() const { return cycles_.load(); }
    // Cycles the render thread gave up after stalls longer than kMaxCatchUpNs.
    uint64_t skippedCycleCount() const { return skippedCycles_.load(); }

    struct Graph;

private:
    AudioController(const AudioStreamBasicDescription& clientFormat, bool inputEnabled);
    void setUp();
    void applySessionOptions();
    void updateRouteFlags();
    void renderCycle();
    void renderLoop();
    bool openDevices(ErrorPtr* error);
    void closeDevices();
    void stopRendering();
    void startRendering();
    void changeGraph(const std::function<void(Graph&)>& change);
    void waitForCycleOut();
    bool onRenderThread() const;
    static OSStatus filterProducer(void* token, AudioBufferList* audio, uint32_t* frames);

    AudioStreamBasicDescription clientFormat_;
    AudioStreamBasicDescription inputFormat_;
    bool inputEnabled_;
    std::atomic<uint32_t> framesPerCycle_{256};

    std::atomic<bool> bluetoothInput_{false};
    std::atomic<bool> allowMixing_{false};
    std::atomic<bool> voiceProcessing_{false};
    std::atomic<bool> muteOutput_{false};
    std::atomic<float> inputGain_{1.0f};
    std::atomic<bool> playingThroughSpeaker_{true};
    std::atomic<bool> recordingThroughMicrophone_{true};

    // Control side. lifecycleMutex_ orders start, stop and recreateGraph; controlMutex_
    // guards the graph; routeMutex_ orders route-flag updates (their observers may change
    // the route again, hence recursive). The render thread takes none of them.
    std::mutex lifecycleMutex_;
    mutable std::mutex controlMutex_;
    std::recursive_mutex routeMutex_;
    std::unique_ptr<Graph> graph_;
    std::vector<std::unique_ptr<Graph>> retired_;
    std::shared_ptr<AudioInputDevice> inputDevice_;
    std::shared_ptr<AudioOutputDevice> outputDevice_;
    std::atomic<bool> manual_{false};
    std::thread thread_;
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool stopThread_ = false;
    Subscription routeObserver_;
    Subscription interruptionBegan_;
    Subscription interruptionEnded_;

    // Shared with the render thread.
    std::atomic<Graph*> current_{nullptr};
    std::atomic<bool> running_{false};
    std::atomic<bool> suspended_{false};
    std::atomic<uint64_t> renderSeq_{0};  // odd while a cycle runs
    std::atomic<uint64_t> cycles_{0};
    std::atomic<uint64_t> skippedCycles_{0};
    std::atomic<bool> inputFailed_{false};

    // Render thread only.
    double sampleTime_ = 0;
    FloatPlanes devicePlanes_;
    FloatPlanes inputPlanes_;
    FloatPlanes channelPlanes_;
    FloatPlanes mixPlanes_;
    std::unique_ptr<AudioBufferListStorage> inputStore_;
    std::unique_ptr<AudioBufferListStorage> channelStore_;
    std::unique_ptr<AudioBufferListStorage> outputStore_;
    AudioBufferList filterList_;
    uint32_t filterFrames_ = 0;
};

}  // namespace platform
