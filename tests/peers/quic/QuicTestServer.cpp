/*
 * Runs a QUIC server on its own thread with ngtcp2 and GnuTLS. Each bidirectional stream a client
 * opens is either echoed back or relayed to a TCP address, depending on the mode. One thread owns
 * all connection state, matching datagrams to connections by the client's address. Each loop turn
 * reads packets, services relay sockets, handles timers and writes. Public methods that change
 * state queue a closure and wait for the loop to run it. Counters, closures and failures sit
 * behind statsMutex for any thread to read.
 */
#include "QuicTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/quic/NgtcpMemory.h"
#include "TestSupport.h"

namespace testpeers {

namespace {

// Size of every send buffer, also given to ngtcp2 as max_tx_udp_payload_size with path MTU
// discovery off, so every packet ngtcp2 writes fits.
constexpr size_t kMaxPacket = 1452;
constexpr uint64_t kRelayReadAhead = 1u << 20;  // stop reading TCP while this much waits for QUIC
// Restricts the handshake to TLS 1.3 with a fixed set of ciphers and groups, and with middlebox
// compatibility mode off.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// Monotonic nanoseconds: the timestamp unit every ngtcp2 call and expiry here uses.
uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void printNgtcp2Log(void*, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

void randomBytes(void* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// The raw sockaddr bytes, sized by family, are the key in conns, so datagrams from the same IP and
// port map to the same connection.
std::string addressKey(const sockaddr_storage& a) {
    return std::string(reinterpret_cast<const char*>(&a),
                       a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

// IPv4 is tried first, then IPv6. No name lookup is done, so returns false for anything but a
// literal address.
bool makeAddress(const std::string& host, uint16_t port, sockaddr_storage* out, socklen_t* len) {
    std::memset(out, 0, sizeof *out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Non-blocking, so readDatagrams drains the socket until recvfrom fails.
int udpSocket(const sockaddr_storage& addr, socklen_t len) {
    int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// One stream of a client connection. Bytes to send keep their memory until acknowledged.
struct ServerStream {
    int64_t id = 0;
    // Bytes owed to the client and not yet acknowledged, in send order; chunksBase plus the sizes
    // of all chunks equals end.
    std::deque<std::vector<uint8_t>> chunks;
    uint64_t chunksBase = 0;  // stream offset of chunks.front()
    // Stream offset up to which ngtcp2 has taken data; bytes in [sent, end) still wait to be
    // written.
    uint64_t sent = 0;
    // Total bytes ever appended to this stream.
    uint64_t end = 0;
    // The stream should end after its last byte; finSent turns true once ngtcp2 took the FIN with
    // it.
    bool finPending = false;
    bool finSent = false;
    // writeConnection no longer picks this stream for data.
    bool reset = false;
    // Relay only.
    int fd = -1;
    // True from a connect that returned EINPROGRESS until the first POLLOUT, error or hang-up
    // settles it.
    bool tcpConnecting = false;
    bool tcpEof = false;
    bool tcpShutWr = false;
    // Set when the client ended its direction; once toTcp is empty, the TCP write side is shut.
    bool peerFin = false;
    // Client bytes not yet written to TCP. Their flow-control credit is returned only as TCP takes
    // them, so the stream window bounds this buffer.
    std::string toTcp;

    uint64_t unsent() const { return end - sent; }
    void append(const uint8_t* data, size_t len) {
        if (len) chunks.emplace_back(data, data + len);
        end += len;
    }
    void acked(uint64_t upTo) {
        // Drops only whole chunks at or below upTo, since peek hands ngtcp2 pointers into them.
        // With chunks of 100 and 50 bytes at base 0, acked(120) removes the first and leaves the
        // base at 100.
        while (!chunks.empty() && chunksBase + chunks.front().size() <= upTo) {
            chunksBase += chunks.front().size();
            chunks.pop_front();
        }
    }
    // Offers the unsent part of up to `max` chunks, starting mid-chunk where `sent` falls, so the
    // same memory is offered again until ngtcp2 takes it. With chunks of 100 and 50 bytes at base
    // 0 and sent 120, it yields one 30-byte vector starting 20 bytes into the second chunk.
    size_t peek(ngtcp2_vec* vec, size_t max) const {
        size_t n = 0;
        uint64_t off = chunksBase;
        for (const auto& c : chunks) {
            uint64_t cend = off + c.size();
            if (cend > sent && n < max) {
                uint64_t from = std::max(off, sent);
                vec[n].base = const_cast<uint8_t*>(c.data() + (from - off));
                vec[n].len = static_cast<size_t>(cend - from);
                ++n;
            }
            off = cend;
        }
        return n;
    }
};

// One client connection, owned by Impl::conns under its address key and handed to every ngtcp2
// callback as user data.
struct ServerConn {
    QuicTestServer::Impl* server = nullptr;
    platform::quic::NgtcpMemory memory;  // outlives conn, which it serves
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    // GnuTLS holds a pointer to this as its session pointer; get_conn leads ngtcp2's crypto glue
    // back to conn.
    ngtcp2_crypto_conn_ref ref{};
    sockaddr_storage local{};
    socklen_t localLen = 0;
    sockaddr_storage remote{};
    socklen_t remoteLen = 0;
    // Announced in the transport parameters; sendStatelessReset ends its forged packets with it.
    uint8_t resetToken[NGTCP2_STATELESS_RESET_TOKENLEN];
    std::map<int64_t, ServerStream> streams;
    // Streams to shut in both directions at the start of the next writeConnection. Callbacks and
    // relay failures fill it.
    std::vector<int64_t> toReset;
    // Once set, nothing more is read or written, and the loop erases the connection at the end of
    // its turn.
    bool dead = false;

    ~ServerConn() {
        // Relay sockets are closed first. ngtcp2_conn_del runs in the body, before the memory
        // member it allocated from is destroyed.
        for (auto& [id, s] : streams)
            if (s.fd >= 0) ::close(s.fd);
        if (conn) ngtcp2_conn_del(conn);
        if (tls) gnutls_deinit(tls);
    }
    ngtcp2_path path() {
        // Points into local and remote, so the path is only valid while this ServerConn lives; it
        // is built fresh on each call.
        return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), localLen},
                           {reinterpret_cast<ngtcp2_sockaddr*>(&remote), remoteLen},
                           nullptr};
    }
};

struct QuicTestServer::Impl {
    Options options;
    sockaddr_storage localAddr{};
    socklen_t localLen = 0;
    sockaddr_storage relayAddr{};
    socklen_t relayLen = 0;
    int udp = -1;
    // Bound to the same address on a port the kernel picks; only sendStatelessReset uses it.
    int otherUdp = -1;
    // eventfd in the poll set; writes from runOnServer and stop() end the wait at once.
    int wake = -1;
    uint16_t port = 0;
    gnutls_certificate_credentials_t cred = nullptr;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // While true, datagrams are read and thrown away, and no relay, timer or write work runs, so
    // clients see a server gone silent.
    std::atomic<bool> frozen{false};
    // Keyed by addressKey of the client; only the server thread touches it.
    std::map<std::string, std::unique_ptr<ServerConn>> conns;

    std::mutex commandMutex;
    std::deque<std::function<void()>> commands;

    // Guards every field from here down; connectionCount mirrors conns.size() for readers on other
    // threads.
    mutable std::mutex statsMutex;
    mutable std::condition_variable statsCv;
    size_t handshakes = 0;
    size_t connectionCount = 0;
    uint64_t bytesReceived = 0;
    std::vector<Closure> closures;
    std::vector<uint64_t> streamResets;
    std::vector<std::string> failures;

    // --- commands from other threads ---
    void runOnServer(std::function<void()> fn) {
        // Queues fn, wakes the loop and blocks until the loop has run it, which keeps the
        // reference captures of fn and done valid. Calling this from the server thread would wait
        // forever on its own queue.
        std::promise<void> done;
        auto fut = done.get_future();
        {
            std::lock_guard<std::mutex> lock(commandMutex);
            commands.push_back([&] {
                fn();
                done.set_value();
            });
        }
        // Adds 1 to the eventfd counter; the loop reads it back to zero before running the queue.
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
        fut.wait();
    }

    void updateCount() {
        std::lock_guard<std::mutex> lock(statsMutex);
        connectionCount = conns.size();
    }

    void recordClosure(Closure c) {
        {
            std::lock_guard<std::mutex> lock(statsMutex);
            closures.push_back(std::move(c));
        }
        // Notifies after unlocking, so waitForClosures can take the lock as soon as it wakes.
        statsCv.notify_all();
    }

    // --- sending ---
    void sendTo(int fd, const ServerConn& c, const uint8_t* data, size_t len) {
        ::sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&c.remote), c.remoteLen);
    }

    // A connection this server closes because ngtcp2 failed: says on stderr which call failed
    // with which error, since the client only learns the transport code it was mapped to.
    void failConnection(ServerConn& c, const char* call, int liberr) {
        // Formats the client address for the message; any family other than AF_INET6 is read as
        // IPv4.
        char peer[INET6_ADDRSTRLEN] = "?";
        uint16_t peerPort = 0;
        if (c.remote.ss_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&c.remote);
            inet_ntop(AF_INET6, &a->sin6_addr, peer, sizeof peer);
            peerPort = ntohs(a->sin6_port);
        } else {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&c.remote);
            inet_ntop(AF_INET, &a->sin_addr, peer, sizeof peer);
            peerPort = ntohs(a->sin_port);
        }
        char line[256];
        std::snprintf(line, sizeof line, "QuicTestServer port %u: %s failed for the client %s port %u: %s (%d)", port,
                      call, peer, peerPort, ngtcp2_strerror(liberr), liberr);
        std::fprintf(stderr, "%s\n", line);
        {
            std::lock_guard<std::mutex> lock(statsMutex);
            failures.emplace_back(line);
        }
        ngtcp2_connection_close_error cc;
        // A TLS failure reaches the client as the TLS alert ngtcp2 recorded; any other error goes
        // as the transport code ngtcp2 maps it to.
        if (liberr == NGTCP2_ERR_CRYPTO)
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(c.conn), nullptr,
                                                                        0);
        else
            ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
        closeConnection(c, &cc);
    }

