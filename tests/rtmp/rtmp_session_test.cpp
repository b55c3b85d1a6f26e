// Set-up, connect and the server messages against a scripted loopback server: the publish
// command sequence on the wire, and what a real server cannot be made to show (unmatched
// results, failure statuses, pings, silence, garbage).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <random>
#include <thread>

#include "ScriptedRtmpServer.h"
#include "rtmp/rtmp.h"
#include "rtmp_test_util.h"

using testpeers::RtmpMessage;
using testpeers::RtmpServerConnection;
using testpeers::ScriptedRtmpServer;
namespace amf = testpeers::amf;

namespace {

// A publishing client with both callbacks recorded.
struct Client {
    // Owned by the Client for its whole life: the destructor closes and then frees it.
    ROVA_RTMP* r = ROVA_RTMP_Alloc();
    // One entry per error callback, in arrival order, holding the callback's code and message;
    // tests check both how many arrived and what they say.
    std::vector<std::pair<int, std::string>> errors;
    // One entry per connect callback, copied by value out of the pointer the callback receives.
    std::vector<ROVA_RTMPConnectTiming> timings;
    // Written by option, connect and publish alike, so after a failure it holds the error of the
    // last call that failed.
    ROVA_RTMPError err;

    // Sets both the receive and the send timeout; tests that wait for a timeout pass 1 so they end
    // within seconds.
    explicit Client(int timeoutSeconds = 5) {
        ROVA_RTMP_Init(r);
        r->m_link.timeout = timeoutSeconds;
        r->m_link.sendTimeout = timeoutSeconds;
        // The two callbacks capture nothing and reach this Client only through this pointer.
        r->m_userData = this;
        r->m_errorCallback = [](ROVA_RTMPError* e, void* self) {
            static_cast<Client*>(self)->errors.emplace_back(e->code, e->message);
        };
        r->m_connectCallback = [](const ROVA_RTMPConnectTiming* t, void* self) {
            static_cast<Client*>(self)->timings.push_back(*t);
        };
    }
    ~Client() {
        // Also runs in tests that already closed r themselves, so Close is called a second time
        // there.
        ROVA_RTMP_Close(r, nullptr);
        ROVA_RTMP_Free(r);
    }
    int option(const std::string& name, const std::string& value) {
        // The ROVA_Text pair points into the caller's strings without copying; the setup tests
        // show that the option keeps a copy of its own.
        const ROVA_Text n{name.data(), static_cast<int>(name.size())};
        const ROVA_Text v{value.data(), static_cast<int>(value.size())};
        return ROVA_RTMP_SetOpt(r, &n, &v, &err);
    }
    // Set-up, write mode and connect; then the wait for the stream.
    bool connect(const std::string& url) {
        // A set-up failure returns before write mode is set and before any socket is opened.
        if (!ROVA_RTMP_SetupURL(r, url.c_str(), &err)) return false;
        // Sets the write feature on the link, as OptionsAroundTheUrl checks, ahead of the connect
        // that starts the publish sequence.
        ROVA_RTMP_EnableWrite(r);
        return ROVA_RTMP_Connect(r, nullptr, &err) == 1;
    }
    // ConnectStream runs only after a successful connect and, like Connect, counts only when it
    // returns exactly 1.
    bool publish(const std::string& url) { return connect(url) && ROVA_RTMP_ConnectStream(r, 0, &err) == 1; }
};

// A body that fails to decode gives an empty vector, so method and txnOf below return "" and -1
// for it instead of failing.
std::vector<amf::Value> values(const RtmpMessage& m) {
    auto v = amf::decodeAll(m.body);
    return v ? *v : std::vector<amf::Value>{};
}

std::string method(const RtmpMessage& m) {
    auto v = values(m);
    // The first value names the method only when it is an AMF string.
    return !v.empty() && v[0].kind == amf::Value::String ? v[0].text : "";
}

double txnOf(const RtmpMessage& m) {
    auto v = values(m);
    // The transaction id is the second value; -1 stands for a missing one and is never an id the
    // sequence test expects.
    return v.size() > 1 ? v[1].number : -1;
}

std::string status(const std::string& level, const std::string& code, const std::string& description) {
    // Builds onStatus with transaction 0 and a null, then an information object with level, code
    // and description; callers that want it on the publish stream pass 1 to sendCommand.
    return amf::str("onStatus") + amf::num(0) + amf::null() +
           amf::status({{"level", level}, {"code", code}, {"description", description}});
}

// The server's part up to (and including) the publish command.
bool upToPublish(RtmpServerConnection& c) {
    // The server side: answers connect and createStream with their own transaction ids so the
    // client can match each result to its pending call.
    if (!c.handshake()) return false;
    auto connect = c.readCommand("connect");
    if (!connect) return false;
    c.sendCommand(amf::str("_result") + amf::num(txnOf(*connect)) + amf::object({}) +
                  amf::status({{"code", "NetConnection.Connect.Success"}}));
    auto create = c.readCommand("createStream");
    if (!create) return false;
    // Stream id 1 is the value the tests later expect in m_streamId.
    c.sendCommand(amf::str("_result") + amf::num(txnOf(*create)) + amf::null() + amf::num(1));
    // Stops once publish has been read, leaving the answer to the publish to the caller.
    return c.readCommand("publish").has_value();
}

// Keeps reading until the client goes away (collecting what it sends).
void drainUntilClosed(RtmpServerConnection& c) {
    // Each read waits up to 20 seconds. The loop ends once a read comes back empty, and every
    // message read is added to c.received.
    while (c.read(std::chrono::seconds(20))) {}
}

}  // namespace

