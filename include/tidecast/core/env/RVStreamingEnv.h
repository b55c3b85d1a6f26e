#pragma once
// The process-wide streaming environment. The host calls initEnv() once at start, before it
// creates any streaming session (a session made earlier is refused). Any class call creates
// the environment on first use; the settings record (platform::Settings) and, when the host
// has one, the report uploader factory (RVReportUploader.h) must be set before.
//
// Creating it runs the one-time set-up, in this order: the device identifier (the persisted
// random UUID of platform::Application), the report uploader (made and switched on; the
// statistics records take their device identifier from here and the publish domain of a push
// URL from the dispatch client), the
// publish-line speed measure, the dispatch client (linked to the measure, then started: its
// cache file, then a request to the service), the dispatch lines handed to the measure, and
// the measure switched on and started. Services whose settings are empty stay off.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <tidecast/Export.h>
#include <tidecast/core/env/RVReportUploader.h>

class RVSpeedMeasure;

class TIDECAST_API RVStreamingEnv : public std::enable_shared_from_this<RVStreamingEnv> {
public:
    static std::shared_ptr<RVStreamingEnv> sharedInstance();

    static void initEnv();
    static bool isInited();
    // Interval of the stream statistics records, in seconds (the report uploader's).
    static unsigned getSampleInterval();
    static void enableSpeedMeasure(bool enable);
    static std::shared_ptr<RVSpeedMeasure> getSpeedMeasure();
    static std::string deviceID();
    // Ignored when empty.
    static void setDeviceID(const std::string& deviceID);
    // Log lines always go to standard error. This adds files: "<bundle identifier, else the
    // process name> yyyy-MM-dd HH-mm.log" in "Rova/Logs" under platform::Application's caches
    // directory (the host's choice, else $HOME/.cache/<identifier>), a new file at 6 MiB or
    // after 24 hours, at most 10 files and 20 MiB kept. Every line the level lets through is
    // written; calling it again changes nothing.
    static void enableFileLogging();
    // What is logged, for the whole process: 0 nothing, 1 errors, 2 errors and warnings (the
    // level at start), 3 also information, 4 also debugging, 5 everything (verbose); above 5
    // nothing.
    static void setLogLevel(unsigned level);

    bool inited() const { return inited_.load(); }
    const std::shared_ptr<RVReportUploader>& reporter() const { return reporter_; }
    const std::shared_ptr<RVSpeedMeasure>& measure() const { return measure_; }
    std::string logtag() const;

private:
    RVStreamingEnv();

    std::atomic<bool> inited_{false};
    mutable std::mutex mutex_;
    std::string deviceID_;
    std::shared_ptr<RVReportUploader> reporter_;
    std::shared_ptr<RVSpeedMeasure> measure_;
};
