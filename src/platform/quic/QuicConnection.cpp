/*
 * Drives one ngtcp2 client connection on behalf of a visitor. Every entry point (a UDP packet, the
 * transport alarm, the send alarm, a flush, a close) opens a Step. During the step, ngtcp2's
 * callbacks only set flags or file events with the visitor. When the outermost Step ends, EndStep
 * delivers the events, carries out a pending close and writes packets until nothing is left, then
 * re-arms the transport alarm from ngtcp2's expiry. Sending pulls stream data from the visitor
 * slice by slice, and closing writes at most one CONNECTION_CLOSE before telling the visitor.
 */
#include "platform/quic/QuicConnection.h"

#include "platform/quic/NgtcpMemory.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>

#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

namespace platform::quic {

namespace {
// Cap on the packets one WritePackets call writes. Reaching it hands control back to the loop
// through the send alarm.
constexpr size_t kMaxPacketsPerStep = 128;
// Longest reason phrase put into a CONNECTION_CLOSE; longer details are cut to this many bytes.
constexpr size_t kMaxReasonLength = 512;

// The result points into `a` and is only usable while `a` lives. The const is cast away because
// ngtcp2_addr holds a non-const pointer.
ngtcp2_addr toAddr(const QuicSocketAddress& a) {
    ngtcp2_addr r;
    r.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(a.sockaddr()));
    r.addrlen = a.length();
    return r;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Steps and alarms

class QuicConnection::Step {
public:
    // Steps nest, and only the outermost one runs EndStep when it ends. Work set off inside a
    // step, such as a visitor calling back into the connection, is therefore gathered into one
    // end-of-step pass.
    explicit Step(QuicConnection* c) : c_(c) { ++c_->stepDepth_; }
    ~Step() {
        // Depth is checked before the decrement, so 1 means this is the outermost step. stepDepth_
        // is still above zero while EndStep runs, so a ScheduleWrite from the visitor sets
        // writeRequested_ and EndStep's loop picks it up, instead of arming the send alarm.
        if (c_->stepDepth_ == 1) c_->EndStep();
        --c_->stepDepth_;
    }

private:
    QuicConnection* c_;
};

// An alarm delegate that calls one method of the connection.
class QuicConnection::AlarmDelegate : public QuicAlarm::Delegate {
public:
    AlarmDelegate(QuicConnection* c, void (QuicConnection::*method)()) : c_(c), method_(method) {}
    void OnAlarm() override { (c_->*method_)(); }

private:
    QuicConnection* c_;
    void (QuicConnection::*method_)();
};

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks: they only file data and events with the visitor.

struct QuicConnection::Callbacks {
    static QuicConnection* self(void* ud) { return static_cast<QuicConnection*>(ud); }