TEST(RtmpSession, PublishCommandSequenceOnTheWire) {
    // accepted, echoed and seen are written on the server thread and read only after
    // server.join().
    bool accepted = false;
    bool echoed = false;
    std::vector<RtmpMessage> seen;
    ScriptedRtmpServer server([&](RtmpServerConnection& c) {
        if (!c.handshake()) return;
        echoed = c.clientEchoedS1;
        accepted = testpeers::acceptPublish(c, "title?key=K1");
        // Keeps reading after the publish so that the FCUnpublish and deleteStream sent at the
        // close end up in c.received.
        drainUntilClosed(c);
        seen = c.received;
    });
    Client client;
    ASSERT_TRUE(client.option("flashver", "FMLE/3.0 (compatible; tidecast)"));
    // The four conn values add a string, open an object, add the named string k:v to it and close
    // it, which gives connect[3] and connect[4] below.
    ASSERT_TRUE(client.option("conn", "S:extra"));
    ASSERT_TRUE(client.option("conn", "O:1"));
    ASSERT_TRUE(client.option("conn", "NS:k:v"));
    ASSERT_TRUE(client.option("conn", "O:0"));
    ASSERT_TRUE(client.publish(server.url("hub", "title?key=K1"))) << client.err.code << " " << client.err.message;
    EXPECT_EQ(client.r->m_streamId, 1);
    // No call is left waiting for its result once the stream is published.
    EXPECT_TRUE(client.r->m_methodCalls.empty());
    EXPECT_EQ(client.r->m_serverBW, 2500000u);
    EXPECT_EQ(client.r->m_clientBWLimitType, 2);
    ASSERT_EQ(client.timings.size(), 1u);
    // Copied before the close so that it can later be compared with the process-wide accessor.
    const std::string reqId = client.r->m_reqId;
    // The close sends FCUnpublish and deleteStream and ends the server's drain loop, which join
    // needs.
    ROVA_RTMP_Close(client.r, nullptr);
    ASSERT_TRUE(server.join());
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(echoed);

    std::vector<RtmpMessage> commands;
    for (const auto& m : seen) {
        // Only type 20 messages (AMF commands) are compared; control messages are dropped.
        if (m.type == 20) commands.push_back(m);
    }
    const std::vector<std::string> order = {"connect", "releaseStream", "FCPublish", "createStream",
                                            "publish", "FCUnpublish",   "deleteStream"};
    // Exactly seven commands: an extra or missing command fails here, before the checks that index
    // by position.
    ASSERT_EQ(commands.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(method(commands[i]), order[i]);
        EXPECT_EQ(txnOf(commands[i]), static_cast<double>(i + 1));  // transaction ids 1, 2, 3, ...
    }
    // connect: full header on chunk stream 3, the object, then the "conn" extras.
    const auto connect = values(commands[0]);
    EXPECT_EQ(commands[0].csid, 3);
    EXPECT_EQ(commands[0].headerType, 0);
    ASSERT_GE(connect.size(), 5u);
    // Index 0 is the method name, 1 the transaction id and 2 the command object.
    const amf::Value& object = connect[2];
    ASSERT_EQ(object.kind, amf::Value::Object);
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.props) keys.push_back(k);
    // The keys are compared as a sequence, so their order on the wire matters as well as which
    // keys are there.
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "xreqid", "type", "flashVer", "tcUrl"}));
    EXPECT_EQ(object.get("app")->text, "hub");
    EXPECT_EQ(object.get("type")->text, "nonprivate");
    EXPECT_EQ(object.get("flashVer")->text, "FMLE/3.0 (compatible; tidecast)");
    // The loopback port is written out in tcUrl.
    EXPECT_EQ(object.get("tcUrl")->text, "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/hub");
    EXPECT_EQ(object.get("xreqid")->text, reqId);
    // The request id begins with the app name.
    EXPECT_EQ(reqId.substr(0, 3), "hub");
    EXPECT_GT(reqId.size(), 3u + 9u);  // followed by the Unix time in seconds
    EXPECT_EQ(connect[3].text, "extra");
    EXPECT_EQ(connect[4].get("k")->text, "v");

    // The indexes are positions in order: 1 is releaseStream, 2 FCPublish, 5 FCUnpublish.
    for (size_t i : {1u, 2u, 5u}) {  // releaseStream, FCPublish, FCUnpublish carry the play path
        const auto v = values(commands[i]);
        EXPECT_EQ(commands[i].csid, 3);
        EXPECT_EQ(v.at(2).kind, amf::Value::Null);
        EXPECT_EQ(v.at(3).text, "title?key=K1");
    }
    const auto publish = values(commands[4]);
    // Unlike the connection-level commands on chunk stream 3, publish goes on chunk stream 4,
    // addressed to stream 1 from the createStream result.
    EXPECT_EQ(commands[4].csid, 4);
    EXPECT_EQ(commands[4].headerType, 0);
    EXPECT_EQ(commands[4].streamId, 1u);
    EXPECT_EQ(publish.at(3).text, "title?key=K1");
    EXPECT_EQ(publish.at(4).text, "live");
    EXPECT_EQ(values(commands[6]).at(3).number, 1.0);  // deleteStream names the stream

    // The process-wide accessors give the most recent connection's values.
    EXPECT_EQ(ROVA_RTMP_GetReqId(), reqId);
    // These are process-wide values, so they hold only because no other connection ran after this
    // one.
    EXPECT_EQ(ROVA_RTMP_GetRemoteIp(), "127.0.0.1");
    EXPECT_EQ(client.r->m_remoteIp, "127.0.0.1");
}

