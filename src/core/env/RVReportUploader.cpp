/*
 * Adapts the stream report manager to the uploader interface and keeps one global factory behind a
 * mutex. The factory is copied under the lock and called outside it, so a factory can itself call
 * RVSetReportUploaderFactory. A null factory, or one that returns null, falls back to the
 * manager-backed uploader.
 */
#include <tidecast/core/env/RVReportUploader.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "report/RVStreamReportManager.h"

void RVStreamReportUploader::setEnable(bool enable) { manager_->setEnable(enable); }

unsigned RVStreamReportUploader::sampleInterval() const {
    // Clamping before narrowing stops a huge interval from wrapping to a small one.
    return static_cast<unsigned>(std::min<uint64_t>(manager_->sampleInterval(), std::numeric_limits<unsigned>::max()));
}

namespace {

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
    return uploader ? uploader : std::make_shared<RVStreamReportUploader>(RVStreamReportManager::create());
}
