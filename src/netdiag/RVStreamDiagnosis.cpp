#include "netdiag/RVStreamDiagnosis.h"

std::shared_ptr<RVStreamDiagnosis> RVStreamDiagnosis::create() {
    return std::shared_ptr<RVStreamDiagnosis>(new RVStreamDiagnosis());
}
RVStreamDiagnosis::RVStreamDiagnosis() = default;
RVStreamDiagnosis::~RVStreamDiagnosis() = default;
void RVStreamDiagnosis::setVersion(const std::string&) {}
void RVStreamDiagnosis::destroy() {}
void RVStreamDiagnosis::diagnosisWithUrl(const std::optional<std::string>& host, Completion completion) {
    if (!host && completion) completion("diagnosis error:url null");
}