TEST(RtmpSession, UnmatchedResultIsIgnoredAndPingsAreAnswered) {
    // Filled on the server thread and checked only after join.
    std::optional<RtmpMessage> pingAnswer, pong;
    bool published = false;
    ScriptedRtmpServer server([&](RtmpServerConnection& c) {
        if (!c.handshake()) return;
        auto connect = c.readCommand("connect");
        if (!connect) return;
        // A result nobody asked for, a user control message too short to act on, a ping.
        c.sendCommand(amf::str("_result") + amf::num(42) + amf::null() + amf::num(77));
        // The client must neither act on this message nor answer it, or its answer would be what
        // the next read returns.
        c.send(2, 4, 0, rtmptest::bytes({0, 6, 0, 0}));
        c.send(2, 4, 0, rtmptest::bytes({0, 6, 0, 0, 0x04, 0xd2}));
        // read returns the very next message of any kind, which makes this the check that nothing
        // else was sent in between.
        pingAnswer = c.read();  // nothing else may have been sent in between
        // A ping command with transaction 9; the pong must carry the same id back.
        c.sendCommand(amf::str("ping") + amf::num(9) + amf::null());
        pong = c.readCommand("pong");
        // The connect result comes only after the pings, so the client handles them while its
        // connect is still unanswered.
        c.sendCommand(amf::str("_result") + amf::num(txnOf(*connect)) + amf::object({}) + amf::null());
        auto create = c.readCommand("createStream");
        if (!create) return;
        c.sendCommand(amf::str("_result") + amf::num(txnOf(*create)) + amf::null() + amf::num(1));
        if (!c.readCommand("publish")) return;
        // sendCommand reports whether the status went out; stream 1 is the one publish used.
        published = c.sendCommand(status("status", "NetStream.Publish.Start", "go"), 1);
        drainUntilClosed(c);
    });
    Client client;
    ASSERT_TRUE(client.publish(server.url("live", "s")));
    EXPECT_EQ(client.r->m_streamId, 1);  // not the 77 of the unmatched result
    ROVA_RTMP_Close(client.r, nullptr);
    ASSERT_TRUE(server.join());
    EXPECT_TRUE(published);
    ASSERT_TRUE(pingAnswer.has_value());
    EXPECT_EQ(pingAnswer->type, 4);
    EXPECT_EQ(pingAnswer->csid, 2);
    // The answer repeats the ping's trailing bytes and changes only the event byte, from 6 to 7.
    EXPECT_EQ(rtmptest::hex(pingAnswer->body), rtmptest::hex(rtmptest::bytes({0, 7, 0, 0, 0x04, 0xd2})));
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(txnOf(*pong), 9.0);
}

