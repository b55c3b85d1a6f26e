#pragma once
// The process's audio session: the state an application's audio set-up keeps (category,
// options, mode, preferred values, the current route, record permission) and the
// notifications it posts (interruptions, route changes with their reason, a reset of the
// media services).
//
// AudioSessionInterface lists every operation a session answers, so a wrapper can forward
// to either kind of session: the platform's own (AudioSession::sharedInstance()) or a
// communication library's session (CommunicationAudioSession), which an application makes
// known with registerCommunicationSession() by registering it.
//
// What the desktop does not decide for a program, the program (or a test) sets here: the route (headset, speaker,
// Bluetooth), the answer to the next permission request, interruptions and media resets.
// Every operation may be called from any thread; notifications are posted on the caller's
// thread after the state changed, never under the session's lock.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/runtime/Error.h>

namespace platform {

struct TIDECAST_API AudioSessionPortDescription {
    std::string portType;
    std::string portName;
    std::string UID;
    bool operator==(const AudioSessionPortDescription&) const = default;
};

struct TIDECAST_API AudioSessionRouteDescription {
    std::vector<AudioSessionPortDescription> inputs;
    std::vector<AudioSessionPortDescription> outputs;
    bool operator==(const AudioSessionRouteDescription&) const = default;
};

struct TIDECAST_API AudioSessionDataSourceDescription {
    uint64_t dataSourceID = 0;
    std::string dataSourceName;
    bool operator==(const AudioSessionDataSourceDescription&) const = default;
};

// Port types.
inline constexpr char kAudioSessionPortBuiltInMic[] = "MicrophoneBuiltIn";
inline constexpr char kAudioSessionPortHeadsetMic[] = "MicrophoneWired";
inline constexpr char kAudioSessionPortBuiltInSpeaker[] = "Speaker";
inline constexpr char kAudioSessionPortBuiltInReceiver[] = "Receiver";
inline constexpr char kAudioSessionPortHeadphones[] = "Headphones";
inline constexpr char kAudioSessionPortBluetoothHFP[] = "BluetoothHFP";
inline constexpr char kAudioSessionPortBluetoothA2DP[] = "BluetoothA2DPOutput";

// Categories and modes: what the application says it does with audio. The texts are the
// phone platform's names for them ("AVAudioSession..."), kept because logs, notifications
// and records carry them; on Linux they are plain words that tell no sound server anything.
// The audio engine (AudioController) sets PlayAndRecord or Playback as it records or not,
// and VoiceChat or Default as it processes voice or not, so a program can read what it does.
inline constexpr char kAudioSessionCategoryAmbient[] = "AVAudioSessionCategoryAmbient";
inline constexpr char kAudioSessionCategorySoloAmbient[] = "AVAudioSessionCategorySoloAmbient";
inline constexpr char kAudioSessionCategoryPlayback[] = "AVAudioSessionCategoryPlayback";
inline constexpr char kAudioSessionCategoryRecord[] = "AVAudioSessionCategoryRecord";
inline constexpr char kAudioSessionCategoryPlayAndRecord[] = "AVAudioSessionCategoryPlayAndRecord";
inline constexpr char kAudioSessionCategoryMultiRoute[] = "AVAudioSessionCategoryMultiRoute";
inline constexpr char kAudioSessionModeDefault[] = "AVAudioSessionModeDefault";
inline constexpr char kAudioSessionModeVoiceChat[] = "AVAudioSessionModeVoiceChat";
inline constexpr char kAudioSessionModeVideoRecording[] = "AVAudioSessionModeVideoRecording";
inline constexpr char kAudioSessionModeMeasurement[] = "AVAudioSessionModeMeasurement";
inline constexpr char kAudioSessionModeVideoChat[] = "AVAudioSessionModeVideoChat";

// Category options.
inline constexpr uint64_t kAudioSessionCategoryOptionMixWithOthers = 0x1;
inline constexpr uint64_t kAudioSessionCategoryOptionDuckOthers = 0x2;
inline constexpr uint64_t kAudioSessionCategoryOptionAllowBluetooth = 0x4;
inline constexpr uint64_t kAudioSessionCategoryOptionDefaultToSpeaker = 0x8;
// setActive options; port override.
inline constexpr uint64_t kAudioSessionSetActiveOptionNotifyOthersOnDeactivation = 1;
inline constexpr uint64_t kAudioSessionPortOverrideNone = 0;
inline constexpr uint64_t kAudioSessionPortOverrideSpeaker = 0x73706b72;  // 'spkr'

// Record permission values.
inline constexpr uint64_t kAudioSessionRecordPermissionUndetermined = 0x756e6474;  // 'undt'
inline constexpr uint64_t kAudioSessionRecordPermissionDenied = 0x64656e79;        // 'deny'
inline constexpr uint64_t kAudioSessionRecordPermissionGranted = 0x67726e74;       // 'grnt'

// Route-change reasons (the value under kAudioSessionRouteChangeReasonKey, as uint64_t).
enum AudioSessionRouteChangeReason : uint64_t {
    kAudioSessionRouteChangeReasonUnknown = 0,
    kAudioSessionRouteChangeReasonNewDeviceAvailable = 1,
    kAudioSessionRouteChangeReasonOldDeviceUnavailable = 2,
    kAudioSessionRouteChangeReasonCategoryChange = 3,
    kAudioSessionRouteChangeReasonOverride = 4,
    kAudioSessionRouteChangeReasonWakeFromSleep = 6,
    kAudioSessionRouteChangeReasonNoSuitableRouteForCategory = 7,
    kAudioSessionRouteChangeReasonRouteConfigurationChange = 8,
};

// Notifications (posted with the platform session as object, except where said). The names
// are the phone platform's; here nothing outside the process sends them: the session posts
// them when a program (or a test) changes the route, begins or ends an interruption or resets
// the media services through the methods below.
inline constexpr char kAudioSessionInterruptionNotification[] = "AVAudioSessionInterruptionNotification";
inline constexpr char kAudioSessionInterruptionTypeKey[] = "AVAudioSessionInterruptionTypeKey";  // uint64_t: 1 began, 0 ended
inline constexpr char kAudioSessionRouteChangeNotification[] = "AVAudioSessionRouteChangeNotification";
inline constexpr char kAudioSessionRouteChangeReasonKey[] = "AVAudioSessionRouteChangeReasonKey";
inline constexpr char kAudioSessionMediaServicesWereResetNotification[] =
    "AVAudioSessionMediaServicesWereResetNotification";
// The engine's own interruption notifications, posted together with the one above.
inline constexpr char kAudioEngineInterruptionBeganNotification[] = "platform.audio.engine.interruptionBegan";
inline constexpr char kAudioEngineInterruptionEndedNotification[] = "platform.audio.engine.interruptionEnded";

inline constexpr char kAudioSessionErrorDomain[] = "platform.audio.session";

class AudioSession;

// Every operation of an audio session. `error` may be null.
class TIDECAST_API AudioSessionInterface {
public:
    virtual ~AudioSessionInterface() = default;

