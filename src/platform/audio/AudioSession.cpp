/*
 * Models an audio session in memory: one State guarded by mutex_ holds category, options, mode,
 * route flags, preferences and record permission. Setters check their argument against fixed lists
 * or ranges and, when it is rejected, leave the state unchanged, fill error (when given) through
 * makeError with code -50 and return false. routeFor derives the current input and output ports
 * from the flags, category, options and speaker override; changeState applies a mutation and posts
 * a route change notification only when that derived route differs. Interruptions and media
 * service resets only post notifications, and the effective rate, channel counts and buffer
 * duration fall back to fixed defaults while their preference is zero. A separate global slot,
 * under its own mutex, holds the registered communication session.
 */
#include <tidecast/platform/audio/AudioSession.h>

#include <algorithm>
#include <cmath>

#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/NotificationCenter.h>

namespace platform {

namespace {

// Reported by sampleRate while the preferred rate is 0.
constexpr double kHardwareSampleRate = 48000.0;
constexpr double kDefaultIOBufferDuration = 0.016;

// Separate from each session's mutex_; registration and lookup both take it.
std::mutex g_communicationMutex;
std::shared_ptr<CommunicationAudioSession> g_communication;

const std::vector<std::string>& categories() {
    static const std::vector<std::string> all = {kAudioSessionCategoryAmbient,  kAudioSessionCategorySoloAmbient,
                                                 kAudioSessionCategoryPlayback, kAudioSessionCategoryRecord,
                                                 kAudioSessionCategoryPlayAndRecord, kAudioSessionCategoryMultiRoute};
    return all;
}

const std::vector<std::string>& modes() {
    static const std::vector<std::string> all = {kAudioSessionModeDefault, kAudioSessionModeVoiceChat,
                                                 kAudioSessionModeVideoRecording, kAudioSessionModeMeasurement,
                                                 kAudioSessionModeVideoChat};
    return all;
}

const std::vector<AudioSessionDataSourceDescription>& builtInSources() {
    static const std::vector<AudioSessionDataSourceDescription> all = {{1, "Bottom"}, {2, "Front"}, {3, "Back"}};
    return all;
}

// Counts the connected external devices; the built-in speaker flag is not counted.
size_t deviceCount(const AudioRouteFlags& f) { return size_t(f.headset) + size_t(f.bluetooth); }

}  // namespace

std::shared_ptr<AudioSession> AudioSession::sharedInstance() {
    // Created once on first call; every call returns the same object, owned by a shared_ptr, which
    // the shared_from_this calls in the notification paths rely on.
    static const std::shared_ptr<AudioSession> shared = std::make_shared<AudioSession>();
    return shared;
}

AudioSession::AudioSession() = default;

void AudioSession::registerCommunicationSession(std::shared_ptr<CommunicationAudioSession> sharedSession) {
    std::lock_guard<std::mutex> lock(g_communicationMutex);
    g_communication = std::move(sharedSession);
}

// Passing null empties the slot.
void AudioSession::unregisterCommunicationSession() { registerCommunicationSession(nullptr); }

std::shared_ptr<CommunicationAudioSession> AudioSession::registeredCommunicationSession() {
    std::lock_guard<std::mutex> lock(g_communicationMutex);
    // Returns a copy of the shared_ptr, so the caller keeps the session alive even if it is
    // unregistered afterwards.
    return g_communication;
}

ErrorPtr AudioSession::makeError(long code, const std::string& text) {
    return Error::make(kAudioSessionErrorDomain, code, text);
}

AudioSessionRouteDescription AudioSession::routeFor(const State& s) {
    AudioSessionRouteDescription r;
    // Bluetooth serves as input only when all three hold: the flag, the AllowBluetooth option and
    // the PlayAndRecord category; the route then uses HFP for both input and output.
    const bool bluetoothInput = s.flags.bluetooth && (s.options & kAudioSessionCategoryOptionAllowBluetooth) &&
                                s.category == kAudioSessionCategoryPlayAndRecord;
    if (bluetoothInput)
        r.inputs.push_back({kAudioSessionPortBluetoothHFP, "Bluetooth Headset", "bt-hfp"});
    else if (s.flags.headset)
        r.inputs.push_back({kAudioSessionPortHeadsetMic, "Headset Microphone", "wired-mic"});
    else
        r.inputs.push_back({kAudioSessionPortBuiltInMic, "Built-In Microphone", "built-in-mic"});

    if (bluetoothInput)
        r.outputs.push_back({kAudioSessionPortBluetoothHFP, "Bluetooth Headset", "bt-hfp"});
    else if (s.flags.bluetooth)
        r.outputs.push_back({kAudioSessionPortBluetoothA2DP, "Bluetooth Headphones", "bt-a2dp"});
    else if (s.flags.headset)
        r.outputs.push_back({kAudioSessionPortHeadphones, "Headphones", "wired-out"});
    else if (s.flags.speaker || s.speakerOverride ||
             (s.options & kAudioSessionCategoryOptionDefaultToSpeaker) || s.category != kAudioSessionCategoryPlayAndRecord)
        r.outputs.push_back({kAudioSessionPortBuiltInSpeaker, "Speaker", "built-in-speaker"});
    else
        r.outputs.push_back({kAudioSessionPortBuiltInReceiver, "Receiver", "built-in-receiver"});
    return r;
}

// change runs while mutex_ is held, so it must not call the locking accessors (std::mutex is not
// recursive). The notification is posted after the lock is released, and only when the route
// differs, so a change such as setting the speaker flag while a headset is connected posts nothing
// and returns false.
bool AudioSession::changeState(const std::function<void(State&)>& change, AudioSessionRouteChangeReason reason) {
    bool moved = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto before = routeFor(state_);
        change(state_);
        moved = !(routeFor(state_) == before);
    }
    if (moved) {
        NotificationCenter::defaultCenter().post(kAudioSessionRouteChangeNotification, shared_from_this(),
                                                 {{kAudioSessionRouteChangeReasonKey, uint64_t(reason)}});
    }
    return moved;
}

