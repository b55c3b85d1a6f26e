#pragma once
// What the environment needs of the statistics report uploader: switch it on and read the
// interval of the stream statistics records. The environment makes its uploader once, with
// the factory in force when it is created (set the factory before the first environment
// call); the default factory makes an RVStreamReportUploader over a new RVStreamReportManager,
// the library's uploader that sends the records gzip-compressed to the settings' report
// service (platform::Settings; none when its address is empty).
//
// An uploader of the application's own replaces that one: the library then uploads no
// records, and the replacement is not handed them either. It is switched on once and asked
// for the sample interval; use it to keep statistics off the network or to set the interval.
#include <functional>
#include <memory>

#include <tidecast/Export.h>

class RVStreamReportManager;

class TIDECAST_API RVReportUploader {
public:
    virtual ~RVReportUploader() = default;
    virtual void setEnable(bool enable) = 0;
    // Seconds between two stream statistics records.
    virtual unsigned sampleInterval() const = 0;
};

// The report manager as the environment's uploader.
class TIDECAST_API RVStreamReportUploader : public RVReportUploader {
public:
    explicit RVStreamReportUploader(std::shared_ptr<RVStreamReportManager> manager) : manager_(std::move(manager)) {}
    void setEnable(bool enable) override;
    unsigned sampleInterval() const override;
    const std::shared_ptr<RVStreamReportManager>& manager() const { return manager_; }

private:
    std::shared_ptr<RVStreamReportManager> manager_;
};

using RVReportUploaderFactory = std::function<std::shared_ptr<RVReportUploader>()>;

// Replaces the factory (null restores the default).
TIDECAST_API void RVSetReportUploaderFactory(RVReportUploaderFactory factory);
// An uploader made by the factory in force.
TIDECAST_API std::shared_ptr<RVReportUploader> RVMakeReportUploader();
