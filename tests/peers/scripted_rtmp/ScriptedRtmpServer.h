#pragma once
// A scripted RTMP server on loopback, for what a real server cannot be made to show: replies
// that match nothing, chosen status messages, pings, silence, garbage. It listens on an
// ephemeral 127.0.0.1 port, accepts one client and runs the test's script on its own thread.
// The script talks through RtmpServerConnection; its AMF is built with the helpers in `amf`.
// The parser on this side is independent of the library under test.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testpeers {

// One complete message from the client.
struct RtmpMessage {
    uint8_t type = 0;
    int csid = 0;
    uint8_t headerType = 0;  // of the message's first chunk
    uint32_t streamId = 0;
    uint32_t timestamp = 0;  // as the first chunk carried it (absolute or delta)
    std::string body;
};

// AMF0 values as bytes, for composing server messages.
namespace amf {
std::string str(const std::string& s);
std::string num(double v);
std::string boolean(bool v);
std::string null();
// An object from already-encoded values, in order.
std::string object(const std::vector<std::pair<std::string, std::string>>& props);
// A status information object with string properties.
std::string status(const std::vector<std::pair<std::string, std::string>>& props);

// A minimal reader for checking the client's commands.
struct Value {
    enum Kind { Number, Boolean, String, Null, Object, Other } kind = Other;
    double number = 0;
    std::string text;
    std::vector<std::pair<std::string, Value>> props;
    const Value* get(const std::string& name) const;
};
// Reads values one after another until the bytes end; nullopt on anything malformed.
std::optional<std::vector<Value>> decodeAll(const std::string& bytes);
}  // namespace amf

class RtmpServerConnection {
public:
    explicit RtmpServerConnection(int fd) : fd_(fd) {}
    ~RtmpServerConnection();

    // Reads C0 and C1, sends S0, S1 and S2 (S2 echoes C1), reads C2.
    bool handshake();
    bool clientEchoedS1 = false;  // C2 equalled S1
    // The next complete client message; nullopt when the client closed or nothing came.
    std::optional<RtmpMessage> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until a command (type 20) named `method`; other messages are kept in `skipped`.
    std::optional<RtmpMessage> readCommand(const std::string& method,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // One message with a full header on `csid`, chunked at the chunk size (128 until changed).
    bool send(int csid, uint8_t type, uint32_t streamId, const std::string& body, uint32_t timestamp = 0);
    // Sends Set Chunk Size and chunks every later message at `size`.
    bool setChunkSize(uint32_t size);
    bool sendCommand(const std::string& body, uint32_t streamId = 0) { return send(3, 20, streamId, body); }
    bool sendRaw(const std::string& bytes);
    // True once the client closed its side (read returns end of stream) within the timeout.
    bool waitClientClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void close();
    // Closes with a reset (RST), as a server that crashes or drops the connection does.
    void reset();

    std::vector<RtmpMessage> skipped;
    std::vector<RtmpMessage> received;  // every complete message read, in order

private:
    bool readExact(char* out, size_t n, std::chrono::steady_clock::time_point deadline);
    struct Channel {
        uint8_t type = 0;
        uint32_t size = 0;
        uint32_t streamId = 0;
        uint32_t timestamp = 0;
        bool extended = false;
        std::string partial;
        uint8_t firstHeaderType = 0;
    };
    int fd_;
    std::map<int, Channel> channels_;
    uint32_t inChunkSize_ = 128;
    uint32_t outChunkSize_ = 128;
};

// The nginx-like answers for a publish after the handshake: _result for connect, _result for
// createStream with stream id 1, onStatus NetStream.Publish.Start for publish. Returns false
// when the client did not send what a publish sends.
bool acceptPublish(RtmpServerConnection& c, const std::string& stream = "");
// The same up to the publish command, which is read and left unanswered.
bool acceptPublishRequest(RtmpServerConnection& c, const std::string& stream = "");

class ScriptedRtmpServer {
public:
    using Script = std::function<void(RtmpServerConnection&)>;
    explicit ScriptedRtmpServer(Script script);
    ~ScriptedRtmpServer();
    ScriptedRtmpServer(const ScriptedRtmpServer&) = delete;
    ScriptedRtmpServer& operator=(const ScriptedRtmpServer&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& app, const std::string& stream) const;
    // Waits until the script returned (then the connection is closed).
    bool join(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    int wakeFd_ = -1;
    bool done_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
};

}  // namespace testpeers