void AudioSession::setRouteFlags(const AudioRouteFlags& flags) {
    AudioRouteFlags before = routeFlags();
    // Equal counts, for example a headset swapped for Bluetooth, are reported as a new device
    // available.
    const auto reason = deviceCount(flags) >= deviceCount(before) ? kAudioSessionRouteChangeReasonNewDeviceAvailable
                                                                   : kAudioSessionRouteChangeReasonOldDeviceUnavailable;
    setRouteFlags(flags, reason);
}

void AudioSession::setRouteFlags(const AudioRouteFlags& flags, AudioSessionRouteChangeReason reason) {
    changeState([&](State& s) { s.flags = flags; }, reason);
}

AudioRouteFlags AudioSession::routeFlags() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.flags;
}

void AudioSession::setRecordPermissionAnswer(bool granted) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only decides what the next undetermined request records; a permission already granted or
    // denied is unchanged.
    state_.permissionAnswer = granted;
}

void AudioSession::resetRecordPermission() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lets the next requestRecordPermission consult the stored answer again.
    state_.permission = kAudioSessionRecordPermissionUndetermined;
}

void AudioSession::postInterruption(bool began) {
    auto& center = NotificationCenter::defaultCenter();
    // Posts the session's interruption notification (type 1 for began, 0 for ended), then the
    // engine's began or ended notification.
    center.post(kAudioSessionInterruptionNotification, shared_from_this(),
                {{kAudioSessionInterruptionTypeKey, uint64_t(began ? 1 : 0)}});
    center.post(began ? kAudioEngineInterruptionBeganNotification : kAudioEngineInterruptionEndedNotification,
                shared_from_this());
}

void AudioSession::beginInterruption() { postInterruption(true); }
void AudioSession::endInterruption() { postInterruption(false); }

void AudioSession::resetMediaServices() {
    NotificationCenter::defaultCenter().post(kAudioSessionMediaServicesWereResetNotification, shared_from_this());
}

void AudioSession::resetForTesting() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Restores every field to its default, including route flags and permission, without posting a
    // route change.
    state_ = State{};
}

bool AudioSession::setActive(bool active, ErrorPtr* error) { return setActive(active, 0, error); }

// Options and error are ignored; the call always succeeds.
bool AudioSession::setActive(bool active, uint64_t, ErrorPtr*) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.active = active;
    return true;
}

std::vector<std::string> AudioSession::availableCategories() { return categories(); }

bool AudioSession::setCategory(const std::string& category, ErrorPtr* error) {
    return setCategory(category, 0, error);
}