    void closeConnection(ServerConn& c, ngtcp2_connection_close_error* cc) {
        // Sends at most one CONNECTION_CLOSE and marks the connection dead. The packet is not
        // repeated, and the loop erases the connection the same turn.
        if (c.dead) return;
        uint8_t buf[kMaxPacket];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof buf, cc, nowNs());
        if (n > 0) sendTo(udp, c, buf, static_cast<size_t>(n));
        c.dead = true;
    }

    // Sends up to 256 packets. Each pass picks the first stream with data or a FIN to send that is
    // neither reset nor in `skip`. A stream that is blocked, shut or already placed in the open
    // packet goes into `skip`, and any packet actually produced clears it. With no stream left, id
    // -1 still lets ngtcp2 write ACKs and control frames. A zero return ends the call.
    void writeConnection(ServerConn& c) {
        if (c.dead) return;
        // Pending shutdowns come first, each with application error code 0.
        for (int64_t id : c.toReset) ngtcp2_conn_shutdown_stream(c.conn, id, 0);
        c.toReset.clear();
        uint8_t buf[kMaxPacket];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        uint64_t ts = nowNs();
        std::vector<int64_t> skip;
        for (int packets = 0; packets < 256; ++packets) {
            ServerStream* s = nullptr;
            for (auto& [id, st] : c.streams) {
                if (st.reset || std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
                if (st.unsent() > 0 || (st.finPending && !st.finSent)) {
                    s = &st;
                    break;
                }
            }
            ngtcp2_vec vec[16];
            size_t cnt = s ? s->peek(vec, 16) : 0;
            uint64_t total = 0;
            for (size_t i = 0; i < cnt; ++i) total += vec[i].len;
            // The FIN goes only when the offered vectors cover all unsent bytes. With 20 unsent
            // chunks, peek offers 16, so the FIN waits for a later pass.
            bool fin = s && s->finPending && total == s->unsent();
            // FLAG_MORE lets ngtcp2 add several streams' frames to one packet; it answers
            // NGTCP2_ERR_WRITE_MORE while room is left.
            uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
            ngtcp2_ssize accepted = -1;
            ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, sizeof buf, &accepted, flags,
                                                       s ? s->id : -1, cnt ? vec : nullptr, cnt, ts);
            // `accepted` counts stream bytes ngtcp2 took even when the packet is not finished yet,
            // so `sent` moves past them before the next peek.
            if (s && accepted >= 0) {
                s->sent += static_cast<uint64_t>(accepted);
                if (fin && static_cast<uint64_t>(accepted) == total) s->finSent = true;
            }
            // The packet is still open; skipping this stream lets the next pass fill it from
            // another stream, or close it with stream -1.
            if (n == NGTCP2_ERR_WRITE_MORE) {
                skip.push_back(s->id);
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                skip.push_back(s->id);
                continue;
            }
            if (n < 0) {
                failConnection(c, "ngtcp2_conn_writev_stream", static_cast<int>(n));
                return;
            }
            // Zero: ngtcp2 has nothing more it may send now.
            if (n == 0) break;
            skip.clear();
            sendTo(udp, c, buf, static_cast<size_t>(n));
        }
        // Records the send time; ngtcp2 uses it for pacing.
        ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
    }

