// The QUIC relay of the test peers as a program of its own:
//   quic_relay <cert.pem> <key.pem> <tcp port>
// relays every QUIC stream to 127.0.0.1:<tcp port>, prints "port <udp port>" once it listens,
// and runs until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "QuicTestServer.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s cert.pem key.pem tcp-port\n", argv[0]);
        return 2;
    }
    try {
        testpeers::QuicTestServer::Options o;
        o.certFile = argv[1];
        o.keyFile = argv[2];
        o.mode = testpeers::QuicTestServer::Mode::Relay;
        o.relayPort = static_cast<uint16_t>(std::atoi(argv[3]));
        testpeers::QuicTestServer relay(o);
        std::printf("port %u\n", static_cast<unsigned>(relay.port()));
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay failed: %s\n", e.what());
        return 1;
    }
}