    static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                              void* ud, void*) {
        auto* c = self(ud);
        // The event is only filed here; the visitor hears OnTransportEventsReady once, at the end
        // of the step.
        c->eventsFiled_ = true;
        if (c->visitor_) c->visitor_->OnStreamFrame(id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        return 0;
    }
    // Sets no eventsFiled_, so acknowledgements alone do not wake the visitor at the end of the
    // step.
    static int ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
        auto* c = self(ud);
        if (c->visitor_) c->visitor_->OnStreamDataAcked(id, offset, len);
        return 0;
    }
    static int streamOpen(ngtcp2_conn*, int64_t id, void* ud) {
        auto* c = self(ud);
        c->eventsFiled_ = true;
        if (c->visitor_) c->visitor_->OnStreamOpenedByPeer(id);
        return 0;
    }
    static int streamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
        auto* c = self(ud);
        c->eventsFiled_ = true;
        if (c->visitor_)
            c->visitor_->OnStreamClosedInTransport(id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0,
                                                   code);
        return 0;
    }
    static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
        auto* c = self(ud);
        c->eventsFiled_ = true;
        if (c->visitor_) c->visitor_->OnStreamResetByPeer(id, code);
        return 0;
    }
    static int extendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* ud, void*) {
        // More credit for a stream only means more can be sent, so this asks for a write pass
        // rather than an event.
        self(ud)->writeRequested_ = true;
        return 0;
    }
    static int handshakeCompleted(ngtcp2_conn*, void* ud) {
        auto* c = self(ud);
        c->eventsFiled_ = true;
        // A false from the visitor fails the callback. The read then returns
        // NGTCP2_ERR_CALLBACK_FAILURE, and OnReadError turns that into a close.
        if (c->visitor_ && !c->visitor_->OnHandshakeCompletedInTransport()) return NGTCP2_ERR_CALLBACK_FAILURE;
        return 0;
    }
    static int handshakeConfirmed(ngtcp2_conn*, void* ud) {
        auto* c = self(ud);
        c->handshakeConfirmed_ = true;
        c->eventsFiled_ = true;
        if (c->visitor_) c->visitor_->OnHandshakeConfirmedInTransport();
        return 0;
    }
    static int statelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
        // Only remembered here. OnReadError uses this flag to tell a stateless reset from a peer's
        // CONNECTION_CLOSE when ngtcp2 reports draining.
        self(ud)->statelessReset_ = true;
        return 0;
    }
    static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx) {
        // native_handle is the helper's QuicRandom, placed in settings.rand_ctx by StartClient.
        static_cast<QuicRandom*>(ctx->native_handle)->RandBytes(dest, len);
    }
    static int getNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
        // The new connection ID, of the length ngtcp2 asks for, and its stateless-reset token both
        // come from the helper's random generator.
        QuicRandom* rng = self(ud)->helper_->GetRandomGenerator();
        rng->RandBytes(cid->data, cidlen);
        cid->datalen = cidlen;
        rng->RandBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }
};

// ---------------------------------------------------------------------------------------------

QuicConnection::QuicConnection(const QuicSocketAddress& self, const QuicSocketAddress& peer,
                               QuicConnectionHelperInterface* helper, QuicAlarmFactory* alarmFactory,
                               QuicPacketWriter* writer)
    : self_(self), peer_(peer), helper_(helper), writer_(writer) {
    // Each alarm calls back one member through an AlarmDelegate.
    transportAlarm_ = alarmFactory->CreateAlarm(std::make_unique<AlarmDelegate>(this, &QuicConnection::OnTransportAlarm));
    sendAlarm_ = alarmFactory->CreateAlarm(std::make_unique<AlarmDelegate>(this, &QuicConnection::OnSendAlarm));
}

QuicConnection::~QuicConnection() {
    // The alarms go first so that no timer can call into a half-destroyed connection. memory_ is a
    // member and is destroyed after this body, so ngtcp2_conn_del still finds its allocator alive.
    transportAlarm_.reset();
    sendAlarm_.reset();
    if (conn_) ngtcp2_conn_del(conn_);
}

uint64_t QuicConnection::NowNs() {
    // The clock's microseconds become nanoseconds, and the result never drops below the previous
    // one. For example, readings of 5000 µs then 4990 µs both give 5'000'000 ns.
    uint64_t now = clock()->Now() * 1000;
    if (now > lastTs_) lastTs_ = now;
    return lastTs_;
}

