// Both diagnoses with the library's own probes inside the routed test network: the device
// probes the destination (the reference host) and the second router (the stream host); the
// reports go to the HTTPS test peer on the device's loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DiagnosisTestSupport.h"
#include "HttpsTestServer.h"
#include "ProbeTestSupport.h"
#include "netdiag/RVStreamAutoDiagnosis.h"
#include "netdiag/RVStreamDiagnosis.h"

using diagtest::Json;
using testpeers::RoutedNetwork;

namespace {

constexpr const char* kRoutedRef = RoutedNetwork::kDestination;
constexpr const char* kStream = RoutedNetwork::kRouter2;
const std::chrono::seconds kReportWait{120};

// Port 80 open on the destination (the kernel completes the connects; nobody accepts).
class DestinationListener {
public:
    explicit DestinationListener(const RoutedNetwork& net) {
        net.runIn(RoutedNetwork::Node::Destination, [this] {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(80);
            if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)) {
                ::close(fd_);
                fd_ = -1;
            }
        });
    }
    ~DestinationListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool listening() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A successful ping of ten exchanges.
void expectPinged(const Json& entry, const std::string& ip) {
    EXPECT_EQ(entry["ip"], ip);
    EXPECT_EQ(entry["size"], 100);
    EXPECT_EQ(entry["sent"], 10);
    EXPECT_EQ(entry["drop"], 0);
}

// The hops to the host, the last being the host itself; no TAB is left.
void expectTraced(const Json& entry, const std::string& ip, const std::vector<std::string>& hops) {
    EXPECT_EQ(entry["ip"], ip);
    const std::string content = entry["content"];
    EXPECT_EQ(content.find('\t'), std::string::npos);
    for (size_t i = 0; i < hops.size(); ++i)
        EXPECT_NE(content.find(std::to_string(i + 1) + " " + hops[i] + " "), std::string::npos) << content;
}

}  // namespace

TEST(DiagnosisEndToEnd, AutomaticReportOfTheRoutedNetwork) {
    REQUIRE_ROUTED_NETWORK(net);
    probetest::ScopedTimings timings(probetest::quickTimings());
    testpeers::HttpsTestServer server;
    diagtest::ScopedSettings settings(server.baseURL(), kRoutedRef, server.caFile());

    auto diag = RVStreamAutoDiagnosis::create();
    diag->setStartTime(1000);
    diag->pingAndTraceWithUrl(kStream, true);
    const Json report = diagtest::waitForUpload(server, RVStreamAutoDiagnosis::kUploadPath, 1);
    diag->destroy();
    ASSERT_TRUE(report.is_object()) << "no report in time";

    EXPECT_EQ(report["begain_at"], "1000");
    const Json& network = report["network"];
    EXPECT_EQ(network["localip"], RoutedNetwork::kDevice);
    expectPinged(network["ping"][0][kRoutedRef], kRoutedRef);
    expectPinged(network["ping"][1][kStream], kStream);
    expectTraced(network["traceroute"][0][kRoutedRef], kRoutedRef,
                 {RoutedNetwork::kRouter1, RoutedNetwork::kRouter2, kRoutedRef});
    expectTraced(network["traceroute"][1][kStream], kStream, {RoutedNetwork::kRouter1, kStream});
    EXPECT_EQ(report["media"]["lastpublish"], kStream);
}

TEST(DiagnosisEndToEnd, UserReportOfTheRoutedNetwork) {
    REQUIRE_ROUTED_NETWORK(net);
    probetest::ScopedTimings timings(probetest::quickTimings());
    DestinationListener port80(*net);
    ASSERT_TRUE(port80.listening());
    testpeers::HttpsTestServer server;
    diagtest::ScopedSettings settings(server.baseURL(), kRoutedRef, server.caFile());

    auto diag = RVStreamDiagnosis::create();
    probetest::Awaited<std::string> answer;
    diag->diagnosisWithUrl(kStream, answer.handler());
    const auto text = answer.wait(kReportWait);
    diag->destroy();
    ASSERT_TRUE(text) << "no answer in time";
    const auto report = platform::json::parseObject(*text);
    ASSERT_TRUE(report) << *text;

    const Json& network = (*report)["network"];
    expectPinged(network["ping"][0][kRoutedRef], kRoutedRef);
    expectPinged(network["ping"][1][kStream], kStream);
    expectTraced(network["traceroute"][0][kRoutedRef], kRoutedRef,
                 {RoutedNetwork::kRouter1, RoutedNetwork::kRouter2, kRoutedRef});
    // Port 80 is open on the destination only; a refused connect counts as one failed attempt.
    EXPECT_EQ(network["tcpping"][0][kRoutedRef]["sent"], 3);
    EXPECT_EQ(network["tcpping"][0][kRoutedRef]["drop"], 0);
    EXPECT_EQ(network["tcpping"][1][kStream]["sent"], 1);
    EXPECT_EQ(network["tcpping"][1][kStream]["drop"], 1);
    // Nothing serves HTTPS there: the entries still carry the address and the time.
    EXPECT_EQ(network["httpget"][0][kRoutedRef]["ip"], kRoutedRef);
    EXPECT_TRUE(network["httpget"][1][kStream]["time"].is_number_integer());

    const Json uploaded = diagtest::waitForUpload(server, RVStreamDiagnosis::kUploadPath, 1);
    EXPECT_EQ(uploaded, *report);
}