    virtual bool setActive(bool active, ErrorPtr* error) = 0;
    virtual bool setActive(bool active, uint64_t options, ErrorPtr* error) = 0;
    virtual std::vector<std::string> availableCategories() = 0;
    virtual bool setCategory(const std::string& category, ErrorPtr* error) = 0;
    virtual bool setCategory(const std::string& category, uint64_t options, ErrorPtr* error) = 0;
    virtual std::string category() = 0;
    virtual uint64_t categoryOptions() = 0;
    virtual std::vector<std::string> availableModes() = 0;
    virtual bool setMode(const std::string& mode, ErrorPtr* error) = 0;
    virtual std::string mode() = 0;
    virtual uint64_t recordPermission() = 0;
    virtual void requestRecordPermission(std::function<void(bool granted)> response) = 0;
    virtual bool overrideOutputAudioPort(uint64_t portOverride, ErrorPtr* error) = 0;
    virtual bool isOtherAudioPlaying() = 0;
    virtual bool secondaryAudioShouldBeSilencedHint() = 0;
    virtual AudioSessionRouteDescription currentRoute() = 0;
    virtual bool setPreferredInput(const AudioSessionPortDescription& input, ErrorPtr* error) = 0;
    virtual AudioSessionPortDescription preferredInput() = 0;
    virtual std::vector<AudioSessionPortDescription> availableInputs() = 0;
    virtual bool setPreferredSampleRate(double rate, ErrorPtr* error) = 0;
    virtual double preferredSampleRate() = 0;
    virtual bool setPreferredIOBufferDuration(double seconds, ErrorPtr* error) = 0;
    virtual double preferredIOBufferDuration() = 0;
    virtual bool setPreferredInputNumberOfChannels(int64_t count, ErrorPtr* error) = 0;
    virtual int64_t preferredInputNumberOfChannels() = 0;
    virtual bool setPreferredOutputNumberOfChannels(int64_t count, ErrorPtr* error) = 0;
    virtual int64_t preferredOutputNumberOfChannels() = 0;
    virtual int64_t maximumInputNumberOfChannels() = 0;
    virtual int64_t maximumOutputNumberOfChannels() = 0;
    virtual bool setInputGain(float gain, ErrorPtr* error) = 0;
    virtual float inputGain() = 0;
    virtual bool isInputGainSettable() = 0;
    virtual bool isInputAvailable() = 0;
    virtual std::vector<AudioSessionDataSourceDescription> inputDataSources() = 0;
    virtual AudioSessionDataSourceDescription inputDataSource() = 0;
    virtual bool setInputDataSource(const AudioSessionDataSourceDescription& source, ErrorPtr* error) = 0;
    virtual std::vector<AudioSessionDataSourceDescription> outputDataSources() = 0;
    virtual AudioSessionDataSourceDescription outputDataSource() = 0;
    virtual bool setOutputDataSource(const AudioSessionDataSourceDescription& source, ErrorPtr* error) = 0;
    virtual double sampleRate() = 0;
    virtual int64_t inputNumberOfChannels() = 0;
    virtual int64_t outputNumberOfChannels() = 0;
    virtual float outputVolume() = 0;
    virtual double inputLatency() = 0;
    virtual double outputLatency() = 0;
    virtual double IOBufferDuration() = 0;
};

// A communication library's session: it owns a platform session and wants changes
// bracketed by its configuration lock.
class TIDECAST_API CommunicationAudioSession : public AudioSessionInterface {
public:
    virtual void lockForConfiguration() = 0;
    virtual void unlockForConfiguration() = 0;
    virtual std::shared_ptr<AudioSession> session() = 0;
};

// What is plugged in. The route follows: Bluetooth (input too when the category allows
// Bluetooth), else a wired headset with its microphone, else the built-in microphone and
// the speaker (or the receiver when `speaker` is off).
struct TIDECAST_API AudioRouteFlags {
    bool headset = false;
    bool speaker = true;
    bool bluetooth = false;
    bool operator==(const AudioRouteFlags&) const = default;
};

class TIDECAST_API AudioSession : public AudioSessionInterface, public std::enable_shared_from_this<AudioSession> {
public:
    static std::shared_ptr<AudioSession> sharedInstance();