bool QuicConnection::StartClient(const QuicConfig& config, std::string* error) {
    // A second start would overwrite conn_, so it is refused.
    if (conn_) {
        if (error) *error = "the connection has already been started";
        return false;
    }
    QuicRandom* rng = helper_->GetRandomGenerator();
    ngtcp2_cid dcid, scid;
    // Random destination and source IDs of 18 and 16 bytes, both within QUIC's 20-byte limit.
    dcid.datalen = 18;
    rng->RandBytes(dcid.data, dcid.datalen);
    scid.datalen = 16;
    rng->RandBytes(scid.data, scid.datalen);

    ngtcp2_path path{toAddr(self_), toAddr(peer_), nullptr};

    ngtcp2_callbacks cb{};
    // The crypto callbacks come from ngtcp2_crypto. The ones taken from Callbacks only file events
    // with the visitor or set flags.
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Callbacks::rand;
    cb.get_new_connection_id = Callbacks::getNewConnectionId;
    cb.recv_stream_data = Callbacks::recvStreamData;
    cb.acked_stream_data_offset = Callbacks::ackedStreamData;
    cb.stream_open = Callbacks::streamOpen;
    cb.stream_close = Callbacks::streamClose;
    cb.stream_reset = Callbacks::streamReset;
    cb.extend_max_stream_data = Callbacks::extendMaxStreamData;
    cb.handshake_completed = Callbacks::handshakeCompleted;
    cb.handshake_confirmed = Callbacks::handshakeConfirmed;
    cb.recv_stateless_reset = Callbacks::statelessReset;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = NowNs();
    // Settings are in nanoseconds and the config is in microseconds. NGTCP2_MICROSECONDS is 1000,
    // so the default 100'000 µs initial RTT becomes 100'000'000 ns.
    settings.initial_rtt = config.initialRttUs * NGTCP2_MICROSECONDS;
    settings.handshake_timeout = config.maxTimeBeforeCryptoHandshakeUs * NGTCP2_MICROSECONDS;
    // "TBBR" in either option list selects BBR; otherwise CUBIC is used.
    settings.cc_algo = config.HasOption("TBBR") ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
    settings.max_tx_udp_payload_size = writer_->GetMaxPacketSize();
    // Path MTU discovery stays off, so packets never grow past the writer's maximum.
    settings.no_pmtud = 1;
    settings.rand_ctx.native_handle = rng;

    // ngtcp2's defaults leave every window and limit at 0: set each one.
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = config.initialStreamFlowControlWindowToSend;
    params.initial_max_stream_data_bidi_remote = config.initialStreamFlowControlWindowToSend;
    // The peer may open no unidirectional streams and gets no window for them.
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = config.initialSessionFlowControlWindowToSend;
    params.initial_max_streams_bidi = config.maxIncomingBidirectionalStreams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = config.idleNetworkTimeoutUs * NGTCP2_MICROSECONDS;
    params.max_udp_payload_size = writer_->GetMaxPacketSize();

    // One allocator per connection, created before the connection that uses it. `this` goes in as
    // user_data, which the Callbacks cast back.
    memory_ = std::make_unique<NgtcpMemory>();
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    memory_->mem(), this);
    if (rv != 0) {
        // Cleared so that the destructor never hands a connection that was not created to
        // ngtcp2_conn_del.
        conn_ = nullptr;
        if (error) *error = std::string("cannot create the QUIC connection: ") + ngtcp2_strerror(rv);
        return false;
    }
    // At least NGTCP2_MAX_UDP_PAYLOAD_SIZE, so both DoClose, which offers the whole buffer, and
    // writev_stream, limited to the writer's maximum, fit.
    packetBuf_.resize(std::max<size_t>(writer_->GetMaxPacketSize(), NGTCP2_MAX_UDP_PAYLOAD_SIZE));
    return true;
}

void QuicConnection::AttachTls(void* tlsNativeHandle) {
    if (conn_) ngtcp2_conn_set_tls_native_handle(conn_, tlsNativeHandle);
}

bool QuicConnection::handshake_completed() const { return conn_ && ngtcp2_conn_get_handshake_completed(conn_); }

void QuicConnection::SetHandshakeFailure(int error, const std::string& details, uint8_t tlsAlert) {
    // Only the first failure is kept. OnReadError turns it into the close once ngtcp2 reports the
    // handshake error.
    if (!handshakeFailure_)
        handshakeFailure_ = PendingClose{error, details, ConnectionCloseSource::FROM_SELF,
                                         PendingClose::Packet::TlsAlert, tlsAlert};
}

// ---------------------------------------------------------------------------------------------
// Receiving

void QuicConnection::ProcessUdpPacket(const QuicSocketAddress& self, const QuicSocketAddress& peer,
                                      const uint8_t* data, size_t len) {
    if (!connected()) return;
    Step step(this);
    // Addresses that were not initialized fall back to the ones given at construction.
    const QuicSocketAddress& local = self.isInitialized() ? self : self_;
    const QuicSocketAddress& remote = peer.isInitialized() ? peer : peer_;
    ngtcp2_path path{toAddr(local), toAddr(remote), nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, NowNs());
    // A read error only records a pending close; the close itself happens in EndStep.
    if (rv != 0) OnReadError(rv);
    // Set even after an error: the packet may need acknowledging, and EndStep drops the write
    // anyway once the connection is closed.
    writeRequested_ = true;
}

