#pragma once
// The process-wide streaming environment. The host calls initEnv() once at start, before it
// creates any streaming session (a session made earlier is refused). Any class call creates
// the environment on first use; the settings record (platform::Settings) must be set before.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class RVStreamingEnv : public std::enable_shared_from_this<RVStreamingEnv> {
public:
    static std::shared_ptr<RVStreamingEnv> sharedInstance();

    static void initEnv();
    static bool isInited();
    // Interval of the stream statistics records, in seconds.
    static unsigned getSampleInterval();
    static std::string deviceID();
    // Ignored when empty.
    static void setDeviceID(const std::string& deviceID);
    static void enableFileLogging();
    static void setLogLevel(unsigned level);

    bool inited() const { return inited_.load(); }
    std::string logtag() const;

private:
    RVStreamingEnv();

    std::atomic<bool> inited_{false};
    mutable std::mutex mutex_;
    std::string deviceID_;
};
