#include "core/env/RVReportUploader.h"

#include <mutex>

namespace {

class NullReportUploader : public RVReportUploader {
public:
    void setEnable(bool) override {}
    unsigned sampleInterval() const override { return kDefaultSampleInterval; }
};

std::mutex g_factoryMutex;
RVReportUploaderFactory g_factory;

}  // namespace

void RVSetReportUploaderFactory(RVReportUploaderFactory factory) {
    std::lock_guard lock(g_factoryMutex);
    g_factory = std::move(factory);
}

std::shared_ptr<RVReportUploader> RVMakeReportUploader() {
    RVReportUploaderFactory factory;
    {
        std::lock_guard lock(g_factoryMutex);
        factory = g_factory;
    }
    std::shared_ptr<RVReportUploader> uploader = factory ? factory() : nullptr;
    return uploader ? uploader : std::make_shared<NullReportUploader>();
}
