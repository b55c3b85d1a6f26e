#include "ProbeTestSupport.h"

namespace probetest {

namespace {

class ProbeNetworkEnvironment : public ::testing::Environment {
public:
    // Runs on the main thread before any test, so before the library starts its threads.
    // Name lookups ask a server on the namespace's own loopback, where none listens: a
    // name outside the hosts file fails at once, whatever the machine's resolver is.
    void SetUp() override {
        device = testpeers::PrivateNetwork::enter(true, &why);
        if (!device) return;
        testsupport::writeFile(resolvConf.file("resolv.conf"), "nameserver 127.0.0.1\n");
        if (!device->bindFile(resolvConf.file("resolv.conf"), "/etc/resolv.conf")) {
            why = "cannot put a resolv.conf of the test's own in place";
            device.reset();
        }
    }
    void TearDown() override { routed.reset(); }

    testsupport::TempDir resolvConf{"netdiag-resolv"};
    std::unique_ptr<testpeers::PrivateNetwork> device;
    std::unique_ptr<testpeers::RoutedNetwork> routed;
    std::string why;
    bool built = false;
};

ProbeNetworkEnvironment* g_environment =
    static_cast<ProbeNetworkEnvironment*>(::testing::AddGlobalTestEnvironment(new ProbeNetworkEnvironment));

}  // namespace

ZMNProbeTimings quickTimings() {
    ZMNProbeTimings t;
    t.pingReplyTimeout = std::chrono::milliseconds(1000);
    t.pingPause = std::chrono::milliseconds(10);
    t.tcpConnectTimeout = std::chrono::milliseconds(2000);
    t.tcpPause = std::chrono::milliseconds(10);
    t.traceProbeWait = std::chrono::milliseconds(1000);
    t.traceBudget = std::chrono::seconds(60);
    t.httpTimeout = std::chrono::seconds(20);
    return t;
}

testpeers::RoutedNetwork* routedNetwork(std::string* whyNot) {
    auto& env = *g_environment;
    if (!env.device) {
        *whyNot = env.why;
        return nullptr;
    }
    if (!env.built) {
        env.built = true;
        env.routed = testpeers::RoutedNetwork::build(*env.device, &env.why);
    }
    if (!env.routed) *whyNot = env.why;
    return env.routed.get();
}

bool inPrivateNetwork() { return g_environment->device != nullptr; }

}  // namespace probetest
