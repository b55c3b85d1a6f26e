/*
 * Keeps one process-wide Settings value behind a mutex. current() returns a copy, and setCurrent()
 * replaces the value whole, so readers never see a half-replaced value.
 */
#include <tidecast/platform/foundation/Settings.h>

#include <mutex>

namespace platform {

namespace {
std::mutex g_mutex;
Settings& stored() {
    static Settings* s = new Settings();  // read during exit by late work
    return *s;
}
}  // namespace

Settings Settings::current() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return stored();
}

void Settings::setCurrent(Settings settings) {
    std::lock_guard<std::mutex> lock(g_mutex);
    stored() = std::move(settings);
}

}  // namespace platform