TEST(RtmpSession, FailureStatusesCloseWithTheirCodes) {
    // code and description are what the server sends; expected and message are what the error
    // callback must report.
    struct Case {
        std::string code;
        std::string description;
        int expected;
        std::string message;
    };
    // Wherever a description contains a key= value, the callback's message shows it masked as ***.
    const std::vector<Case> cases = {
        {"NetStream.Publish.Failed", "Publish denied", -1016,
         "level:error;code:NetStream.Publish.Failed;description:Publish denied;"},
        {"NetStream.Publish.Failed", "stream t?key=SECRET expired", -1016,
         "level:error;code:NetStream.Publish.Failed;description:stream t?key=*** expired;"},
        // Any other error that answers the publish refuses it the same way.
        {"NetStream.Publish.BadName", "Already publishing", -1016,
         "level:error;code:NetStream.Publish.BadName;description:Already publishing;"},
        {"NetStream.Publish.Rejected", "key t?key=SECRET refused", -1016,
         "level:error;code:NetStream.Publish.Rejected;description:key t?key=*** refused;"},
        {"NetStream.Failed", "x", -1008, "NetStream failed."},
        {"NetStream.Play.Failed", "x", -1009, "NetStream play failed."},
        {"NetStream.Play.StreamNotFound", "x", -1010, "NetStream play stream not found."},
        {"NetConnection.Connect.InvalidApp", "x", -1011, "NetConnection connect invalip app."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + " " + c.description);
        std::vector<RtmpMessage> afterwards;
        // Each case gets a fresh server and a fresh client.
        ScriptedRtmpServer server([&](RtmpServerConnection& conn) {
            if (!upToPublish(conn)) return;
            conn.sendCommand(status("error", c.code, c.description), 1);
            // The index where the client's answer to the failure status begins in conn.received.
            const size_t before = conn.received.size();
            drainUntilClosed(conn);
            afterwards.assign(conn.received.begin() + static_cast<long>(before), conn.received.end());
        });
        Client client;
        EXPECT_FALSE(client.publish(server.url("live", "s")));
        // The returned error stays the generic connect-stream failure whatever the status; only
        // the callback carries the status's own code.
        EXPECT_EQ(client.err.code, ROVA_RTMP_ERROR_RTMP_CONNECT_STREAM_FAIL);
        EXPECT_EQ(client.err.message, "ROVA_RTMP connect stream failed.");
        ASSERT_EQ(client.errors.size(), 1u);
        EXPECT_EQ(client.errors[0].first, c.expected);
        EXPECT_EQ(client.errors[0].second, c.message);
        // The stream id goes back to -1 after the failure.
        EXPECT_EQ(client.r->m_streamId, -1);
        ASSERT_TRUE(server.join());
        // The stream id was dropped first, so no FCUnpublish or deleteStream followed.
        EXPECT_TRUE(afterwards.empty());
    }
}

