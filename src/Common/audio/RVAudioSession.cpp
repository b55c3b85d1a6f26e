/*
 * Wraps whichever audio session the process uses behind one interface. Construction picks the
 * registered communication session if one exists, else the platform shared session, and stores it
 * in a process-wide pointer that all instances read, so the last construction decides for all of
 * them. Each call routes through the communication session's own API, through its underlying
 * platform session, or straight to the stored session; which route a method takes is fixed per
 * method.
 */
#include "Common/audio/RVAudioSession.h"

#include <mutex>

using platform::AudioSession;
using platform::AudioSessionInterface;
using platform::CommunicationAudioSession;
using platform::ErrorPtr;

namespace {
std::mutex g_innerMutex;
// One pointer serves all instances, guarded by g_innerMutex; methods use it rather than per-object
// state.
std::shared_ptr<AudioSessionInterface> g_inner;
}  // namespace

RVAudioSession::RVAudioSession() {
    // A communication session registered at construction time wins over the platform shared
    // session.
    std::shared_ptr<AudioSessionInterface> chosen = AudioSession::registeredCommunicationSession();
    if (!chosen) chosen = AudioSession::sharedInstance();
    std::lock_guard<std::mutex> lock(g_innerMutex);
    g_inner = std::move(chosen);
}

std::shared_ptr<RVAudioSession> RVAudioSession::sharedInstance() {
    // Built once, on first call, through C++ function-local static initialisation; its
    // construction fills g_inner.
    static const std::shared_ptr<RVAudioSession> shared(new RVAudioSession());
    return shared;
}

// Each create() re-runs the choice and overwrites g_inner, so a session registered since then
// switches every instance, the shared one included.
std::shared_ptr<RVAudioSession> RVAudioSession::create() { return std::shared_ptr<RVAudioSession>(new RVAudioSession()); }

std::shared_ptr<AudioSessionInterface> RVAudioSession::inner() {
    {
        // The lock is dropped before sharedInstance(), whose constructor takes the same
        // non-recursive mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> lock(g_innerMutex);
        if (g_inner) return g_inner;
    }
    sharedInstance();
    std::lock_guard<std::mutex> lock(g_innerMutex);
    return g_inner;
}

// True only while a communication session is registered and g_inner is one.
bool RVAudioSession::isRTCAudioSession() { return communication() != nullptr; }

std::shared_ptr<CommunicationAudioSession> RVAudioSession::communication() {
    // Registration is checked on each call. If g_inner holds the platform session, the cast yields
    // null and calls take the plain path.
    if (!AudioSession::registeredCommunicationSession()) return nullptr;
    return std::dynamic_pointer_cast<CommunicationAudioSession>(inner());
}

std::shared_ptr<AudioSessionInterface> RVAudioSession::platformSide() {
    // Platform-side queries go to the communication session's underlying session when there is
    // one.
    if (auto c = communication()) return c->session();
    return inner();
}

std::shared_ptr<AudioSession> RVAudioSession::session() {
    if (auto c = communication()) return c->session();
    // Null when no communication session applies and g_inner is not an AudioSession.
    return std::dynamic_pointer_cast<AudioSession>(inner());
}

void RVAudioSession::lockForConfiguration() {
    // Without a communication session, locking and unlocking do nothing.
    if (auto c = communication()) c->lockForConfiguration();
}

void RVAudioSession::unlockForConfiguration() {
    if (auto c = communication()) c->unlockForConfiguration();
}

bool RVAudioSession::setCategory(const std::string& category, ErrorPtr* error) {
    // The communication path passes options 0. The three-argument overload below skips this check
    // and calls inner() directly.
    if (auto c = communication()) return c->setCategory(category, 0, error);
    return inner()->setCategory(category, error);
}

// These queries read the platform side. The calls from setActive on go to inner() whichever kind
// of session it is.
std::vector<std::string> RVAudioSession::availableCategories() { return platformSide()->availableCategories(); }
uint64_t RVAudioSession::recordPermission() { return platformSide()->recordPermission(); }
void RVAudioSession::requestRecordPermission(std::function<void(bool)> response) {
    platformSide()->requestRecordPermission(std::move(response));
}
std::vector<std::string> RVAudioSession::availableModes() { return platformSide()->availableModes(); }
bool RVAudioSession::isOtherAudioPlaying() { return platformSide()->isOtherAudioPlaying(); }
platform::AudioSessionPortDescription RVAudioSession::preferredInput() { return platformSide()->preferredInput(); }
std::vector<platform::AudioSessionPortDescription> RVAudioSession::availableInputs() {
    return platformSide()->availableInputs();
}
double RVAudioSession::preferredSampleRate() { return platformSide()->preferredSampleRate(); }
double RVAudioSession::preferredIOBufferDuration() { return platformSide()->preferredIOBufferDuration(); }
int64_t RVAudioSession::preferredInputNumberOfChannels() { return platformSide()->preferredInputNumberOfChannels(); }
int64_t RVAudioSession::preferredOutputNumberOfChannels() { return platformSide()->preferredOutputNumberOfChannels(); }
bool RVAudioSession::isInputGainSettable() { return platformSide()->isInputGainSettable(); }
bool RVAudioSession::isInputAvailable() { return platformSide()->isInputAvailable(); }

