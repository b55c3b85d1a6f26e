/*
 * Forwards each probe kind to its ZMN starter, giving each probe a fresh RVZMNAutoDiagLogger and
 * passing the completion through unchanged.
 */
#include "netdiag/RVDiagnosisProbes.h"

void RVDiagnosisProbes::ping(const std::string& host, ZMNPing::Complete done) {
    ZMNPing::start(host, kPingSize, std::make_shared<RVZMNAutoDiagLogger>(), std::move(done));
}

void RVDiagnosisProbes::traceRoute(const std::string& host, ZMNTraceRoute::Complete done) {
    ZMNTraceRoute::start(host, std::make_shared<RVZMNAutoDiagLogger>(), std::move(done));
}

void RVDiagnosisProbes::tcpPing(const std::string& host, ZMNTcpPing::Complete done) {
    ZMNTcpPing::start(host, std::make_shared<RVZMNAutoDiagLogger>(), std::move(done));
}

void RVDiagnosisProbes::httpGet(const std::string& url, ZMNHttp::Complete done) {
    ZMNHttp::start(url, std::make_shared<RVZMNAutoDiagLogger>(), std::move(done));
}

std::shared_ptr<RVDiagnosisProbes> RVDiagnosisProbes::standard() {
    // Built once, on first use, and shared by every pass created without probes of its own.
    static const auto probes = std::make_shared<RVDiagnosisProbes>();
    return probes;
}