bool AudioSession::setCategory(const std::string& category, uint64_t options, ErrorPtr* error) {
    // Options are stored as given, unchecked; the category change posts a notification only if it
    // moves the route.
    if (std::find(categories().begin(), categories().end(), category) == categories().end()) {
        if (error) *error = makeError(-50, "unknown category " + category);
        return false;
    }
    changeState(
        [&](State& s) {
            s.category = category;
            s.options = options;
        },
        kAudioSessionRouteChangeReasonCategoryChange);
    return true;
}

std::string AudioSession::category() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.category;
}

uint64_t AudioSession::categoryOptions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.options;
}

std::vector<std::string> AudioSession::availableModes() { return modes(); }

bool AudioSession::setMode(const std::string& mode, ErrorPtr* error) {
    // Modes do not take part in routeFor, so changing the mode never posts a route change.
    if (std::find(modes().begin(), modes().end(), mode) == modes().end()) {
        if (error) *error = makeError(-50, "unknown mode " + mode);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_.mode = mode;
    return true;
}

std::string AudioSession::mode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.mode;
}

uint64_t AudioSession::recordPermission() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.permission;
}

void AudioSession::requestRecordPermission(std::function<void(bool granted)> response) {
    bool granted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first request decides from permissionAnswer; later ones return the stored decision
        // until resetRecordPermission.
        if (state_.permission == kAudioSessionRecordPermissionUndetermined)
            state_.permission =
                state_.permissionAnswer ? kAudioSessionRecordPermissionGranted : kAudioSessionRecordPermissionDenied;
        granted = state_.permission == kAudioSessionRecordPermissionGranted;
    }
    // The response is scheduled asynchronously on the global dispatch queue rather than called
    // inline; a null response is skipped.
    if (response) DispatchQueue::global()->async([response = std::move(response), granted] { response(granted); });
}

bool AudioSession::overrideOutputAudioPort(uint64_t portOverride, ErrorPtr* error) {
    // Only None and Speaker are accepted; the Speaker override affects the output only when no
    // Bluetooth or wired device takes precedence in routeFor.
    if (portOverride != kAudioSessionPortOverrideNone && portOverride != kAudioSessionPortOverrideSpeaker) {
        if (error) *error = makeError(-50, "unknown port override");
        return false;
    }
    changeState([&](State& s) { s.speakerOverride = portOverride == kAudioSessionPortOverrideSpeaker; },
                kAudioSessionRouteChangeReasonOverride);
    return true;
}

AudioSessionRouteDescription AudioSession::currentRoute() {
    std::lock_guard<std::mutex> lock(mutex_);
    return routeFor(state_);
}

bool AudioSession::setPreferredInput(const AudioSessionPortDescription& input, ErrorPtr* error) {
    // availableInputs takes mutex_ itself, so it is called before locking here. An empty port type
    // skips the check and clears the preference.
    const auto inputs = availableInputs();
    if (!input.portType.empty() && std::find(inputs.begin(), inputs.end(), input) == inputs.end()) {
        if (error) *error = makeError(-50, "input not available");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_.preferredInputType = input.portType;
    return true;
}

AudioSessionPortDescription AudioSession::preferredInput() {
    // Yields an empty description when the stored type is not currently available, for example
    // after a headset is removed; the stored type itself is kept.
    const auto inputs = availableInputs();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : inputs)
        if (p.portType == state_.preferredInputType) return p;
    return {};
}

std::vector<AudioSessionPortDescription> AudioSession::availableInputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The built-in microphone is always listed first; HFP appears with the AllowBluetooth option
    // whatever the category, unlike routeFor.
    std::vector<AudioSessionPortDescription> out = {{kAudioSessionPortBuiltInMic, "Built-In Microphone", "built-in-mic"}};
    if (state_.flags.headset) out.push_back({kAudioSessionPortHeadsetMic, "Headset Microphone", "wired-mic"});
    if (state_.flags.bluetooth && (state_.options & kAudioSessionCategoryOptionAllowBluetooth))
        out.push_back({kAudioSessionPortBluetoothHFP, "Bluetooth Headset", "bt-hfp"});
    return out;
}