void QuicConnection::OnReadError(int liberr) {
    // The first close recorded wins. A packet ngtcp2 merely discards is no reason to close.
    if (pendingClose_ || liberr == NGTCP2_ERR_DISCARD_PKT) return;
    using P = PendingClose::Packet;
    const auto self = ConnectionCloseSource::FROM_SELF;
    switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
        // A stateless reset also ends in draining. The flag set by the statelessReset callback
        // tells the two apart, and nothing is sent back.
        if (statelessReset_) {
            pendingClose_ = PendingClose{QUIC_PUBLIC_RESET, "Received a stateless reset.",
                                         ConnectionCloseSource::FROM_PEER, P::None, 0};
            return;
        }
        ngtcp2_connection_close_error cc;
        ngtcp2_conn_get_connection_close_error(conn_, &cc);
        bool app = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        std::string details;
        if (cc.reason && cc.reasonlen) details.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
        // The peer's reason phrase is kept as sent. Without one, the details are built from the
        // code, for example "Closed by the peer (transport error 10)".
        if (details.empty())
            details = std::string("Closed by the peer (") + (app ? "application" : "transport") + " error " +
                      std::to_string(cc.error_code) + ")";
        pendingClose_ = PendingClose{QuicErrorFromPeerClose(app, cc.error_code), details,
                                     ConnectionCloseSource::FROM_PEER, P::None, 0};
        return;
    }
    case NGTCP2_ERR_CRYPTO:
    case NGTCP2_ERR_CALLBACK_FAILURE: {
        // A failure recorded by SetHandshakeFailure wins over the generic messages below, but it
        // takes the TLS alert ngtcp2 reports when there is one.
        uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        if (handshakeFailure_) {
            PendingClose c = *handshakeFailure_;
            if (alert) c.wireCode = alert;
            pendingClose_ = c;
        } else if (liberr == NGTCP2_ERR_CRYPTO) {
            pendingClose_ = PendingClose{QUIC_HANDSHAKE_FAILED,
                                         "TLS handshake failed (alert " + std::to_string(alert) + ")", self,
                                         P::TlsAlert, alert};
        } else {
            // The negative library error is stored as the wire code, sign-extended through
            // int64_t. DoClose casts it back to an int.
            pendingClose_ = PendingClose{QUIC_INTERNAL_ERROR, "Internal error while processing a packet.", self,
                                         P::LibError, static_cast<uint64_t>(static_cast<int64_t>(liberr))};
        }
        return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
        // No packet goes back to the server.
        pendingClose_ = PendingClose{QUIC_INVALID_VERSION, "The server does not speak QUIC version 1.", self,
                                     P::None, 0};
        return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
        // No close packet is written for these two cases.
        pendingClose_ = PendingClose{QUIC_INTERNAL_ERROR, ngtcp2_strerror(liberr), self, P::None, 0};
        return;
    default:
        // Any other library error is mapped to the QUIC transport code ngtcp2 infers for it, and
        // the library error goes out in the close.
        pendingClose_ = PendingClose{QuicErrorFromTransportCode(ngtcp2_err_infer_quic_transport_error_code(liberr)),
                                     std::string("Transport error: ") + ngtcp2_strerror(liberr), self, P::LibError,
                                     static_cast<uint64_t>(static_cast<int64_t>(liberr))};
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Timers and the end of a step

void QuicConnection::OnTransportAlarm() {
    if (!connected()) return;
    Step step(this);
    int rv = ngtcp2_conn_handle_expiry(conn_, NowNs());
    using P = PendingClose::Packet;
    // Zero means a timer was handled; the write pass at the end of the step sends whatever that
    // produced.
    if (rv == 0) {
        writeRequested_ = true;
    } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        // Silent: the peer has forgotten the connection too.
        pendingClose_ = PendingClose{QUIC_NETWORK_IDLE_TIMEOUT, "No recent network activity.",
                                     ConnectionCloseSource::FROM_SELF, P::None, 0};
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        // The handshake timeout replaces any close already pending and sends the library error to
        // the server.
        pendingClose_ = PendingClose{QUIC_HANDSHAKE_TIMEOUT, "Handshake timeout expired.",
                                     ConnectionCloseSource::FROM_SELF, P::LibError,
                                     static_cast<uint64_t>(static_cast<int64_t>(rv))};
    } else if (!pendingClose_) {
        // Other errors leave an earlier pending close in place.
        pendingClose_ = PendingClose{QuicErrorFromTransportCode(ngtcp2_err_infer_quic_transport_error_code(rv)),
                                     std::string("Transport error: ") + ngtcp2_strerror(rv),
                                     ConnectionCloseSource::FROM_SELF, P::LibError,
                                     static_cast<uint64_t>(static_cast<int64_t>(rv))};
    }
}

