/*
 * Plays the server side of one RTMP connection for a test script. A loopback listener accepts a
 * single client and hands it, wrapped in RtmpServerConnection, to the script on a background
 * thread. The amf functions build and parse AMF0 values for command messages. The connection does
 * the handshake, reassembles incoming chunks into messages per chunk stream, and writes outgoing
 * messages as chunks. acceptPublishRequest and acceptPublish script the connect, createStream and
 * publish exchange on top of these. join() waits for the thread to finish, with or without a
 * client.
 */
#include "ScriptedRtmpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <random>
#include <stdexcept>

namespace testpeers {

// ---- AMF ---------------------------------------------------------------------------------

namespace amf {

namespace {
// Big-endian encoding of the low `bytes` bytes of v, e.g. be(0x0102, 2) gives bytes 01 02.
std::string be(uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}
// Reads `bytes` big-endian bytes starting at `at`. Callers check the range first.
uint64_t readBE(const std::string& s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

bool decodeValue(const std::string& b, size_t& at, Value& out, int depth);

// Reads name/value pairs until the bytes 00 00 09, an empty name followed by the object-end
// marker. Running out of input first is a failure.
bool decodeProps(const std::string& b, size_t& at, Value& out, int depth) {
    out.kind = Value::Object;
    for (;;) {
        if (at + 3 > b.size()) return false;
        if (readBE(b, at, 3) == 9) {
            at += 3;
            return true;
        }
        const size_t len = readBE(b, at, 2);
        at += 2;
        if (at + len > b.size()) return false;
        std::string name = b.substr(at, len);
        at += len;
        Value v;
        // Nested values raise depth, so decodeValue stops nesting past 16 levels.
        if (!decodeValue(b, at, v, depth + 1)) return false;
        out.props.emplace_back(std::move(name), std::move(v));
    }
}

bool decodeValue(const std::string& b, size_t& at, Value& out, int depth) {
    // Fails at the end of input or beyond 16 levels of nesting.
    if (at >= b.size() || depth > 16) return false;
    const uint8_t marker = static_cast<uint8_t>(b[at++]);
    switch (marker) {
        case 0: {
            if (at + 8 > b.size()) return false;
            uint64_t bits = readBE(b, at, 8);
            // The eight bytes are the big-endian bit pattern of a double, copied unchanged.
            std::memcpy(&out.number, &bits, 8);
            out.kind = Value::Number;
            at += 8;
            return true;
        }
        case 1:
            if (at + 1 > b.size()) return false;
            out.kind = Value::Boolean;
            // Any nonzero byte decodes as true.
            out.number = b[at++] ? 1 : 0;
            return true;
        case 2: {
            if (at + 2 > b.size()) return false;
            const size_t len = readBE(b, at, 2);
            at += 2;
            if (at + len > b.size()) return false;
            out.kind = Value::String;
            out.text = b.substr(at, len);
            at += len;
            return true;
        }
        case 3:
            return decodeProps(b, at, out, depth);
        // Null and undefined both decode as Null.
        case 5:
        case 6:
            out.kind = Value::Null;
            return true;
        case 8:
            // An ECMA array's four-byte count is skipped. Its entries are read like object
            // properties, so it decodes as Object.
            if (at + 4 > b.size()) return false;
            at += 4;
            return decodeProps(b, at, out, depth);
        // Any other marker fails the decode.
        default:
            return false;
    }
}
}  // namespace

std::string str(const std::string& s) {
    // Strings shorter than 65536 bytes use the string marker with a 2-byte length. Longer ones use
    // the long-string marker 0x0c with a 4-byte length.
    if (s.size() < 65536) return std::string(1, '\x02') + be(s.size(), 2) + s;
    return std::string(1, '\x0c') + be(s.size(), 4) + s;
}

std::string num(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    // The double goes out as its eight-byte bit pattern, big-endian, after marker 0.
    return std::string(1, '\x00') + be(bits, 8);
}

std::string boolean(bool v) { return std::string(1, '\x01') + std::string(1, v ? '\x01' : '\x00'); }

std::string null() { return std::string(1, '\x05'); }

// Each value must already be encoded. Names get a 2-byte length, and the object ends with 00 00
// 09.
std::string object(const std::vector<std::pair<std::string, std::string>>& props) {
    std::string out(1, '\x03');
    for (const auto& [name, value] : props) out += be(name.size(), 2) + name + value;
    return out + std::string("\x00\x00\x09", 3);
}

// Encodes every value as an AMF string before building the object.
std::string status(const std::vector<std::pair<std::string, std::string>>& props) {
    std::vector<std::pair<std::string, std::string>> encoded;
    for (const auto& [name, value] : props) encoded.emplace_back(name, str(value));
    return object(encoded);
}

// Linear search in which the first property with that name wins. Returns nullptr when there is
// none.
const Value* Value::get(const std::string& name) const {
    for (const auto& [n, v] : props) {
        if (n == name) return &v;
    }
    return nullptr;
}

// Decodes values back to back until the input ends. One malformed value gives nullopt for the
// whole input, and empty input gives an empty vector.
std::optional<std::vector<Value>> decodeAll(const std::string& bytes) {
    std::vector<Value> values;
    size_t at = 0;
    while (at < bytes.size()) {
        Value v;
        if (!decodeValue(bytes, at, v, 0)) return std::nullopt;
        values.push_back(std::move(v));
    }
    return values;
}

}  // namespace amf

// ---- connection --------------------------------------------------------------------------

namespace {
// 1 when `fd` has something to read (or was closed), 0 when the deadline passed, -1 on error.
int waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Recomputes the time left on each pass, so EINTR retries do not stretch the deadline.
        if (left <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        return rc < 0 ? -1 : rc > 0 ? 1 : 0;
    }
}
}  // namespace

RtmpServerConnection::~RtmpServerConnection() { close(); }

void RtmpServerConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RtmpServerConnection::reset() {
    if (fd_ >= 0) {
        // Linger on with a zero timeout makes the following close abort the connection with a
        // reset instead of an orderly shutdown.
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close();
}

bool RtmpServerConnection::readExact(char* out, size_t n, std::chrono::steady_clock::time_point deadline) {
    size_t done = 0;
    while (done < n) {
        // Fails on timeout, error or end of stream. Bytes already read stay in `out`, but the
        // caller cannot tell how many.
        if (fd_ < 0 || waitReadable(fd_, deadline) <= 0) return false;
        const ssize_t got = ::recv(fd_, out + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool RtmpServerConnection::sendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (fd_ < 0) return false;
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool RtmpServerConnection::handshake() {
    // Reads C0 and C1 together (1 + 1536 bytes), then sends S0 as version 3, S1, and S2 as an echo
    // of C1, then reads C2. All three reads share one 10-second deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string c0c1(1537, '\0');
    if (!readExact(c0c1.data(), c0c1.size(), deadline)) return false;
    std::string s1(1536, '\0');
    // The fixed seed gives the same S1 on every run. Its first eight bytes stay zero.
    std::mt19937 rng(42);
    for (size_t i = 8; i < s1.size(); ++i) s1[i] = static_cast<char>(rng() & 0xff);
    if (!sendRaw(std::string(1, '\x03') + s1 + c0c1.substr(1))) return false;
    std::string c2(1536, '\0');
    if (!readExact(c2.data(), c2.size(), deadline)) return false;
    // Records whether C2 echoed S1 but does not fail the handshake when it didn't.
    clientEchoedS1 = c2 == s1;
    return true;
}

std::optional<RtmpMessage> RtmpServerConnection::read(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint8_t b[4];
        if (!readExact(reinterpret_cast<char*>(b), 1, deadline)) return std::nullopt;
        // The basic header holds two format bits and a 6-bit chunk stream id. Ids 0 and 1 mean one
        // or two more bytes: 00 05 gives 69, and 01 2C 01 gives 44 + 256 + 64 = 364.
        const uint8_t fmt = b[0] >> 6;
        int csid = b[0] & 0x3f;
        if (csid == 0) {
            if (!readExact(reinterpret_cast<char*>(b + 1), 1, deadline)) return std::nullopt;
            csid = b[1] + 64;
        } else if (csid == 1) {
            if (!readExact(reinterpret_cast<char*>(b + 1), 2, deadline)) return std::nullopt;
            csid = b[1] + 256 * b[2] + 64;
        }
        Channel& ch = channels_[csid];
        // Message header sizes for formats 0 to 3. Format 3 reuses everything from the channel's
        // previous chunk.
        static const int sizes[4] = {11, 7, 3, 0};
        uint8_t h[11];
        if (sizes[fmt] && !readExact(reinterpret_cast<char*>(h), static_cast<size_t>(sizes[fmt]), deadline)) {
            return std::nullopt;
        }
        uint32_t ts = ch.timestamp;
        if (fmt <= 2) ts = (h[0] << 16) | (h[1] << 8) | h[2];
        if (fmt <= 1) {
            ch.size = (h[3] << 16) | (h[4] << 8) | h[5];
            ch.type = h[6];
        }
        if (fmt == 0) ch.streamId = h[7] | (h[8] << 8) | (h[9] << 16) | (static_cast<uint32_t>(h[10]) << 24);
        // The 0xffffff escape is remembered per channel, so format-3 chunks that follow also read
        // a four-byte extended timestamp.
        if (fmt <= 2) ch.extended = ts == 0xffffff;
        if (ch.extended) {
            uint8_t e[4];
            if (!readExact(reinterpret_cast<char*>(e), 4, deadline)) return std::nullopt;
            ts = (static_cast<uint32_t>(e[0]) << 24) | (e[1] << 16) | (e[2] << 8) | e[3];
        }
        // Format and timestamp come only from a message's first chunk. Continuation chunks don't
        // change them.
        if (ch.partial.empty()) {
            ch.firstHeaderType = fmt;
            ch.timestamp = ts;
        }
        // Each chunk carries at most inChunkSize_ bytes of the rest. A 300-byte message at chunk
        // size 128 arrives as 128, 128 and 44 bytes, and the loop runs until the last one.
        const size_t n = std::min<size_t>(ch.size - ch.partial.size(), inChunkSize_);
        std::string data(n, '\0');
        if (n && !readExact(data.data(), n, deadline)) return std::nullopt;
        ch.partial += data;
        if (ch.partial.size() == ch.size) {
            RtmpMessage m;
            m.type = ch.type;
            m.csid = csid;
            m.headerType = ch.firstHeaderType;
            m.streamId = ch.streamId;
            m.timestamp = ch.timestamp;
            m.body = std::move(ch.partial);
            ch.partial.clear();
            // A type 1 message sets the chunk size for every chunk read from the client after it.
            if (m.type == 1 && m.body.size() >= 4) {
                inChunkSize_ = (static_cast<uint8_t>(m.body[0]) << 24) | (static_cast<uint8_t>(m.body[1]) << 16) |
                               (static_cast<uint8_t>(m.body[2]) << 8) | static_cast<uint8_t>(m.body[3]);
            }
            // Every complete message, control messages included, is kept in `received`.
            received.push_back(m);
            return m;
        }
    }
}

std::optional<RtmpMessage> RtmpServerConnection::readCommand(const std::string& method,
                                                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each read gets only the time left, so skipped messages do not extend the overall
        // timeout.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = read(left);
        if (!m) return std::nullopt;
        // Only type 20 messages whose first AMF value is the method name match. Every other
        // message goes to `skipped`.
        if (m->type == 20) {
            auto values = amf::decodeAll(m->body);
            if (values && !values->empty() && (*values)[0].kind == amf::Value::String && (*values)[0].text == method) {
                return m;
            }
        }
        skipped.push_back(*m);
    }
}

bool RtmpServerConnection::send(int csid, uint8_t type, uint32_t streamId, const std::string& body, uint32_t timestamp) {
    std::string out;
    // Always writes a format-0 header on a one-byte basic header, so csid is expected in 2..63.
    out.push_back(static_cast<char>(csid & 0x3f));
    // Timestamps of 0xffffff or more are written as 0xffffff, with the full value in a four-byte
    // extension.
    const uint32_t ts = timestamp >= 0xffffff ? 0xffffff : timestamp;
    for (int i = 2; i >= 0; --i) out.push_back(static_cast<char>((ts >> (8 * i)) & 0xff));
    for (int i = 2; i >= 0; --i) out.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xff));
    out.push_back(static_cast<char>(type));
    // The message stream id is written little-endian, unlike the other fields.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((streamId >> (8 * i)) & 0xff));
    if (ts == 0xffffff) {
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((timestamp >> (8 * i)) & 0xff));
    }
    // Splits the body into outChunkSize_ pieces, each after the first preceded by a format-3 byte.
    // At size 128, a 300-byte body becomes 128, 128 and 44 bytes. An empty body still sends its
    // header.
    for (size_t at = 0; at < body.size() || at == 0; at += outChunkSize_) {
        if (at > 0) out.push_back(static_cast<char>(0xc0 | (csid & 0x3f)));
        out += body.substr(at, outChunkSize_);
        if (body.empty()) break;
    }
    return sendRaw(out);
}