    // The communication library's shared session, or null when none is registered.
    static void registerCommunicationSession(std::shared_ptr<CommunicationAudioSession> sharedSession);
    static void unregisterCommunicationSession();
    static std::shared_ptr<CommunicationAudioSession> registeredCommunicationSession();

    // --- the route, permission and interruptions, set by programs and tests ---
    // Changes the route and, when it differs, posts the route change with `reason`, or
    // with 1 (new device) / 2 (old device gone) by whether a device came or went.
    void setRouteFlags(const AudioRouteFlags& flags);
    void setRouteFlags(const AudioRouteFlags& flags, AudioSessionRouteChangeReason reason);
    AudioRouteFlags routeFlags();
    // The answer the next permission request gets while permission is undetermined.
    void setRecordPermissionAnswer(bool granted);
    // Back to undetermined (the next request asks again).
    void resetRecordPermission();
    void beginInterruption();
    void endInterruption();
    void resetMediaServices();
    // Back to the state of a new process (route, category, permission, preferences).
    void resetForTesting();

    // --- AudioSessionInterface ---
    bool setActive(bool active, ErrorPtr* error) override;
    bool setActive(bool active, uint64_t options, ErrorPtr* error) override;
    std::vector<std::string> availableCategories() override;
    bool setCategory(const std::string& category, ErrorPtr* error) override;
    bool setCategory(const std::string& category, uint64_t options, ErrorPtr* error) override;
    std::string category() override;
    uint64_t categoryOptions() override;
    std::vector<std::string> availableModes() override;
    bool setMode(const std::string& mode, ErrorPtr* error) override;
    std::string mode() override;
    uint64_t recordPermission() override;
    // Answers on the global queue.
    void requestRecordPermission(std::function<void(bool granted)> response) override;
    bool overrideOutputAudioPort(uint64_t portOverride, ErrorPtr* error) override;
    bool isOtherAudioPlaying() override { return false; }
    bool secondaryAudioShouldBeSilencedHint() override { return false; }
    AudioSessionRouteDescription currentRoute() override;
    bool setPreferredInput(const AudioSessionPortDescription& input, ErrorPtr* error) override;
    AudioSessionPortDescription preferredInput() override;
    std::vector<AudioSessionPortDescription> availableInputs() override;
    bool setPreferredSampleRate(double rate, ErrorPtr* error) override;
    double preferredSampleRate() override;
    bool setPreferredIOBufferDuration(double seconds, ErrorPtr* error) override;
    double preferredIOBufferDuration() override;
    bool setPreferredInputNumberOfChannels(int64_t count, ErrorPtr* error) override;
    int64_t preferredInputNumberOfChannels() override;
    bool setPreferredOutputNumberOfChannels(int64_t count, ErrorPtr* error) override;
    int64_t preferredOutputNumberOfChannels() override;
    int64_t maximumInputNumberOfChannels() override { return 2; }
    int64_t maximumOutputNumberOfChannels() override { return 2; }
    bool setInputGain(float gain, ErrorPtr* error) override;
    float inputGain() override;
    bool isInputGainSettable() override { return true; }
    bool isInputAvailable() override;
    std::vector<AudioSessionDataSourceDescription> inputDataSources() override;
    AudioSessionDataSourceDescription inputDataSource() override;
    bool setInputDataSource(const AudioSessionDataSourceDescription& source, ErrorPtr* error) override;
    std::vector<AudioSessionDataSourceDescription> outputDataSources() override;
    AudioSessionDataSourceDescription outputDataSource() override;
    bool setOutputDataSource(const AudioSessionDataSourceDescription& source, ErrorPtr* error) override;
    double sampleRate() override;
    int64_t inputNumberOfChannels() override;
    int64_t outputNumberOfChannels() override;
    float outputVolume() override { return 1.0f; }
    double inputLatency() override;
    double outputLatency() override;
    double IOBufferDuration() override;

    AudioSession();

private:
    struct State {
        bool active = false;
        std::string category = kAudioSessionCategorySoloAmbient;
        uint64_t options = 0;
        std::string mode = kAudioSessionModeDefault;
        uint64_t permission = kAudioSessionRecordPermissionUndetermined;
        bool permissionAnswer = true;
        AudioRouteFlags flags;
        bool speakerOverride = false;
        std::string preferredInputType;
        double preferredSampleRate = 0;
        double preferredIOBufferDuration = 0;
        int64_t preferredInputChannels = 0;
        int64_t preferredOutputChannels = 0;
        float inputGain = 1.0f;
        uint64_t inputDataSourceID = 0;
        uint64_t outputDataSourceID = 0;
    };
    static AudioSessionRouteDescription routeFor(const State& s);
    // Applies `change` under the lock and posts a route change with `reason` when the route
    // moved.
    bool changeState(const std::function<void(State&)>& change, AudioSessionRouteChangeReason reason);
    void postInterruption(bool began);
    static ErrorPtr makeError(long code, const std::string& text);

    std::mutex mutex_;
    State state_;
};

}  // namespace platform