void QuicConnection::OnSendAlarm() { FlushNow(); }

void QuicConnection::ScheduleWrite() {
    if (!connected()) return;
    // Inside a step, the write pass at the step's end picks up the request. Outside one, the send
    // alarm is set to the current approximate time, and it later runs FlushNow, which opens a
    // step.
    if (stepDepth_ > 0) {
        writeRequested_ = true;
    } else if (!sendAlarm_->IsSet()) {
        sendAlarm_->Set(clock()->ApproximateNow());
    }
}

void QuicConnection::FlushNow() {
    if (!connected()) return;
    Step step(this);
    // The Step opened above runs WritePackets when it ends, because this flag is set.
    writeRequested_ = true;
}

void QuicConnection::OnCanWrite() { FlushNow(); }

void QuicConnection::EndStep() {
    // Works in a fixed order until nothing is left. Events come first, so the visitor sees them
    // before a close, then a pending close, then writing. Any action may raise another flag, for
    // example when the visitor closes or schedules writes, so the loop starts over after each one.
    for (;;) {
        if (eventsFiled_) {
            eventsFiled_ = false;
            if (visitor_) visitor_->OnTransportEventsReady();
            continue;
        }
        if (pendingClose_) {
            PendingClose c = std::move(*pendingClose_);
            // Reset before DoClose, so the loop does not meet the same close again; closed_ then
            // turns any later close into a no-op.
            pendingClose_.reset();
            DoClose(c);
            continue;
        }
        // Once closed, requested writes are dropped.
        if (closed_) return;
        if (writeRequested_) {
            writeRequested_ = false;
            WritePackets();
            continue;
        }
        break;
    }
    ArmTransportAlarm();
}

void QuicConnection::ArmTransportAlarm() {
    if (!connected()) return;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // UINT64_MAX means ngtcp2 has no timer running.
    if (expiry == UINT64_MAX) {
        transportAlarm_->Cancel();
        return;
    }
    // ngtcp2's expiry is in nanoseconds and the alarm works in microseconds. Rounding up keeps the
    // alarm from going off early; for example, 1'500'001 ns gives 1501 µs. A granularity of 1
    // means any change moves the timer.
    transportAlarm_->Update((expiry + 999) / 1000, 1);
}

// ---------------------------------------------------------------------------------------------
// Sending

void QuicConnection::SendPacket(const uint8_t* data, size_t len, bool* stop) {
    WriteResult r = writer_->WritePacket(data, len, self_, peer_);
    if (r.status == WriteStatus::OK) return;
    *stop = true;
    // A blocked write ends the burst without closing.
    if (r.status == WriteStatus::BLOCKED) return;  // the writer keeps it, or loss recovery resends it
    // Any other write failure closes the connection. errorCode may carry either sign, and strerror
    // gets its absolute value, so -5 and 5 print the same text.
    if (!pendingClose_)
        pendingClose_ = PendingClose{QUIC_PACKET_WRITE_ERROR,
                                     "Write failed with error: " + std::to_string(r.errorCode) + " (" +
                                         std::strerror(r.errorCode < 0 ? -r.errorCode : r.errorCode) + ")",
                                     ConnectionCloseSource::FROM_SELF, PendingClose::Packet::None, 0};
}

