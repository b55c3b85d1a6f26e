#pragma once
// A test CA made at run time that the QUIC client trusts while this object lives (through
// the QUIC settings; the previous settings come back at the end), and QUIC test servers that
// present its certificate for "localhost", 127.0.0.1 and ::1.
#include <functional>
#include <memory>

#include "QuicTestServer.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "platform/quic/QuicSettings.h"

namespace kelptest {

class QuicTestCa {
public:
    explicit QuicTestCa(uint64_t initialRttMs = 10)
        : certs(testpeers::TestCertificates::create(dir.path())), previous_(platform::quic::quicSettings()) {
        platform::quic::QuicSettings s;
        s.extraCaFile = certs.caFile;
        s.initialRttMs = initialRttMs;
        platform::quic::setQuicSettings(s);
    }
    ~QuicTestCa() { platform::quic::setQuicSettings(previous_); }
    QuicTestCa(const QuicTestCa&) = delete;
    QuicTestCa& operator=(const QuicTestCa&) = delete;

    // Changes the QUIC settings for the connections made from now on.
    static void adjust(const std::function<void(platform::quic::QuicSettings&)>& change) {
        platform::quic::QuicSettings s = platform::quic::quicSettings();
        change(s);
        platform::quic::setQuicSettings(s);
    }

    // A server with the CA's certificate unless the options name another one.
    std::unique_ptr<testpeers::QuicTestServer> server(testpeers::QuicTestServer::Options o = {}) const {
        if (o.certFile.empty()) {
            o.certFile = certs.serverCertFile;
            o.keyFile = certs.serverKeyFile;
        }
        return std::make_unique<testpeers::QuicTestServer>(o);
    }

    testsupport::TempDir dir{"tidecast-quic"};
    testpeers::TestCertificates certs;

private:
    platform::quic::QuicSettings previous_;
};

}  // namespace kelptest