bool RtmpServerConnection::setChunkSize(uint32_t size) {
    std::string body;
    for (int i = 3; i >= 0; --i) body.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    if (!send(2, 1, 0, body)) return false;
    // The new size applies only after the message announcing it has gone out at the old size. A
    // size of 0 is stored as 1 so the chunk loop in send always advances.
    outChunkSize_ = size > 0 ? size : 1;
    return true;
}

// Discards whatever the client still sends. Returns true on end of stream, a read error or an
// already closed socket, and false on timeout.
bool RtmpServerConnection::waitClientClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (fd_ >= 0) {
        if (waitReadable(fd_, deadline) <= 0) return false;
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got == 0 || (got < 0 && errno != EINTR)) return true;
    }
    return true;
}

bool acceptPublishRequest(RtmpServerConnection& c, const std::string& stream) {
    // The transaction id is a command's second value, echoed in its result. It is 0 when missing.
    auto txnOf = [](const RtmpMessage& m) {
        auto v = amf::decodeAll(m.body);
        return v && v->size() > 1 ? (*v)[1].number : 0.0;
    };
    auto connect = c.readCommand("connect");
    if (!connect) return false;
    c.send(2, 5, 0, std::string("\x00\x26\x25\xa0", 4));      // window acknowledgement size
    c.send(2, 6, 0, std::string("\x00\x26\x25\xa0\x02", 5));  // peer bandwidth
    c.sendCommand(amf::str("_result") + amf::num(txnOf(*connect)) +
                  amf::object({{"fmsVer", amf::str("FMS/3,0,1,123")}, {"capabilities", amf::num(31)}}) +
                  amf::status({{"level", "status"},
                               {"code", "NetConnection.Connect.Success"},
                               {"description", "Connection succeeded."}}));
    auto create = c.readCommand("createStream");
    if (!create) return false;
    // The createStream result hands out message stream 1.
    c.sendCommand(amf::str("_result") + amf::num(txnOf(*create)) + amf::null() + amf::num(1));
    auto publish = c.readCommand("publish");
    if (!publish) return false;
    // With a non-empty stream, the publish command's fourth value (after name, transaction id and
    // null) must equal it.
    if (!stream.empty()) {
        auto v = amf::decodeAll(publish->body);
        if (!v || v->size() < 4 || (*v)[3].text != stream) return false;
    }
    return true;
}