TEST(RtmpSession, StatusesThatChangeNothing) {
    // A missing information object, a code this library does not act on, an error before
    // any publish waits for its answer: the wait goes on until the real start arrives.
    ScriptedRtmpServer server([&](RtmpServerConnection& c) {
        if (!c.handshake()) return;
        auto connect = c.readCommand("connect");
        if (!connect) return;
        c.sendCommand(amf::str("_result") + amf::num(txnOf(*connect)) + amf::object({}) +
                      amf::status({{"code", "NetConnection.Connect.Success"}}));
        // An error sent before any publish; the client must not take it as the publish's answer.
        c.sendCommand(status("error", "NetStream.Publish.BadName", "before the publish"));
        auto create = c.readCommand("createStream");
        if (!create) return;
        c.sendCommand(amf::str("_result") + amf::num(txnOf(*create)) + amf::null() + amf::num(1));
        if (!c.readCommand("publish")) return;
        // onStatus without an information object.
        c.sendCommand(amf::str("onStatus") + amf::num(0) + amf::null(), 1);
        // Information that is a string, not an object.
        c.sendCommand(amf::str("onStatus") + amf::num(0) + amf::null() + amf::str("not an object"), 1);
        // A failure code at level status, not error, must change nothing.
        c.sendCommand(status("status", "NetStream.Publish.BadName", "x"), 1);
        // An _error for transaction 0, which matches no call.
        c.sendCommand(amf::str("_error") + amf::num(0) + amf::null(), 1);
        // The four bytes make 4096, and with the limit type missing the record keeps 0xff, as
        // checked below.
        c.send(2, 6, 0, rtmptest::bytes({0, 0, 0x10, 0}));  // peer bandwidth without a limit type
        c.send(2, 1, 0, rtmptest::bytes({0, 0, 0, 0}));     // chunk size 0 is refused
        c.sendCommand(status("status", "NetStream.Publish.Start", "go"), 1);
        drainUntilClosed(c);
    });
    Client client;
    ASSERT_TRUE(client.publish(server.url("live", "s")));
    // None of the statuses above reached the error callback.
    EXPECT_TRUE(client.errors.empty());
    EXPECT_EQ(client.r->m_clientBW, 4096u);
    EXPECT_EQ(client.r->m_clientBWLimitType, 0xff);
    EXPECT_EQ(client.r->m_inChunkSize, 128);
    ROVA_RTMP_Close(client.r, nullptr);
    server.join();
}