// Each pass asks the visitor for one slice, skipping streams known not to take more, and lets
// ngtcp2 pack it. With NGTCP2_WRITE_STREAM_FLAG_MORE, ngtcp2 answers NGTCP2_ERR_WRITE_MORE while
// the packet still has room. The loop thereby fills one packet with data from several streams
// before sending it.
void QuicConnection::WritePackets() {
    if (!connected()) return;
    const size_t maxPacket = writer_->GetMaxPacketSize();
    uint64_t ts = NowNs();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // blocked lasts for the whole call, while packetSkip is emptied after each finished packet.
    std::vector<int64_t> blocked;     // flow-control blocked for the rest of this step
    std::vector<int64_t> packetSkip;  // nothing more of theirs fits into the current packet
    std::vector<int64_t> skip;
    bool streamBytesLeft = false;
    size_t packets = 0;

    while (packets < kMaxPacketsPerStep && !writer_->IsWriteBlocked()) {
        QuicStreamSendSlice slice;
        // Rebuilt each pass from both lists, so a stream ruled out earlier in this call is not
        // offered again.
        skip = blocked;
        skip.insert(skip.end(), packetSkip.begin(), packetSkip.end());
        // With no slice, stream ID -1 and no data make ngtcp2 write only non-stream frames such as
        // ACKs.
        bool has = visitor_ && visitor_->NextStreamDataToSend(&slice, skip);
        ngtcp2_vec vec[QuicStreamSendSlice::kMaxRegions];
        uint64_t total = 0;
        // At most kMaxRegions regions fit in vec; any further regions of the slice are not passed
        // on in this pass.
        size_t count = has ? std::min(slice.count, QuicStreamSendSlice::kMaxRegions) : 0;
        for (size_t i = 0; i < count; ++i) {
            vec[i].base = const_cast<uint8_t*>(slice.regions[i].base);
            vec[i].len = slice.regions[i].len;
            total += slice.regions[i].len;
        }
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (has && slice.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize accepted = -1;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packetBuf_.data(), maxPacket, &accepted,
                                                   flags, has ? slice.streamId : -1, count ? vec : nullptr, count, ts);
        if (has && accepted >= 0) {
            // accepted counts the stream bytes ngtcp2 took, which may be fewer than offered. FIN
            // counts as sent only when every offered byte was taken; for example, 3000 bytes
            // offered with FIN and 1200 accepted report 1200 without FIN.
            bool finSent = slice.fin && static_cast<uint64_t>(accepted) == total;
            visitor_->OnStreamDataSent(slice.streamId, static_cast<uint64_t>(accepted), finSent);
            // After the loop, the visitor hears OnStreamDataLeft if any stream bytes were taken.
            if (accepted > 0) streamBytesLeft = true;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) {
            // The packet still has room and this stream has given what fits, so the next pass
            // fills the same packet from other streams.
            packetSkip.push_back(slice.streamId);
            continue;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            // These streams cannot send now and are skipped for the rest of this call.
            blocked.push_back(slice.streamId);
            continue;
        }
        if (n < 0) {
            // Other errors record a close, unless one is pending, and end the burst.
            if (!pendingClose_)
                pendingClose_ = PendingClose{
                    QuicErrorFromTransportCode(ngtcp2_err_infer_quic_transport_error_code(static_cast<int>(n))),
                    std::string("Transport error while sending: ") + ngtcp2_strerror(static_cast<int>(n)),
                    ConnectionCloseSource::FROM_SELF, PendingClose::Packet::LibError,
                    static_cast<uint64_t>(static_cast<int64_t>(n))};
            break;
        }
        if (n == 0) break;  // congestion or pacing limited: the expiry brings us back
        // A packet was completed, so every stream not blocked may contribute to the next one.
        packetSkip.clear();
        ++packets;
        bool stop = false;
        SendPacket(packetBuf_.data(), static_cast<size_t>(n), &stop);
        if (stop) break;
    }
    // Tells ngtcp2's pacing when this burst was sent.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    // Yield to the loop after a long burst so that acknowledgements get read.
    if (packets == kMaxPacketsPerStep && !sendAlarm_->IsSet()) sendAlarm_->Set(clock()->ApproximateNow());
    if (streamBytesLeft && visitor_) visitor_->OnStreamDataLeft();
}