// With a communication session, these go through its own interface, not its underlying platform
// session.
bool RVAudioSession::setActive(bool active, ErrorPtr* error) { return inner()->setActive(active, error); }
bool RVAudioSession::setActive(bool active, uint64_t options, ErrorPtr* error) {
    return inner()->setActive(active, options, error);
}
bool RVAudioSession::setCategory(const std::string& category, uint64_t options, ErrorPtr* error) {
    return inner()->setCategory(category, options, error);
}
std::string RVAudioSession::category() { return inner()->category(); }
uint64_t RVAudioSession::categoryOptions() { return inner()->categoryOptions(); }
bool RVAudioSession::setMode(const std::string& mode, ErrorPtr* error) { return inner()->setMode(mode, error); }
std::string RVAudioSession::mode() { return inner()->mode(); }
bool RVAudioSession::overrideOutputAudioPort(uint64_t portOverride, ErrorPtr* error) {
    return inner()->overrideOutputAudioPort(portOverride, error);
}
bool RVAudioSession::secondaryAudioShouldBeSilencedHint() { return inner()->secondaryAudioShouldBeSilencedHint(); }
platform::AudioSessionRouteDescription RVAudioSession::currentRoute() { return inner()->currentRoute(); }
bool RVAudioSession::setPreferredInput(const platform::AudioSessionPortDescription& input, ErrorPtr* error) {
    return inner()->setPreferredInput(input, error);
}
bool RVAudioSession::setPreferredSampleRate(double rate, ErrorPtr* error) {
    return inner()->setPreferredSampleRate(rate, error);
}
bool RVAudioSession::setPreferredIOBufferDuration(double seconds, ErrorPtr* error) {
    return inner()->setPreferredIOBufferDuration(seconds, error);
}
bool RVAudioSession::setPreferredInputNumberOfChannels(int64_t count, ErrorPtr* error) {
    return inner()->setPreferredInputNumberOfChannels(count, error);
}
bool RVAudioSession::setPreferredOutputNumberOfChannels(int64_t count, ErrorPtr* error) {
    return inner()->setPreferredOutputNumberOfChannels(count, error);
}
int64_t RVAudioSession::maximumInputNumberOfChannels() { return inner()->maximumInputNumberOfChannels(); }
int64_t RVAudioSession::maximumOutputNumberOfChannels() { return inner()->maximumOutputNumberOfChannels(); }
bool RVAudioSession::setInputGain(float gain, ErrorPtr* error) { return inner()->setInputGain(gain, error); }
float RVAudioSession::inputGain() { return inner()->inputGain(); }
std::vector<platform::AudioSessionDataSourceDescription> RVAudioSession::inputDataSources() {
    return inner()->inputDataSources();
}
platform::AudioSessionDataSourceDescription RVAudioSession::inputDataSource() { return inner()->inputDataSource(); }
bool RVAudioSession::setInputDataSource(const platform::AudioSessionDataSourceDescription& source, ErrorPtr* error) {
    return inner()->setInputDataSource(source, error);
}
std::vector<platform::AudioSessionDataSourceDescription> RVAudioSession::outputDataSources() {
    return inner()->outputDataSources();
}
platform::AudioSessionDataSourceDescription RVAudioSession::outputDataSource() { return inner()->outputDataSource(); }
bool RVAudioSession::setOutputDataSource(const platform::AudioSessionDataSourceDescription& source, ErrorPtr* error) {
    return inner()->setOutputDataSource(source, error);
}
double RVAudioSession::sampleRate() { return inner()->sampleRate(); }
int64_t RVAudioSession::inputNumberOfChannels() { return inner()->inputNumberOfChannels(); }
int64_t RVAudioSession::outputNumberOfChannels() { return inner()->outputNumberOfChannels(); }
float RVAudioSession::outputVolume() { return inner()->outputVolume(); }
double RVAudioSession::inputLatency() { return inner()->inputLatency(); }
double RVAudioSession::outputLatency() { return inner()->outputLatency(); }
double RVAudioSession::IOBufferDuration() { return inner()->IOBufferDuration(); }
