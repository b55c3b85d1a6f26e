/*
 * Holds the shared stream report counters: a never-destroyed singleton, a remote id kept under its
 * own lock, a compare-and-swap accumulator for TCP send time, and the per-stream reset.
 */
#include "report/RVStreamReportInfo.h"

RVStreamReportInfo::RVStreamReportInfo() = default;

RVStreamReportInfo& RVStreamReportInfo::shareInstance() {
    static RVStreamReportInfo* instance = new RVStreamReportInfo();  // lives for the process
    return *instance;
}

std::string RVStreamReportInfo::remoteId() const {
    std::lock_guard<std::mutex> lock(remoteIdMutex_);
    return remoteId_;
}

void RVStreamReportInfo::setRemoteId(std::string v) {
    std::lock_guard<std::mutex> lock(remoteIdMutex_);
    remoteId_ = std::move(v);
}

void RVStreamReportInfo::addTotalTcpSendTime(double ms) {
    double current = totalTcpSendTime_.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads current, so the loop retries with the fresh value
    // until no other thread added in between; for example, 5 ms already stored plus 3 ms stores 8
    // ms.
    while (!totalTcpSendTime_.compare_exchange_weak(current, current + ms, std::memory_order_relaxed)) {
    }
}

void RVStreamReportInfo::setStreamReportInfoZero() {
    auto& shared = shareInstance();
    shared.setVideoBufferSendFrames(0);
    shared.setAudioBufferSendFrames(0);
    shared.setTotalSendBytes(0);
    shared.setRemoteId(std::string());
    setTotalTcpSendTime(0);
}