    // --- relay ---
    void openRelay(ServerStream& s) {
        // Starts a non-blocking TCP connect for a new client stream. On immediate failure the
        // stream is only marked reset; onStreamOpen then queues its shutdown. EINPROGRESS leaves
        // tcpConnecting set, so run() polls for POLLOUT.
        int fd = ::socket(relayAddr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            s.reset = true;
            return;
        }
        int rv = ::connect(fd, reinterpret_cast<const sockaddr*>(&relayAddr), relayLen);
        if (rv != 0 && errno != EINPROGRESS) {
            ::close(fd);
            s.reset = true;
            return;
        }
        s.fd = fd;
        s.tcpConnecting = rv != 0;
    }

    void relayFailed(ServerConn& c, ServerStream& s) {
        if (s.fd >= 0) ::close(s.fd);
        s.fd = -1;
        s.reset = true;
        c.toReset.push_back(s.id);
    }

    // Handles one poll result in this order: connect completion via SO_ERROR, writing queued
    // client bytes to TCP, half-closing TCP once the client's FIN and all its bytes went out, then
    // reading TCP into the stream's send buffer. Credit toward the client grows only by what TCP
    // accepted, so a slow TCP side slows the QUIC sender.
    void serviceRelay(ServerConn& c, ServerStream& s, short revents) {
        if (s.fd < 0) return;
        if (s.tcpConnecting && (revents & (POLLOUT | POLLERR | POLLHUP))) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) return relayFailed(c, s);
            s.tcpConnecting = false;
        }
        if (s.tcpConnecting) return;
        if (!s.toTcp.empty() && (revents & POLLOUT)) {
            ssize_t n = ::send(s.fd, s.toTcp.data(), s.toTcp.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return relayFailed(c, s);
            if (n > 0) {
                s.toTcp.erase(0, static_cast<size_t>(n));
                // Both the stream window and the connection window grow by the n bytes handed to
                // TCP.
                ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, static_cast<uint64_t>(n));
                ngtcp2_conn_extend_max_offset(c.conn, static_cast<uint64_t>(n));
            }
        }
        if (s.toTcp.empty() && s.peerFin && !s.tcpShutWr) {
            ::shutdown(s.fd, SHUT_WR);
            s.tcpShutWr = true;
        }
        // POLLHUP and POLLERR lead to a recv as well: 0 marks the TCP end, which becomes a pending
        // FIN on the QUIC stream, and an error fails the relay.
        if (!s.tcpEof && (revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t buf[16384];
            ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
            if (n > 0) {
                s.append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                s.tcpEof = true;
                s.finPending = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                return relayFailed(c, s);
            }
        }
    }

    // --- ngtcp2 callbacks ---
    static ServerConn* sc(void* ud) { return static_cast<ServerConn*>(ud); }

    // Counts every stream byte from the client and creates the stream entry if needed. Echo mode
    // appends the bytes to the send buffer and returns their credit at once. Relay mode only
    // queues them for TCP, and serviceRelay returns the credit as TCP takes them.
    static int onRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                size_t len, void* ud, void*) {
        ServerConn* c = sc(ud);
        Impl* self = c->server;
        {
            std::lock_guard<std::mutex> lock(self->statsMutex);
            self->bytesReceived += len;
        }
        ServerStream& s = c->streams[id];
        s.id = id;
        bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
        if (self->options.mode == Mode::Echo) {
            s.append(data, len);
            if (fin) s.finPending = true;
            ngtcp2_conn_extend_max_stream_offset(conn, id, len);
            ngtcp2_conn_extend_max_offset(conn, len);
        } else {
            s.toTcp.append(reinterpret_cast<const char*>(data), len);
            if (fin) s.peerFin = true;
        }
        return 0;
    }
    static int onAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
        auto it = sc(ud)->streams.find(id);
        // An acknowledgement up to offset + len frees the chunks wholly below it.
        if (it != sc(ud)->streams.end()) it->second.acked(offset + len);
        return 0;
    }
    static int onStreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
        ServerConn* c = sc(ud);
        ServerStream& s = c->streams[id];
        s.id = id;
        // In relay mode each client stream gets its own TCP connection to relayAddr.
        if (c->server->options.mode == Mode::Relay) {
            c->server->openRelay(s);
            if (s.reset) c->toReset.push_back(id);
        }
        return 0;
    }
    static int onStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) {
        ServerConn* c = sc(ud);
        auto it = c->streams.find(id);
        if (it != c->streams.end()) {
            if (it->second.fd >= 0) ::close(it->second.fd);
            // Erasing here means references to a stream cannot outlive a packet read, which is why
            // run() looks relay streams up again by id.
            c->streams.erase(it);
        }
        return 0;
    }
    static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
        ServerConn* c = sc(ud);
        Impl* self = c->server;
        c->toReset.push_back(id);  // abandon our direction too
        std::lock_guard<std::mutex> lock(self->statsMutex);
        // Records the client's reset code for streamResets().
        self->streamResets.push_back(code);
        return 0;
    }
    static int onHandshakeCompleted(ngtcp2_conn*, void* ud) {
        Impl* self = sc(ud)->server;
        std::lock_guard<std::mutex> lock(self->statsMutex);
        ++self->handshakes;
        return 0;
    }
    static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }
    // Extra connection ids and their reset tokens are random and not stored; sendStatelessReset
    // uses only resetToken from the transport parameters.
    static int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
        randomBytes(cid->data, cidlen);
        cid->datalen = cidlen;
        randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }

    // --- accepting ---
    ServerConn* accept(const sockaddr_storage& remote, socklen_t remoteLen, const uint8_t* pkt, size_t len) {
        ngtcp2_pkt_hd hd;
        // ngtcp2_accept rejects anything but a usable client Initial, so stray datagrams from
        // unknown addresses make no connection.
        if (ngtcp2_accept(&hd, pkt, len) != 0) return nullptr;
        auto c = std::make_unique<ServerConn>();
        c->server = this;
        c->local = localAddr;
        c->localLen = localLen;
        c->remote = remote;
        c->remoteLen = remoteLen;

        ngtcp2_cid scid;
        scid.datalen = 16;
        randomBytes(scid.data, scid.datalen);
        ngtcp2_callbacks cb{};
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = onRand;
        cb.get_new_connection_id = onNewConnectionId;
        cb.recv_stream_data = onRecvStreamData;
        cb.acked_stream_data_offset = onAcked;
        cb.stream_open = onStreamOpen;
        cb.stream_close = onStreamClose;
        cb.handshake_completed = onHandshakeCompleted;
        cb.stream_reset = onStreamReset;

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = nowNs();
        // A 10 ms first RTT estimate.
        settings.initial_rtt = 10 * NGTCP2_MILLISECONDS;
        settings.max_tx_udp_payload_size = kMaxPacket;
        settings.no_pmtud = 1;
        // TIDECAST_QUIC_SERVER_LOG=1 prints ngtcp2's own packet and frame log of every connection.
        if (const char* log = std::getenv("TIDECAST_QUIC_SERVER_LOG"); log && *log == '1')
            settings.log_printf = printNgtcp2Log;

        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        // The client checks that this echoes the destination id of its first Initial.
        params.original_dcid = hd.dcid;
        // Initially 16 concurrent client bidirectional streams, with stream and connection windows
        // from Options.
        params.initial_max_streams_bidi = 16;
        params.initial_max_stream_data_bidi_remote = options.streamWindow;
        params.initial_max_stream_data_bidi_local = options.streamWindow;
        params.initial_max_data = options.connectionWindow;
        params.max_idle_timeout = options.idleTimeoutMs * NGTCP2_MILLISECONDS;
        params.stateless_reset_token_present = 1;
        randomBytes(c->resetToken, sizeof c->resetToken);
        std::memcpy(params.stateless_reset_token, c->resetToken, sizeof c->resetToken);

        ngtcp2_path path = c->path();
        if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, c->memory.mem(),
                                   c.get()) != 0) {
            // Returning drops c; conn is nulled so the destructor does not delete a connection
            // that was not made.
            c->conn = nullptr;
            return nullptr;
        }
        if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
            c->tls = nullptr;
            return nullptr;
        }
        gnutls_priority_set_direct(c->tls, kPriority, nullptr);
        ngtcp2_crypto_gnutls_configure_server_session(c->tls);
        gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, cred);
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options.alpn.data()),
                            static_cast<unsigned>(options.alpn.size())};
        // With GNUTLS_ALPN_MANDATORY, the handshake fails unless the client offers options.alpn.
        gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
        c->ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ServerConn*>(r->user_data)->conn; };
        c->ref.user_data = c.get();
        gnutls_session_set_ptr(c->tls, &c->ref);
        ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);

        ServerConn* raw = c.get();
        // A datagram from any other address is never routed to this connection.
        conns[addressKey(remote)] = std::move(c);
        updateCount();
        return raw;
    }

    // --- the loop ---
    void readDatagrams() {
        // Drains the socket until recvfrom fails. DRAINING means the client sent CONNECTION_CLOSE,
        // which is stored as a Closure. DROP_CONN ends the connection without a word. Any other
        // error closes it through failConnection.
        uint8_t buf[65536];
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) return;
            // Reading on while frozen keeps datagrams from piling up in the socket; they are lost.
            if (frozen) continue;
            auto it = conns.find(addressKey(from));
            ServerConn* c = it != conns.end() ? it->second.get() : accept(from, fromLen, buf, static_cast<size_t>(n));
            if (!c || c->dead) continue;
            ngtcp2_path path = c->path();
            ngtcp2_pkt_info pi{};
            int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, buf, static_cast<size_t>(n), nowNs());
            // A discarded packet leaves the connection as it was.
            if (rv == 0 || rv == NGTCP2_ERR_DISCARD_PKT) continue;
            if (rv == NGTCP2_ERR_DRAINING) {
                ngtcp2_connection_close_error cc;
                ngtcp2_conn_get_connection_close_error(c->conn, &cc);
                Closure closure;
                closure.application = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
                closure.code = cc.error_code;
                if (cc.reason) closure.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
                recordClosure(std::move(closure));
                c->dead = true;
                continue;
            }
            if (rv == NGTCP2_ERR_DROP_CONN) {
                c->dead = true;
                continue;
            }
            failConnection(*c, "ngtcp2_conn_read_pkt", rv);
        }
    }

    void handleExpiries() {
        uint64_t now = nowNs();
        for (auto& [key, c] : conns) {
            if (c->dead || ngtcp2_conn_get_expiry(c->conn) > now) continue;
            int rv = ngtcp2_conn_handle_expiry(c->conn, now);
            // An idle timeout ends the connection silently, with no packet sent.
            if (rv == NGTCP2_ERR_IDLE_CLOSE) {
                c->dead = true;
            } else if (rv != 0) {
                failConnection(*c, "ngtcp2_conn_handle_expiry", rv);
            }
        }
    }

    // Milliseconds to the earliest expiry of a live connection, rounded up and capped at 100, so
    // the loop turns at least every 100 ms. An expiry 2.3 ms away gives 3, 0.4 ms gives 1, and
    // none gives 100.
    int pollTimeoutMs() {
        uint64_t now = nowNs();
        uint64_t next = UINT64_MAX;
        if (!frozen)
            for (auto& [key, c] : conns)
                if (!c->dead) next = std::min<uint64_t>(next, ngtcp2_conn_get_expiry(c->conn));
        if (next == UINT64_MAX) return 100;
        if (next <= now) return 0;
        return static_cast<int>(std::min<uint64_t>(100, (next - now + 999'999) / 1'000'000));
    }

    void run() {
        while (!stopping) {
            // fds[0] is UDP and fds[1] the eventfd; fds[i + 2] belongs to relays[i].
            std::vector<pollfd> fds{{udp, POLLIN, 0}, {wake, POLLIN, 0}};
            std::vector<std::pair<ServerConn*, int64_t>> relays;
            if (!frozen)
                for (auto& [key, c] : conns)
                    for (auto& [id, s] : c->streams) {
                        if (s.fd < 0) continue;
                        short ev = 0;
                        // A FIN that came without data still has to become the half-close.
                        if (s.tcpConnecting || !s.toTcp.empty() || (s.peerFin && !s.tcpShutWr)) ev |= POLLOUT;
                        // TCP is read only while less than kRelayReadAhead waits to go out on
                        // QUIC, so a slow client stops the reading.
                        if (!s.tcpConnecting && !s.tcpEof && s.unsent() < kRelayReadAhead) ev |= POLLIN;
                        fds.push_back({s.fd, ev, 0});
                        relays.emplace_back(c.get(), id);
                    }
            ::poll(fds.data(), fds.size(), pollTimeoutMs());
            if (fds[1].revents & POLLIN) {
                uint64_t v;
                (void)!::read(wake, &v, sizeof v);
                std::deque<std::function<void()>> todo;
                {
                    std::lock_guard<std::mutex> lock(commandMutex);
                    todo.swap(commands);
                }
                // Commands run before datagrams are read, so a freeze or closeAll takes effect
                // within the same turn.
                for (auto& fn : todo) fn();
            }
            readDatagrams();
            if (frozen) continue;
            for (size_t i = 0; i < relays.size(); ++i) {
                auto [c, id] = relays[i];
                auto it = c->streams.find(id);
                // The stream may have closed while packets were read, hence the lookup by id.
                if (it != c->streams.end() && fds[i + 2].revents) serviceRelay(*c, it->second, fds[i + 2].revents);
            }
            // Timers run before the writes, so packets that a timer queues go out in this same
            // turn.
            handleExpiries();
            for (auto& [key, c] : conns) writeConnection(*c);
            size_t before = conns.size();
            // Dead connections leave only here, after their last writes were tried.
            for (auto it = conns.begin(); it != conns.end();) it = it->second->dead ? conns.erase(it) : std::next(it);
            if (conns.size() != before) updateCount();
        }
        // On stop, destroying the connections closes relay sockets and deletes the ngtcp2
        // connections without sending anything.
        conns.clear();
        updateCount();
    }
};

// ---------------------------------------------------------------------------------------------

QuicTestServer::QuicTestServer(Options options) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.options = std::move(options);
    // The relay address is parsed only in relay mode; echo mode never uses it.
    if (m.options.mode == Mode::Relay &&
        !makeAddress(m.options.relayHost, m.options.relayPort, &m.relayAddr, &m.relayLen))
        throw std::runtime_error("bad relay address " + m.options.relayHost);
    // One set of credentials is loaded here and shared by every session.
    if (gnutls_certificate_allocate_credentials(&m.cred) != 0 ||
        gnutls_certificate_set_x509_key_file(m.cred, m.options.certFile.c_str(), m.options.keyFile.c_str(),
                                             GNUTLS_X509_FMT_PEM) != 0)
        throw std::runtime_error("cannot load the QUIC test server certificate " + m.options.certFile);
    // With port 0 in Options, up to 20 candidates from freePort(true) are tried until a bind
    // succeeds; with a fixed port there is a single attempt.
    for (int attempt = 0; attempt < 20 && m.udp < 0; ++attempt) {
        uint16_t port = m.options.port ? m.options.port : testsupport::freePort(true);
        if (!makeAddress(m.options.host, port, &m.localAddr, &m.localLen))
            throw std::runtime_error("bad QUIC test server host " + m.options.host);
        m.udp = udpSocket(m.localAddr, m.localLen);
        m.port = port;
        if (m.options.port) break;
    }
    if (m.udp < 0) throw std::runtime_error("cannot bind the QUIC test server");
    sockaddr_storage other = m.localAddr;
    // Port 0 on the same address, so the kernel picks a different port for the second socket.
    if (other.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&other)->sin_port = 0;
    else reinterpret_cast<sockaddr_in6*>(&other)->sin6_port = 0;
    m.otherUdp = udpSocket(other, m.localLen);
    m.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m.otherUdp < 0 || m.wake < 0) throw std::runtime_error("cannot set up the QUIC test server");
    // The thread starts last and captures m by reference; m stays valid because the destructor
    // joins before impl_ goes.
    m.thread = std::thread([&m] { m.run(); });
}