TEST(RtmpSession, SilenceAfterErrorEndsInTheTimeout) {
    ScriptedRtmpServer server([&](RtmpServerConnection& c) {
        if (!c.handshake() || !c.readCommand("connect")) return;
        // Rejects the connect (transaction 1), then goes silent until the client closes or 30
        // seconds pass.
        c.sendCommand(amf::str("_error") + amf::num(1) + amf::null() +
                      amf::status({{"level", "error"}, {"code", "NetConnection.Connect.Rejected"}}));
        c.waitClientClosed(std::chrono::seconds(30));
    });
    // A one-second timeout keeps the wait for the silent server short.
    Client client(1);
    // The connect succeeds anyway; the rejection comes only after it.
    ASSERT_TRUE(client.connect(server.url("live", "s")));
    // The rejection alone does not end the wait: the callback reports the socket timeout (-1015),
    // not the rejection.
    EXPECT_EQ(ROVA_RTMP_ConnectStream(client.r, 0, &client.err), 0);
    EXPECT_EQ(client.err.code, ROVA_RTMP_ERROR_RTMP_CONNECT_STREAM_FAIL);
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_EQ(client.errors[0], std::make_pair(-1015, std::string("ROVA_RTMP socket timeout")));
    server.join();
}

TEST(RtmpSession, ServerEndingTheConnection) {
    {
        SCOPED_TRACE("the server closes after the connect command");
        ScriptedRtmpServer server([&](RtmpServerConnection& c) {
            // The server returns right after reading connect, which closes the connection; the
            // client fails without any callback error.
            if (c.handshake()) c.readCommand("connect");
        });
        Client client;
        EXPECT_FALSE(client.publish(server.url("live", "s")));
        EXPECT_EQ(client.err.code, ROVA_RTMP_ERROR_RTMP_CONNECT_STREAM_FAIL);
        EXPECT_TRUE(client.errors.empty());
        server.join();
    }
    {
        SCOPED_TRACE("the server asks to close");
        ScriptedRtmpServer server([&](RtmpServerConnection& c) {
            if (!c.handshake() || !c.readCommand("connect")) return;
            // The client must treat this command as a request to close and report -1007.
            c.sendCommand(amf::str("close") + amf::num(0) + amf::null());
            c.waitClientClosed();
        });
        Client client;
        EXPECT_FALSE(client.publish(server.url("live", "s")));
        EXPECT_EQ(client.err.code, ROVA_RTMP_ERROR_RTMP_CONNECT_STREAM_FAIL);
        ASSERT_EQ(client.errors.size(), 1u);
        EXPECT_EQ(client.errors[0], std::make_pair(-1007, std::string("ROVA_RTMP server requested close.")));
        server.join();
    }
    {
        SCOPED_TRACE("the server never answers the handshake");
        // Never handshakes; with its one-second timeout the client gives up at the handshake.
        ScriptedRtmpServer server([&](RtmpServerConnection& c) { c.waitClientClosed(std::chrono::seconds(30)); });
        Client client(1);
        EXPECT_FALSE(client.connect(server.url("live", "s")));
        EXPECT_EQ(client.err.code, ROVA_RTMP_ERROR_HANDSHAKE_FAIL);
        EXPECT_EQ(client.err.message, "Handshake failed.");
        ASSERT_EQ(client.errors.size(), 1u);
        EXPECT_EQ(client.errors[0].first, -1015);
        EXPECT_EQ(client.timings.size(), 1u);  // the socket connect succeeded
        server.join();
    }
}