bool AudioSession::setPreferredSampleRate(double rate, ErrorPtr* error) {
    // The negated comparison rejects NaN and negatives, isfinite rejects infinity, and 0 is
    // accepted and means the default rate.
    if (!(rate >= 0) || !std::isfinite(rate)) {
        if (error) *error = makeError(-50, "invalid sample rate");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_.preferredSampleRate = rate;
    return true;
}

double AudioSession::preferredSampleRate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.preferredSampleRate;
}

bool AudioSession::setPreferredIOBufferDuration(double seconds, ErrorPtr* error) {
    if (!(seconds >= 0) || !std::isfinite(seconds)) {
        if (error) *error = makeError(-50, "invalid buffer duration");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_.preferredIOBufferDuration = seconds;
    return true;
}

double AudioSession::preferredIOBufferDuration() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.preferredIOBufferDuration;
}

bool AudioSession::setPreferredInputNumberOfChannels(int64_t count, ErrorPtr* error) {
    // 0 is accepted and makes inputNumberOfChannels report 1.
    if (count < 0 || count > maximumInputNumberOfChannels()) {
        if (error) *error = makeError(-50, "invalid channel count");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_.preferredInputChannels = count;
    return true;
}

int64_t AudioSession::preferredInputNumberOfChannels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.preferredInputChannels;
}

bool AudioSession::setPreferredOutputNumberOfChannels(int64_t count, ErrorPtr* error) {
    if (count < 0 || count > maximumOutputNumberOfChannels()) {
        if (error) *error = makeError(-50, "invalid channel count");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_.preferredOutputChannels = count;
    return true;
}

int64_t AudioSession::preferredOutputNumberOfChannels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.preferredOutputChannels;
}

bool AudioSession::setInputGain(float gain, ErrorPtr* error) {
    // Written as a negated range so that NaN is rejected too.
    if (!(gain >= 0.0f && gain <= 1.0f)) {
        if (error) *error = makeError(-50, "input gain out of range");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_.inputGain = gain;
    return true;
}

float AudioSession::inputGain() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.inputGain;
}

bool AudioSession::isInputAvailable() { return true; }

std::vector<AudioSessionDataSourceDescription> AudioSession::inputDataSources() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The built-in data sources are offered only while no headset or Bluetooth flag is set.
    if (state_.flags.headset || state_.flags.bluetooth) return {};
    return builtInSources();
}

AudioSessionDataSourceDescription AudioSession::inputDataSource() {
    // Listed before locking because inputDataSources takes mutex_; an ID not among the current
    // sources yields an empty description.
    const auto sources = inputDataSources();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& s : sources)
        if (s.dataSourceID == state_.inputDataSourceID) return s;
    return {};
}

bool AudioSession::setInputDataSource(const AudioSessionDataSourceDescription& source, ErrorPtr* error) {
    const auto sources = inputDataSources();
    // The source must equal one of the currently offered entries.
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
        if (error) *error = makeError(-50, "data source not available");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_.inputDataSourceID = source.dataSourceID;
    return true;
}

std::vector<AudioSessionDataSourceDescription> AudioSession::outputDataSources() { return {}; }
AudioSessionDataSourceDescription AudioSession::outputDataSource() { return {}; }

// There are never output data sources, so this always fails.
bool AudioSession::setOutputDataSource(const AudioSessionDataSourceDescription&, ErrorPtr* error) {
    if (error) *error = makeError(-50, "no output data sources");
    return false;
}

double AudioSession::sampleRate() {
    const double preferred = preferredSampleRate();
    // Example: a preference of 44100 is reported as is; 0 gives 48000.
    return preferred > 0 ? preferred : kHardwareSampleRate;
}

int64_t AudioSession::inputNumberOfChannels() {
    const int64_t preferred = preferredInputNumberOfChannels();
    // Input defaults to mono; output below defaults to stereo.
    return preferred > 0 ? preferred : 1;
}

int64_t AudioSession::outputNumberOfChannels() {
    const int64_t preferred = preferredOutputNumberOfChannels();
    return preferred > 0 ? preferred : 2;
}

double AudioSession::IOBufferDuration() {
    const double preferred = preferredIOBufferDuration();
    // 0 gives 0.016 s, which is 768 frames at 48000 Hz.
    return preferred > 0 ? preferred : kDefaultIOBufferDuration;
}

// Both latencies are reported as one I/O buffer duration.
double AudioSession::inputLatency() { return IOBufferDuration(); }
double AudioSession::outputLatency() { return IOBufferDuration(); }

}  // namespace platform