QuicTestServer::~QuicTestServer() {
    // Stopping first ensures the thread no longer uses the sockets that are closed next.
    stop();
    if (impl_->udp >= 0) ::close(impl_->udp);
    if (impl_->otherUdp >= 0) ::close(impl_->otherUdp);
    if (impl_->wake >= 0) ::close(impl_->wake);
    if (impl_->cred) gnutls_certificate_free_credentials(impl_->cred);
}

void QuicTestServer::stop() {
    // Does nothing when no thread runs, so the destructor's call after an explicit stop() is
    // harmless.
    if (!impl_->thread.joinable()) return;
    impl_->stopping = true;
    uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
    impl_->thread.join();
}

uint16_t QuicTestServer::port() const { return impl_->port; }
const std::string& QuicTestServer::host() const { return impl_->options.host; }

void QuicTestServer::setFrozen(bool frozen) {
    // The flag changes on the server thread between loop turns.
    impl_->runOnServer([this, frozen] { impl_->frozen = frozen; });
}

void QuicTestServer::closeAll(uint64_t applicationCode, const std::string& reason) {
    // Sends every connection an application CONNECTION_CLOSE with the given code and reason, then
    // drops them all at once; clients get no further packets.
    impl_->runOnServer([this, applicationCode, reason] {
        for (auto& [key, c] : impl_->conns) {
            ngtcp2_connection_close_error cc;
            ngtcp2_connection_close_error_set_application_error(
                &cc, applicationCode, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
            impl_->closeConnection(*c, &cc);
        }
        impl_->conns.clear();
        impl_->updateCount();
    });
}

void QuicTestServer::sendStatelessReset(bool fromOtherPort) {
    impl_->runOnServer([this, fromOtherPort] {
        for (auto& [key, c] : impl_->conns) {
            // A short-header packet for the client's connection id that cannot be decrypted,
            // ending in the reset token the server announced.
            const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(c->conn);
            std::vector<uint8_t> pkt(1);
            randomBytes(pkt.data(), 1);
            // Clears the top two bits, then sets the second, giving a short-header first byte with
            // random low bits.
            pkt[0] = static_cast<uint8_t>((pkt[0] & 0x3f) | 0x40);
            pkt.insert(pkt.end(), dcid->data, dcid->data + dcid->datalen);
            // The forged packet is 1 byte, the client's connection id, 40 random bytes and the
            // reset token.
            std::vector<uint8_t> filler(40);
            randomBytes(filler.data(), filler.size());
            pkt.insert(pkt.end(), filler.begin(), filler.end());
            pkt.insert(pkt.end(), c->resetToken, c->resetToken + sizeof c->resetToken);
            // With fromOtherPort the packet leaves from otherUdp, so its source port differs from
            // the one the client talks to.
            impl_->sendTo(fromOtherPort ? impl_->otherUdp : impl_->udp, *c, pkt.data(), pkt.size());
        }
    });
}

void QuicTestServer::openStreamToClients(const std::string& payload) {
    impl_->runOnServer([this, payload] {
        for (auto& [key, c] : impl_->conns) {
            int64_t id = -1;
            // Skips dead connections and those with no stream credit left. Each new stream carries
            // the payload with a FIN and is written at once.
            if (c->dead || ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr) != 0) continue;
            ServerStream& s = c->streams[id];
            s.id = id;
            s.append(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
            s.finPending = true;
            impl_->writeConnection(*c);
        }
    });
}

std::vector<uint64_t> QuicTestServer::streamResets() const {
    // Each getter returns a copy taken under statsMutex, so the server thread can keep updating.
    std::lock_guard<std::mutex> lock(impl_->statsMutex);
    return impl_->streamResets;
}

size_t QuicTestServer::handshakesCompleted() const {
    std::lock_guard<std::mutex> lock(impl_->statsMutex);
    return impl_->handshakes;
}

size_t QuicTestServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(impl_->statsMutex);
    return impl_->connectionCount;
}

uint64_t QuicTestServer::bytesReceived() const {
    std::lock_guard<std::mutex> lock(impl_->statsMutex);
    return impl_->bytesReceived;
}

std::vector<QuicTestServer::Closure> QuicTestServer::closures() const {
    std::lock_guard<std::mutex> lock(impl_->statsMutex);
    return impl_->closures;
}

std::vector<std::string> QuicTestServer::failures() const {
    std::lock_guard<std::mutex> lock(impl_->statsMutex);
    return impl_->failures;
}

bool QuicTestServer::waitForClosures(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->statsMutex);
    // True once at least `count` closures are recorded, or false when the timeout passes first;
    // recordClosure notifies after each one.
    return impl_->statsCv.wait_for(lock, timeout, [&] { return impl_->closures.size() >= count; });
}

}  // namespace testpeers