bool acceptPublish(RtmpServerConnection& c, const std::string& stream) {
    // Sends onStatus with NetStream.Publish.Start only after the request was accepted. Returns
    // false if either step fails.
    return acceptPublishRequest(c, stream) &&
           c.sendCommand(amf::str("onStatus") + amf::num(0) + amf::null() +
                             amf::status({{"level", "status"},
                                          {"code", "NetStream.Publish.Start"},
                                          {"description", "Start publishing"}}),
                         1);
}

// ---- server ------------------------------------------------------------------------------

ScriptedRtmpServer::ScriptedRtmpServer(Script script) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick an ephemeral port, which getsockname reads back.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 4) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("scripted RTMP server: cannot listen on loopback");
    }
    port_ = ntohs(a.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Serves one client only. It waits up to 60 seconds for a connection or the wake eventfd, runs
    // the script, and the connection closes its socket when the script returns.
    thread_ = std::thread([this, script = std::move(script)] {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int rc;
        do {
            rc = ::poll(p, 2, 60000);
        } while (rc < 0 && errno == EINTR);
        if (rc > 0 && (p[0].revents & POLLIN)) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                RtmpServerConnection c(fd);
                script(c);
            }
        }
        // done_ is set on every exit path, including timeout and shutdown, so join() returns true
        // in those cases too.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        cv_.notify_all();
    });
}

ScriptedRtmpServer::~ScriptedRtmpServer() {
    // Waking the thread only ends a wait for a client. A script already running must return on its
    // own before the join finishes.
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::string ScriptedRtmpServer::url(const std::string& app, const std::string& stream) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app + "/" + stream;
}

// True once the server thread has finished within the timeout, false while it is still running.
bool ScriptedRtmpServer::join(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return done_; });
}

}  // namespace testpeers
