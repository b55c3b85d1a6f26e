#include "core/env/RVStreamingEnv.h"

#include "core/support/RVLogger.h"
#include "platform/foundation/Application.h"

std::shared_ptr<RVStreamingEnv> RVStreamingEnv::sharedInstance() {
    static std::shared_ptr<RVStreamingEnv> instance(new RVStreamingEnv());
    return instance;
}

RVStreamingEnv::RVStreamingEnv() {
    // The persisted random device UUID; never a fixed text that could be sent anywhere.
    deviceID_ = platform::Application::shared()->deviceIdentifier();
}

void RVStreamingEnv::initEnv() { sharedInstance()->inited_.store(true); }
bool RVStreamingEnv::isInited() { return sharedInstance()->inited_.load(); }
unsigned RVStreamingEnv::getSampleInterval() { return 30; }

std::string RVStreamingEnv::deviceID() {
    auto env = sharedInstance();
    std::lock_guard lock(env->mutex_);
    return env->deviceID_;
}

void RVStreamingEnv::setDeviceID(const std::string& deviceID) {
    if (deviceID.empty()) return;
    auto env = sharedInstance();
    std::lock_guard lock(env->mutex_);
    env->deviceID_ = deviceID;
}

void RVStreamingEnv::enableFileLogging() { RVLogger::enableFileLogger(); }
void RVStreamingEnv::setLogLevel(unsigned level) { RVLogger::setLogLevel(level); }
std::string RVStreamingEnv::logtag() const { return "Rova-Stat"; }
