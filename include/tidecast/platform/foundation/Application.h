#pragma once
// The host application as the library sees it: its identity, its state and its folders.
//
// Identity: the host sets the bundle identifier, name and short version; without them the
// name is the process name, and identifier() (used for folder and file names) is the bundle
// identifier, else the process name.
//
// State: the host reports its state changes through setState() or the four shortcuts, and
// each change is posted synchronously on the caller's thread through
// NotificationCenter::defaultCenter(), with the Application as sender and no userInfo:
//   kApplicationWillResignActiveNotification    "platform.application.willResignActive"
//       active -> inactive (also the first half of active -> background)
//   kApplicationDidEnterBackgroundNotification  "platform.application.didEnterBackground"
//       -> background
//   kApplicationWillEnterForegroundNotification "platform.application.willEnterForeground"
//       background -> inactive (also the first half of background -> active)
//   kApplicationDidBecomeActiveNotification     "platform.application.didBecomeActive"
//       -> active
// A change to the state already held posts nothing. The state starts active. The host makes
// its changes from one thread at a time.
//
// Folders (each created, mode 0700, when first asked for):
//   data folder  the host's choice, else $HOME/.local/share/<identifier>
//   Documents    the host's choice, else <data folder>/Documents
//   caches       the host's choice, else $HOME/.cache/<identifier>
//   temporary    the host's choice, else files::processTemporaryDirectory()
//
// Device identifier: a random UUID (version 4, upper-case text) kept in the file
// "device-id" of the data folder, so the next run gets the same value.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tidecast/Export.h>

namespace platform {

inline constexpr const char* kApplicationWillResignActiveNotification = "platform.application.willResignActive";
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "platform.application.didEnterBackground";
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "platform.application.willEnterForeground";
inline constexpr const char* kApplicationDidBecomeActiveNotification = "platform.application.didBecomeActive";

class TIDECAST_API Application : public std::enable_shared_from_this<Application> {
public:
    enum class State { Active, Inactive, Background };

    static std::shared_ptr<Application> shared();

    // --- identity ---
    void setBundleIdentifier(std::string identifier);
    std::string bundleIdentifier() const;  // "" when the host set none
    void setName(std::string name);
    std::string name() const;  // the host's name, else the process name
    void setShortVersion(std::string version);
    std::string shortVersion() const;  // "" when the host set none
    // Bundle identifier, else process name, else "tidecast"; made safe as one folder name.
    std::string identifier() const;
    static std::string processName();  // "" when the system gives none

    // --- state ---
    State state() const;
    void setState(State state);
    void resignActive() { setState(State::Inactive); }
    void enterBackground() { setState(State::Background); }
    void enterForeground();  // background -> inactive
    void becomeActive() { setState(State::Active); }
    bool isInBackground() const { return state() == State::Background; }

    // --- folders ---
    void setDataDirectory(std::string path);
    void setDocumentsDirectory(std::string path);
    void setCachesDirectory(std::string path);
    void setTemporaryDirectory(std::string path);
    std::string dataDirectory() const;
    std::string documentsDirectory() const;
    std::string cachesDirectory() const;
    std::string temporaryDirectory() const;

    // --- device ---
    std::string deviceIdentifier();

    // A fresh random version-4 UUID text ("XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX").
    static std::string makeUUID();
    static bool isUUID(const std::string& text);

private:
    Application() = default;
    void post(const char* name);
    // The host's choice in `chosen`, else fallback(); created when missing.
    std::string folder(std::optional<std::string> Application::*chosen,
                       const std::function<std::string()>& fallback) const;
    std::string homeDirectory() const;

    mutable std::mutex mutex_;
    std::string bundleIdentifier_;
    std::string name_;
    std::string shortVersion_;
    State state_ = State::Active;
    std::optional<std::string> dataDir_, documentsDir_, cachesDir_, temporaryDir_;
    std::optional<std::string> deviceId_;
};

}  // namespace platform
