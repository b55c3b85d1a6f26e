/*
 * Holds the one environment that sharedInstance builds on its first call. The constructor wires
 * the pieces in order: device identifier, the two QoS providers, report uploader, speed measure,
 * dispatch client, and then starts the measure. Every static accessor goes through sharedInstance,
 * so any of them can trigger that construction.
 */
#include <tidecast/core/env/RVStreamingEnv.h>

#include "core/support/RVLogger.h"
#include "dispatch/RVSpeedMeasure.h"
#include "dispatch/RVVeskPublish.h"
#include <tidecast/platform/foundation/Application.h>
#include "report/RVStreamQoS.h"

std::shared_ptr<RVStreamingEnv> RVStreamingEnv::sharedInstance() {
    // This is a function-local static, so construction runs once and concurrent first callers wait
    // for it to finish.
    static std::shared_ptr<RVStreamingEnv> instance(new RVStreamingEnv());
    return instance;
}

RVStreamingEnv::RVStreamingEnv() {
    // The persisted random device UUID; never a fixed text that could be sent anywhere.
    deviceID_ = platform::Application::shared()->deviceIdentifier();

    // The statistics records name the device and the push URL's publish domain as this
    // environment and the dispatch client see them.
    RVStreamQoS::setDeviceIDProvider([] { return RVStreamingEnv::deviceID(); });
    // The providers are lambdas that are called later, so they reach the environment and the
    // dispatch client through their own shared accessors rather than capturing anything from here.
    RVStreamQoS::setRealDomainProvider([](const platform::URL& url) { return RVVeskPublish::realDomain(url); });
    reporter_ = RVMakeReportUploader();
    reporter_->setEnable(true);

    measure_ = RVSpeedMeasure::create();

    auto dispatch = RVVeskPublish::sharedInstance();
    dispatch->setSpeedMeasure(measure_);
    dispatch->start();
    // The dispatch client gets the measure before it starts and syncs with it afterwards; the
    // measure is enabled and started only after that.
    dispatch->syncMeasureLine(measure_);

    measure_->setEnable(true);
    measure_->start();
}

void RVStreamingEnv::initEnv() { sharedInstance()->inited_.store(true); }
bool RVStreamingEnv::isInited() { return sharedInstance()->inited_.load(); }
unsigned RVStreamingEnv::getSampleInterval() { return sharedInstance()->reporter_->sampleInterval(); }
void RVStreamingEnv::enableSpeedMeasure(bool enable) { sharedInstance()->measure_->setEnable(enable); }
std::shared_ptr<RVSpeedMeasure> RVStreamingEnv::getSpeedMeasure() { return sharedInstance()->measure_; }

std::string RVStreamingEnv::deviceID() {
    auto env = sharedInstance();
    // The copy is made while the lock is held, matching the write in setDeviceID, which may run on
    // another thread.
    std::lock_guard lock(env->mutex_);
    return env->deviceID_;
}

void RVStreamingEnv::setDeviceID(const std::string& deviceID) {
    // An empty ID returns before the instance or lock is touched, so the stored ID never becomes
    // empty through this call.
    if (deviceID.empty()) return;
    auto env = sharedInstance();
    std::lock_guard lock(env->mutex_);
    env->deviceID_ = deviceID;
}

void RVStreamingEnv::enableFileLogging() { RVLogger::enableFileLogger(); }
void RVStreamingEnv::setLogLevel(unsigned level) { RVLogger::setLogLevel(level); }
std::string RVStreamingEnv::logtag() const { return "Rova-Stat"; }
