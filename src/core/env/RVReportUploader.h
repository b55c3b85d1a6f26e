#pragma once
// What the environment needs of the statistics report uploader: switch it on and read the
// interval of the stream statistics records. The environment makes its uploader once, with
// the factory in force when it is created (set the factory before the first environment
// call); the default factory makes an uploader that sends nothing, with a 30 s interval.
#include <functional>
#include <memory>

class RVReportUploader {
public:
    static constexpr unsigned kDefaultSampleInterval = 30;

    virtual ~RVReportUploader() = default;
    virtual void setEnable(bool enable) = 0;
    // Seconds between two stream statistics records.
    virtual unsigned sampleInterval() const = 0;
};

using RVReportUploaderFactory = std::function<std::shared_ptr<RVReportUploader>()>;

// Replaces the factory (null restores the default).
void RVSetReportUploaderFactory(RVReportUploaderFactory factory);
// An uploader made by the factory in force.
std::shared_ptr<RVReportUploader> RVMakeReportUploader();