// ---------------------------------------------------------------------------------------------
// Streams

bool QuicConnection::OpenBidirectionalStream(int64_t* id) {
    if (!connected()) return false;
    // Fails, among other cases, once the peer's stream limit is used up; BidirectionalStreamsLeft
    // shows how many remain.
    return ngtcp2_conn_open_bidi_stream(conn_, id, nullptr) == 0;
}

uint64_t QuicConnection::BidirectionalStreamsLeft() const {
    return connected() ? ngtcp2_conn_get_streams_bidi_left(conn_) : 0;
}

void QuicConnection::ExtendStreamWindows(int64_t id, uint64_t bytes) {
    if (!connected() || bytes == 0) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, bytes);  // fails harmlessly for a finished stream
    // The connection window grows by the same amount, keeping it in step with the credit given to
    // the stream.
    ngtcp2_conn_extend_max_offset(conn_, bytes);
    ScheduleWrite();
}

void QuicConnection::ResetStream(int64_t id, uint64_t code) {
    if (!connected()) return;
    // The frames this queues go out on the write pass that ScheduleWrite arranges.
    ngtcp2_conn_shutdown_stream(conn_, id, code);
    ScheduleWrite();
}

// ---------------------------------------------------------------------------------------------
// Closing

void QuicConnection::CloseConnection(int error, const std::string& details) {
    if (closed_) return;  // also works before StartClient: then nothing is sent
    Step step(this);
    // A negative error goes out as application code 0. The close itself runs when the step opened
    // above ends.
    pendingClose_ = PendingClose{error, details, ConnectionCloseSource::FROM_SELF, PendingClose::Packet::Application,
                                 static_cast<uint64_t>(error < 0 ? 0 : error)};
}

void QuicConnection::DoClose(const PendingClose& c) {
    // closed_ makes every later close a no-op, so the visitor hears OnConnectionClosed at most
    // once.
    if (closed_) return;
    using P = PendingClose::Packet;
    // The close is written once, into packetBuf_, only when a connection exists and the close kind
    // asks for a packet.
    if (conn_ && c.packet != P::None) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        // Only the first kMaxReasonLength bytes of the details go on the wire; the log and the
        // visitor get the full text.
        std::string reason = c.details.substr(0, kMaxReasonLength);
        auto* r = reinterpret_cast<const uint8_t*>(reason.data());
        switch (c.packet) {
        case P::Application:
            ngtcp2_connection_close_error_set_application_error(&cc, c.wireCode, r, reason.size());
            break;
        case P::Transport:
            ngtcp2_connection_close_error_set_transport_error(&cc, c.wireCode, r, reason.size());
            break;
        case P::LibError:
            ngtcp2_connection_close_error_set_transport_error_liberr(
                &cc, static_cast<int>(static_cast<int64_t>(c.wireCode)), r, reason.size());
            break;
        case P::TlsAlert:
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, static_cast<uint8_t>(c.wireCode), r,
                                                                        reason.size());
            break;
        case P::None:
            break;
        }
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packetBuf_.data(),
                                                            packetBuf_.size(), &cc, NowNs());
        // The writer's result is not checked: the connection counts as closed either way.
        if (n > 0) writer_->WritePacket(packetBuf_.data(), static_cast<size_t>(n), self_, peer_);
    }
    closed_ = true;
    // Both alarms are cancelled so that no timer reaches the connection after the close.
    transportAlarm_->Cancel();
    sendAlarm_->Cancel();
    RVLogInfo(kRVLogTagNetwork, "QUIC connection to %s closed: %s (%d) from %s: %s", peer_.toString(),
              QuicErrorCodeToString(c.error), c.error,
              c.source == ConnectionCloseSource::FROM_PEER ? "peer" : "self", c.details);
    if (visitor_) visitor_->OnConnectionClosed(c.error, c.details, c.source);
}

}  // namespace platform::quic
