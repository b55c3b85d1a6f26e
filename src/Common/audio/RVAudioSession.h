#pragma once
// The library's one door to the process's audio session. A program that also links a
// communication library which owns the audio session registers that library's session with
// platform::AudioSession::registerCommunicationSession(); a wrapper made while one is
// registered forwards to it (and, for the queries that such a session leaves to the
// platform, to the platform session it holds), otherwise to the platform's session.
//  - The wrapped session is chosen whenever a wrapper is made (create() or the first
//    sharedInstance()) and shared by all wrappers; isRTCAudioSession() looks at the
//    registration again at every call.
//  - lockForConfiguration / unlockForConfiguration reach only a communication session;
//    callers bracket their changes with them, the wrapper never locks by itself.
//  - Answers and errors are the wrapped session's, unchanged.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tidecast/platform/audio/AudioSession.h>

class RVAudioSession {
public:
    static std::shared_ptr<RVAudioSession> sharedInstance();
    // A wrapper besides the shared one; it chooses the wrapped session again.
    static std::shared_ptr<RVAudioSession> create();
    static bool isRTCAudioSession();

    std::shared_ptr<platform::AudioSession> session();
    void lockForConfiguration();
    void unlockForConfiguration();
    bool setCategory(const std::string& category, platform::ErrorPtr* error);

    // Answered by the platform session (the communication session's own one in that mode).
    std::vector<std::string> availableCategories();
    uint64_t recordPermission();
    void requestRecordPermission(std::function<void(bool granted)> response);
    std::vector<std::string> availableModes();
    bool isOtherAudioPlaying();
    platform::AudioSessionPortDescription preferredInput();
    std::vector<platform::AudioSessionPortDescription> availableInputs();
    double preferredSampleRate();
    double preferredIOBufferDuration();
    int64_t preferredInputNumberOfChannels();
    int64_t preferredOutputNumberOfChannels();
    bool isInputGainSettable();
    bool isInputAvailable();

    // Answered by the wrapped session itself.
    bool setActive(bool active, platform::ErrorPtr* error);
    bool setActive(bool active, uint64_t options, platform::ErrorPtr* error);
    bool setCategory(const std::string& category, uint64_t options, platform::ErrorPtr* error);
    std::string category();
    uint64_t categoryOptions();
    bool setMode(const std::string& mode, platform::ErrorPtr* error);
    std::string mode();
    bool overrideOutputAudioPort(uint64_t portOverride, platform::ErrorPtr* error);
    bool secondaryAudioShouldBeSilencedHint();
    platform::AudioSessionRouteDescription currentRoute();
    bool setPreferredInput(const platform::AudioSessionPortDescription& input, platform::ErrorPtr* error);
    bool setPreferredSampleRate(double rate, platform::ErrorPtr* error);
    bool setPreferredIOBufferDuration(double seconds, platform::ErrorPtr* error);
    bool setPreferredInputNumberOfChannels(int64_t count, platform::ErrorPtr* error);
    bool setPreferredOutputNumberOfChannels(int64_t count, platform::ErrorPtr* error);
    int64_t maximumInputNumberOfChannels();
    int64_t maximumOutputNumberOfChannels();
    bool setInputGain(float gain, platform::ErrorPtr* error);
    float inputGain();
    std::vector<platform::AudioSessionDataSourceDescription> inputDataSources();
    platform::AudioSessionDataSourceDescription inputDataSource();
    bool setInputDataSource(const platform::AudioSessionDataSourceDescription& source, platform::ErrorPtr* error);
    std::vector<platform::AudioSessionDataSourceDescription> outputDataSources();
    platform::AudioSessionDataSourceDescription outputDataSource();
    bool setOutputDataSource(const platform::AudioSessionDataSourceDescription& source, platform::ErrorPtr* error);
    double sampleRate();
    int64_t inputNumberOfChannels();
    int64_t outputNumberOfChannels();
    float outputVolume();
    double inputLatency();
    double outputLatency();
    double IOBufferDuration();

private:
    RVAudioSession();
    static std::shared_ptr<platform::AudioSessionInterface> inner();
    // The communication session in that mode, else null.
    static std::shared_ptr<platform::CommunicationAudioSession> communication();
    // Where the platform-answered queries go.
    static std::shared_ptr<platform::AudioSessionInterface> platformSide();
};
