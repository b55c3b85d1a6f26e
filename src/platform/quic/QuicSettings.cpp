/*
 * Holds one process-wide QuicSettings behind a mutex; readers get a copy, so a later
 * setQuicSettings never changes values a connection already took.
 */
#include "platform/quic/QuicSettings.h"

#include <mutex>

namespace platform::quic {

namespace {
std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}
QuicSettings& storedSettings() {
    static QuicSettings s;
    return s;
}
}  // namespace

QuicSettings quicSettings() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    return storedSettings();
}

void setQuicSettings(const QuicSettings& settings) {
    std::lock_guard<std::mutex> lock(settingsMutex());
    storedSettings() = settings;
}

}  // namespace platform::quic
