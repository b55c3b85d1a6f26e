#include "netdiag/RVStreamAutoDiagnosis.h"

std::shared_ptr<RVStreamAutoDiagnosis> RVStreamAutoDiagnosis::create() {
    return std::shared_ptr<RVStreamAutoDiagnosis>(new RVStreamAutoDiagnosis());
}
RVStreamAutoDiagnosis::RVStreamAutoDiagnosis() = default;
RVStreamAutoDiagnosis::~RVStreamAutoDiagnosis() = default;
void RVStreamAutoDiagnosis::setVersion(const std::string&) {}
void RVStreamAutoDiagnosis::setStartTime(double) {}
void RVStreamAutoDiagnosis::destroy() {}
void RVStreamAutoDiagnosis::pingAndTraceWithUrl(const std::optional<std::string>&, bool) {}
