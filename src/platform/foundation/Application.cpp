/*
 * Holds the process-wide application singleton: its identity, its lifecycle state and the folders
 * it stores data in. Setters store values under mutex_, while folder getters copy the chosen
 * override under the lock and otherwise derive a path from the home directory and identifier(),
 * creating the folder on each call. setState turns a state change into lifecycle notifications on
 * the default NotificationCenter. deviceIdentifier reads or creates a UUID file in the data folder
 * and caches it until the data folder is changed.
 */
#include <tidecast/platform/foundation/Application.h>

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cctype>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/foundation/Files.h"
#include <tidecast/platform/runtime/NotificationCenter.h>

namespace platform {

namespace {

// One folder name from an identifier: no '/', no control characters, not "." or "..".
std::string folderName(std::string s) {
    // Replaces slash and control bytes with '_' so the identifier stays a single path component;
    // for example "a/b" becomes "a_b".
    for (auto& c : s) {
        auto b = static_cast<unsigned char>(c);
        if (c == '/' || b < 0x20 || b == 0x7f) c = '_';
    }
    // An identifier that is empty or would name the current or parent folder falls back to a fixed
    // name, so paths such as .local/share/<id> stay inside their parent.
    if (s.empty() || s == "." || s == "..") return "tidecast";
    return s;
}

// Held across the whole read-or-create in deviceIdentifier so two callers cannot both write a
// fresh UUID; whenever both locks are held, this one is taken before mutex_.
std::mutex g_deviceMutex;  // one reader/creator of the device identifier file at a time

}  // namespace

std::shared_ptr<Application> Application::shared() {
    // Never destroyed: work running during exit may still ask for folders.
    static auto* app = new std::shared_ptr<Application>(new Application());
    return *app;
}

void Application::setBundleIdentifier(std::string identifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    bundleIdentifier_ = std::move(identifier);
}

std::string Application::bundleIdentifier() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bundleIdentifier_;
}

void Application::setName(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = std::move(name);
}

std::string Application::name() const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!name_.empty()) return name_;
    }
    return processName();
}

void Application::setShortVersion(std::string version) {
    std::lock_guard<std::mutex> lock(mutex_);
    shortVersion_ = std::move(version);
}

std::string Application::shortVersion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shortVersion_;
}

std::string Application::identifier() const {
    std::string id = bundleIdentifier();
    if (id.empty()) id = processName();
    return folderName(std::move(id));
}

std::string Application::processName() {
    const char* n = program_invocation_short_name;
    return n ? std::string(n) : std::string();
}

Application::State Application::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void Application::post(const char* name) {
    NotificationCenter::defaultCenter().post(name, shared_from_this());
}

// The state is swapped under the lock, and the notifications are then chosen from the old and new
// states; for example Background to Active posts will-enter-foreground and then did-become-active,
// and Active to Background posts will-resign-active and then did-enter-background.
void Application::setState(State target) {
    State from;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        from = state_;
        state_ = target;
    }
    if (from == target) return;
    // Observers run without our lock, so they may read the state (already the new one).
    switch (target) {
        case State::Inactive:
            // Reaching Inactive from any state other than Active posts will-enter-foreground.
            post(from == State::Active ? kApplicationWillResignActiveNotification
                                       : kApplicationWillEnterForegroundNotification);
            break;
        case State::Background:
            if (from == State::Active) post(kApplicationWillResignActiveNotification);
            post(kApplicationDidEnterBackgroundNotification);
            break;
        case State::Active:
            if (from == State::Background) post(kApplicationWillEnterForegroundNotification);
            post(kApplicationDidBecomeActiveNotification);
            break;
    }
}

void Application::enterForeground() {
    if (state() == State::Background) setState(State::Inactive);
}

void Application::setDataDirectory(std::string path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dataDir_ = std::move(path);
    }
    // Taken in the same order as deviceIdentifier (device mutex, then mutex_) so the two cannot
    // deadlock, and a lookup already in progress finishes before its cached value is dropped.
    std::lock_guard<std::mutex> lock(g_deviceMutex);
    std::lock_guard<std::mutex> lock2(mutex_);
    deviceId_.reset();  // read again from the new folder
}

void Application::setDocumentsDirectory(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    documentsDir_ = std::move(path);
}

void Application::setCachesDirectory(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    cachesDir_ = std::move(path);
}

void Application::setTemporaryDirectory(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    temporaryDir_ = std::move(path);
}

std::string Application::homeDirectory() const {
    // HOME is used only when it is an absolute path; otherwise the password database entry for the
    // real user id is tried, and as a last resort the per-process temporary folder.
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
    // Fixed room for getpwuid_r's strings; if the entry needs more, the call fails and the
    // fallback below is used.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return files::processTemporaryDirectory();
}

// chosen points at one of the override members. Its value is copied under mutex_ and the fallback
// runs after the lock is released, because the fallbacks call identifier() and dataDirectory(),
// which lock mutex_ again.
std::string Application::folder(std::optional<std::string> Application::*chosen,
                                const std::function<std::string()>& fallback) const {
    std::optional<std::string> path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = this->*chosen;
    }
    if (!path || path->empty()) path = fallback();
    // Runs on every call, so the folder is there even if it was removed in the meantime; mode 0700
    // limits it to the owning user.
    files::makeDirectories(*path, 0700);
    return *path;
}

std::string Application::dataDirectory() const {
    return folder(&Application::dataDir_,
                  [&] { return files::joinPath(homeDirectory(), ".local/share/" + identifier()); });
}

std::string Application::documentsDirectory() const {
    return folder(&Application::documentsDir_, [&] { return files::joinPath(dataDirectory(), "Documents"); });
}

std::string Application::cachesDirectory() const {
    return folder(&Application::cachesDir_,
                  [&] { return files::joinPath(homeDirectory(), ".cache/" + identifier()); });
}

std::string Application::temporaryDirectory() const {
    return folder(&Application::temporaryDir_, [] { return files::processTemporaryDirectory(); });
}

// Returns the cached value when there is one; otherwise reads device-id from the data folder,
// trims trailing newline, CR and space, and keeps the text only if it has the UUID shape, else
// makes and stores a new one.
std::string Application::deviceIdentifier() {
    std::lock_guard<std::mutex> deviceLock(g_deviceMutex);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (deviceId_) return *deviceId_;
    }
    std::string path = files::joinPath(dataDirectory(), "device-id");
    std::string id;
    if (auto text = files::readFile(path)) {
        std::string t = *text;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
        if (isUUID(t)) id = t;
    }
    if (id.empty()) {
        id = makeUUID();
        // Kept for this run even when it cannot be stored.
        files::writeFileAtomic(path, id + "\n");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    deviceId_ = id;
    return id;
}

std::string Application::makeUUID() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters of
        // upper-case hex.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 15];
    }
    return s;
}

// Checks only the shape that makeUUID produces: 36 characters, dashes at 8, 13, 18 and 23, and hex
// digits of either case everywhere else; the version and variant bits are not checked.
bool Application::isUUID(const std::string& t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

}  // namespace platform
