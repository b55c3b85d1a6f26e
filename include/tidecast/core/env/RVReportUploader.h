#pragma once
// What the environment needs of the statistics report uploader: switch it on and read the
// interval of the stream statistics records. The environment makes its uploader once, with
// the factory in force when it is created (set the factory before the first environment
// call); the default factory makes an RVStreamReportUploader over a new RVStreamReportManager.
#include <functional>
#include <memory>

class RVStreamReportManager;

class RVReportUploader {
public:
    virtual ~RVReportUploader() = default;
    virtual void setEnable(bool enable) = 0;
    // Seconds between two stream statistics records.
    virtual unsigned sampleInterval() const = 0;
};

// The report manager as the environment's uploader.
class RVStreamReportUploader : public RVReportUploader {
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
void RVSetReportUploaderFactory(RVReportUploaderFactory factory);
// An uploader made by the factory in force.
std::shared_ptr<RVReportUploader> RVMakeReportUploader();
