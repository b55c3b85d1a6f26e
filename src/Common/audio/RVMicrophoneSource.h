#pragma once
// Captures the microphone for a live stream through the audio engine.
//  - Capture runs at 16000 Hz, 16-bit signed interleaved, with the configuration's channel
//    count (the engine's client format). The source is the engine's input and output
//    receiver: on the render thread it queues each block of microphone input (source 1) and
//    of the engine's output mix (music, ear monitoring) into its mixer buffer, takes out
//    whatever the mixer has mixed, converts it to 48000 Hz and hands each converted buffer
//    to the delegate, still on the render thread.
//  - The running flag is read on the render thread without a lock (an atomic): start and
//    stop take effect from the next render call; once stopRunning returns no buffer reaches
//    the delegate.
//  - Ear monitoring (setPlayback) plays the microphone back through the playthrough channel
//    while the route is external (headset with its own microphone); route changes open and
//    close it, and put the input filters on and off, never twice.
//  - Effects: configurations become the engine's input filters, in order; with ear
//    monitoring on, route changes take them off (built-in route) and put them back
//    (external route), never twice.
//  - Background music: one RVAudioPlayer at a time plays a file as a channel of the
//    engine, so its output receiver mixes the music into the stream.
//  - The engine's notifications are handled as events: interruptions run the application's
//    callbacks on "rova.audio.interruption.queue" while the notifying thread waits; a
//    recreated graph or an engine error posts RVAudioComponentFailedToCreateNotification on
//    the main queue; a reset of the media services goes to the delegate.
// Controls run on the caller's thread. Do not release the source from inside its own
// delegate callback.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tidecast/Common/audio/RVAudioEffectConfiguration.h>
#include <tidecast/Common/audio/RVAudioPlayer.h>
#include <tidecast/Common/audio/RVAudioCaptureConfiguration.h>
#include <tidecast/Common/audio/RVMicrophoneNotifications.h>
#include "encode/RVAudioConverter.h"
#include <tidecast/platform/audio/AudioController.h>
#include "platform/audio/AudioMixerBuffer.h"
#include "platform/audio/AudioPlaythroughChannel.h"
#include <tidecast/platform/audio/PCMBuffers.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/NotificationCenter.h>


class RVMicrophoneSource;

struct RVMicrophoneSourceDelegate {
    virtual ~RVMicrophoneSourceDelegate() = default;
    // 48000 Hz, 16-bit signed interleaved, the capture channel count; valid during the call.
    virtual void microphoneSourceDidGetAudioBuffer(RVMicrophoneSource& source, const platform::AudioBuffer& buffer) {}
    // Never sent; kept for delegates written against it.
    virtual void microphoneSourceTryRestartCaptureError(RVMicrophoneSource& source, const platform::ErrorPtr& error) {}
    virtual void microphoneSourceMediaServicesWereReset(RVMicrophoneSource& source) {}
};