TEST(RtmpSession, GarbageFromTheServerEndsInAnErrorNotAHang) {
    // A fixed seed makes the noise the same on every run.
    std::mt19937 rng(7);
    std::string noise(64 * 1024, '\0');
    for (char& ch : noise) ch = static_cast<char>(rng() & 0xff);
    struct Case {
        const char* what;
        std::function<void(RtmpServerConnection&)> afterConnect;
    };
    const std::vector<Case> cases = {
        {"random bytes", [&](RtmpServerConnection& c) { c.sendRaw(noise); }},
        {"a message announcing 16 MiB", [&](RtmpServerConnection& c) {
             // Per the case name, a header that announces a 16 MiB message, followed by only 128
             // bytes; the client must not wait for the rest beyond its timeout.
             c.sendRaw(rtmptest::bytes({0x03, 0, 0, 0, 0xff, 0xff, 0xff, 20, 0, 0, 0, 0}) + std::string(128, 'x'));
         }},
        {"a chunk size of 2^31 and beyond", [&](RtmpServerConnection& c) {
             // Per the case name, an all-ones chunk size, followed by noise that would be read
             // with that size.
             c.send(2, 1, 0, rtmptest::bytes({0xff, 0xff, 0xff, 0xff}));
             c.sendRaw(noise.substr(0, 4096));
         }},
        {"an endless stream of valid but useless messages", [&](RtmpServerConnection& c) {
             // Paced so that the client's socket never times out on its own.
             while (c.send(2, 3, 0, rtmptest::bytes({0, 0, 0, 1}))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }},
        {"a command that is not AMF", [&](RtmpServerConnection& c) {
             // A body that starts with the _result name followed by noise, then one that is noise
             // from its first byte; neither decodes as AMF.
             c.sendCommand(std::string("\x02\x00\x07_result\x00\x3f", 12) + noise.substr(0, 100));
             c.sendCommand(noise.substr(0, 300));
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedRtmpServer server([&](RtmpServerConnection& c) {
            if (!c.handshake() || !c.readCommand("connect")) return;
            k.afterConnect(c);
            c.waitClientClosed(std::chrono::seconds(30));
        });
        Client client(1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.publish(server.url("live", "s")));
        EXPECT_EQ(client.err.code, ROVA_RTMP_ERROR_RTMP_CONNECT_STREAM_FAIL);
        // Some cases end without any callback error, the rest with exactly one.
        EXPECT_LE(client.errors.size(), 1u);
        // Thirty seconds is far above the one-second timeout, so passing shows the client did not
        // hang on the garbage.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_FALSE(client.r->m_streamReady);
        ROVA_RTMP_Close(client.r, nullptr);
        server.join();
    }
}

TEST(RtmpSession, TlsSchemesAreRefused) {
    ScriptedRtmpServer server([&](RtmpServerConnection& c) { c.waitClientClosed(); });
    Client client;
    // Set-up accepts rtmps, as TcUrlAndPortRules shows, so the refusal comes from the connect.
    const std::string url = "rtmps://127.0.0.1:" + std::to_string(server.port()) + "/app/s";
    EXPECT_FALSE(client.connect(url));
    EXPECT_EQ(client.err.code, ROVA_RTMP_ERROR_NO_SSL_TLS_SUPP);
    EXPECT_EQ(client.err.message, "No SSL/TLS support.");
    server.join();
}

TEST(RtmpSession, ConnectFailuresBeforeTheHandshake) {
    Client noHost;
    ROVA_RTMP_Init(noHost.r);
    // There was no set-up, so there is no host: Connect returns 0 and leaves err.code at 0.
    EXPECT_EQ(ROVA_RTMP_Connect(noHost.r, nullptr, &noHost.err), 0);
    EXPECT_EQ(noHost.err.code, 0);  // no host: nothing to report

    // A port where nothing listens.
    uint16_t port;
    {
        // The probe takes a port and then gives it up at the end of this scope, so nothing listens
        // there for the connect below.
        ScriptedRtmpServer probe([](RtmpServerConnection&) {});
        port = probe.port();
    }
    Client client;
    EXPECT_FALSE(client.connect("rtmp://127.0.0.1:" + std::to_string(port) + "/app/s"));
    EXPECT_EQ(client.err.code, ROVA_RTMP_ERROR_CONNECT_FAIL);
    EXPECT_TRUE(client.timings.empty());  // only an attempt whose socket connected is timed
}