class RVMicrophoneSource : public RVAudioConverterDelegate,
                           public platform::AudioReceiver,
                           public std::enable_shared_from_this<RVMicrophoneSource> {
public:
    static std::shared_ptr<RVMicrophoneSource> create(const RVAudioCaptureConfiguration& audioCaptureConfiguration);
    ~RVMicrophoneSource() override;

    // Device access (answered by the audio session; a test sets its answer there):
    // 0 not determined, 2 denied, 3 authorized.
    static uint64_t deviceAuthorizationStatus();
    // The handler, when given, runs on the main queue with the answer.
    static void requestDeviceAccessWithCompletionHandler(std::function<void(bool granted)> handler);

    void startRunning();
    void stopRunning();
    bool isRunning() const { return isRunning_.load(); }

    void setMuted(bool muted);
    bool isMuted() const { return muted_.load(); }
    void setInputGain(float inputGain);
    float inputGain() const { return inputGain_.load(); }
    void setAllowAudioMixWithOthers(bool allow);
    bool allowAudioMixWithOthers() const { return allowAudioMixWithOthers_.load(); }
    void setAcousticEchoCancellationEnable(bool enable);
    bool acousticEchoCancellationEnable() const { return acousticEchoCancellationEnable_.load(); }
    void setPlayback(bool playback);
    bool isPlayback() const;

    void setAudioSessionBeginInterruptionCallback(std::function<void()> callback);
    void setAudioSessionEndInterruptionCallback(std::function<void()> callback);

    // Replaces the input effect chain with the filters of `configurations`, in order (a
    // configuration listed twice runs twice; an empty list removes every effect); installed
    // whatever the route and whether or not the source runs.
    void setAudioEffectConfigurations(const std::vector<std::shared_ptr<RVAudioEffectConfiguration>>& configurations);
    // Replaces the engine's input filters with `filters`, in order (an empty list removes
    // them all); what setAudioEffectConfigurations installs.
    void replaceAudioInputFilters(std::vector<std::shared_ptr<platform::AudioFilter>> filters);

    // Background music: a player for the file, playing into this source's engine (its
    // channel is mixed into the stream). A player made earlier is stopped and released
    // first, so only one file is ever in the engine.
    std::shared_ptr<RVAudioPlayer> audioPlayerWithFilePath(const std::string& path);
    // Stops and releases the current music player, if any, and forgets it.
    void closeCurrentAudio();
    std::shared_ptr<RVAudioPlayer> audioPlayer() const;

    const platform::AudioStreamBasicDescription* captureASBD() const { return captureASBD_.get(); }
    const platform::AudioStreamBasicDescription* destASBD() const { return destASBD_.get(); }
    const RVAudioCaptureConfiguration& audioCaptureConfiguration() const { return audioCaptureConfiguration_; }
    std::shared_ptr<RVMicrophoneSourceDelegate> delegate() const { return delegate_.load().lock(); }
    void setDelegate(const std::weak_ptr<RVMicrophoneSourceDelegate>& delegate) { delegate_.store(delegate); }
    const std::shared_ptr<platform::AudioController>& audioController() const { return audioController_; }
    const std::shared_ptr<platform::AudioPlaythroughChannel>& playthroughChannel() const { return playthroughChannel_; }
    platform::AudioMixerBuffer* mixer() const { return mixer_.get(); }
    const std::shared_ptr<RVAudioConverter>& audioConverter() const { return audioConverter_; }
    const platform::DispatchQueuePtr& interruptionCallbackQueue() const { return interruptionCallbackQueue_; }
    platform::AudioReceiverCallback receiverCallback() const override { return &RVMicrophoneSource::audioCallback; }

    // The accepted format derived from a capture format: signed integer becomes 32-bit
    // float, non-interleaved.
    static platform::AudioStreamBasicDescription acceptedFormatFor(const platform::AudioStreamBasicDescription& capture);
    // The text logged for a route-change reason.
    static const char* routeChangeReasonText(uint64_t reason);

    // RVAudioConverterDelegate
    void audioConverterDidGetAudioBuffer(RVAudioConverter& converter, const platform::AudioBuffer& buffer) override;
    void audioConverterDidFailWithError(RVAudioConverter& converter, const platform::ErrorPtr& error) override;

private:
    struct ConverterRelay;
    explicit RVMicrophoneSource(const RVAudioCaptureConfiguration& configuration);
    void setUp();
    static void audioCallback(platform::AudioReceiver* receiver, platform::AudioController* controller,
                              platform::AudioSourceId source, const platform::AudioTimeStamp* time, uint32_t frames,
                              platform::AudioBufferList* audio);

    void setupCaptureASBD();
    void setupDestASBD();
    void setupAcceptedASBD();
    void audioEngineInit();
    void audioEngineStart(platform::ErrorPtr* error);
    void audioEngineStop();
    void audioEngineStopAndRelease();
    void addAudioDeviceStateObserver();
    void removeAudioDeviceStateObserver();
    // The two below and the filter pair expect monitorMutex_ held.
    void openPlaythroughChannel();
    void closePlaythroughChannel();
    void openAudioInputFilter();
    void closeAudioInputFilter();
    void addObservers();
    void removeObservers();
    void routeFlagChanged(const std::string& key);
    void handleInterruption(const platform::Notification& notification);
    void handleRouteChange(const platform::Notification& notification);
    void handleAudioComponentCreationFailure(const platform::Notification& notification);
    void handleMediaServicesWereReset(const platform::Notification& notification);

    platform::AudioStreamBasicDescription acceptedASBD_;
    std::unique_ptr<platform::AudioBufferListStorage> buffer_;
    std::atomic<bool> allowAudioMixWithOthers_{false};
    std::atomic<bool> muted_{false};
    std::atomic<bool> acousticEchoCancellationEnable_{false};
    std::atomic<bool> isRunning_{false};
    std::atomic<float> inputGain_{0.0f};
    std::unique_ptr<platform::AudioStreamBasicDescription> captureASBD_;
    std::unique_ptr<platform::AudioStreamBasicDescription> destASBD_;
    RVAudioCaptureConfiguration audioCaptureConfiguration_;
    std::atomic<std::weak_ptr<RVMicrophoneSourceDelegate>> delegate_;
    std::shared_ptr<platform::AudioController> audioController_;
    std::shared_ptr<platform::AudioPlaythroughChannel> playthroughChannel_;
    std::unique_ptr<platform::AudioMixerBuffer> mixer_;
    std::shared_ptr<RVAudioConverter> audioConverter_;
    // The converter's delegate. Its calls on the render thread hold this relay, never the
    // source: a source released meanwhile is then never destroyed on the render thread
    // (which would destroy the engine inside its own cycle).
    std::shared_ptr<ConverterRelay> converterRelay_;
    platform::DispatchQueuePtr interruptionCallbackQueue_;

    std::mutex callbacksMutex_;
    std::function<void()> audioSessionBeginInterruptionCallback_;
    std::function<void()> audioSessionEndInterruptionCallback_;

    // Ear monitoring and the input filters: changed by controls and by route changes.
    mutable std::mutex monitorMutex_;
    bool playback_ = false;
    bool playthroughOpen_ = false;
    bool filtersInstalled_ = false;
    std::vector<std::shared_ptr<platform::AudioFilter>> audioFilterArray_;

    mutable std::mutex playerMutex_;
    std::shared_ptr<RVAudioPlayer> audioPlayer_;

    std::vector<platform::Subscription> observers_;
    std::vector<platform::Subscription> routeObservers_;
};
