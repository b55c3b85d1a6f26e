/*
 * Runs the session in two phases. The visitor callbacks run while the connection processes input,
 * and they only file events, buffer early bytes or update send buffers. OnTransportEventsReady
 * later delivers the filed events to streams and subclass hooks. Streams report back through
 * OnStreamHasDataToSend, OnStreamBytesConsumed and OnStreamReset. The send loop pulls from
 * NextStreamDataToSend, records progress in OnStreamDataSent and wakes the streams that sent in
 * OnStreamDataLeft. After OnConnectionClosed, connectionClosed_ halts delivery and these wake-ups.
 */
#include "platform/quic/QuicSession.h"

#include <algorithm>

#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

namespace platform::quic {

namespace {
// Static streams get at most this value, so they sort ahead of dynamic streams, whose priorities
// are clamped to 0..7.
constexpr int kStaticPriority = -1;
}  // namespace

QuicSession::QuicSession(QuicConnection* connection, const QuicConfig& config)
    : connection_(connection), config_(config) {
    connection_->set_visitor(this);
}

// The owner of the connection detaches it (it may already be gone when this runs).
QuicSession::~QuicSession() = default;

void QuicSession::Initialize() {
    std::string error;
    if (!connection_->StartClient(config_, &error)) RVLogError(kRVLogTagNetwork, "QUIC session set-up failed: %s", error);
}

// ---------------------------------------------------------------------------------------------
// Streams

QuicStream* QuicSession::GetStream(int64_t id) const {
    if (auto it = staticStreams_.find(id); it != staticStreams_.end()) return it->second;
    if (auto it = dynamicStreams_.find(id); it != dynamicStreams_.end()) return it->second.get();
    return nullptr;
}

bool QuicSession::IsOpenStream(int64_t id) const {
    QuicStream* s = GetStream(id);
    return s && !s->closed() && !connectionClosed_;
}

size_t QuicSession::GetNumOpenDynamicStreams() const {
    size_t n = 0;
    for (const auto& [id, s] : dynamicStreams_)
        if (!s->closed()) ++n;
    return n;
}

bool QuicSession::IsEncryptionEstablished() const {
    const QuicCryptoClientStream* crypto = GetCryptoStream();
    return crypto && crypto->encryption_established();
}

void QuicSession::RegisterStaticStream(QuicStream* stream, int priority) {
    staticStreams_[stream->id()] = stream;
    // Whatever the caller passes, a static stream ends at -1 or lower: 2 becomes -1, and -5 stays
    // -5.
    priorities_[stream->id()] = std::min(priority, kStaticPriority);
}

bool QuicSession::OpenStaticStreamInTransport(QuicStream* stream) {
    int64_t id = -1;
    if (!connection_->OpenBidirectionalStream(&id)) return false;
    // The transport picks the id; if it differs from the one the stream was built with, the
    // just-opened id is reset with QUIC_STREAM_CANCELLED so it is not left open with no owner.
    if (id != stream->id()) {
        connection_->ResetStream(id, QUIC_STREAM_CANCELLED);
        return false;
    }
    stream->set_open_in_transport();
    // Data written before the stream was open scheduled no write, because OnStreamHasDataToSend
    // checks open_in_transport, so the write is scheduled here.
    if (stream->HasDataToSend()) connection_->ScheduleWrite();
    return true;
}

bool QuicSession::OpenOutgoingStreamId(int64_t* id) {
    if (connectionClosed_ || !IsEncryptionEstablished()) return false;
    if (connection_->BidirectionalStreamsLeft() == 0) return false;
    return connection_->OpenBidirectionalStream(id);
}

void QuicSession::ActivateStream(std::unique_ptr<QuicStream> stream, int priority) {
    int64_t id = stream->id();
    stream->set_open_in_transport();
    // Dynamic priorities are kept in 0..7: 9 becomes 7 and -4 becomes 0, so a dynamic stream never
    // outranks a static one.
    priorities_[id] = std::clamp(priority, 0, 7);
    dynamicStreams_[id] = std::move(stream);
}

void QuicSession::CloseStream(int64_t id) {
    auto it = dynamicStreams_.find(id);
    if (it == dynamicStreams_.end()) return;
    QuicStream* s = it->second.get();
    // An open stream is closed through Reset, which calls back into OnStreamReset; that resets it
    // in the transport, then closes and forgets it, so nothing more is needed here.
    if (!s->closed() && !s->rst_sent()) {
        s->Reset(QUIC_STREAM_NO_ERROR);  // closes it
        return;
    }
    CloseStreamLocally(s);
}

void QuicSession::CloseStreamLocally(QuicStream* s) {
    if (!s->closed()) s->OnClose();
    Forget(s->id());  // a dynamic stream is freed at the next delivery, not under the caller's feet
}

void QuicSession::Forget(int64_t id) {
    priorities_.erase(id);
    if (auto it = dynamicStreams_.find(id); it != dynamicStreams_.end()) {
        closedStreams_.push_back(std::move(it->second));
        dynamicStreams_.erase(it);
    }
}

void QuicSession::OnStreamHasDataToSend(QuicStream* stream) {
    if (stream->open_in_transport()) connection_->ScheduleWrite();
}

void QuicSession::OnStreamBytesConsumed(int64_t id, size_t bytes) {
    if (!connectionClosed_) connection_->ExtendStreamWindows(id, bytes);
    QuicStream* s = GetStream(id);
    // Finishes a stream whose close was held back by the Closed event: once the application reads
    // the last byte, the stream is closed and forgotten.
    if (s && s->closed_in_transport() && !s->closed() && !s->sequencer()->HasBytesToRead()) CloseStreamLocally(s);
}

void QuicSession::OnStreamReset(QuicStream* stream, int error) {
    // The transport is told only if it knows the stream and the connection is still up; the local
    // close happens regardless.
    if (!connectionClosed_ && stream->open_in_transport())
        connection_->ResetStream(stream->id(), static_cast<uint64_t>(error));
    CloseStreamLocally(stream);
}

// ---------------------------------------------------------------------------------------------
// Filed inside the transport

void QuicSession::OnStreamFrame(int64_t id, const uint8_t* data, size_t len, bool fin) {
    if (QuicStream* s = GetStream(id)) {
        s->sequencer()->Append(data, len);
        if (fin) s->sequencer()->SetFinReceived();
        // dataQueued_ keeps one Data event per stream per batch: three frames for stream 4 queue a
        // single event, and its OnDataAvailable sees all the bytes.
        if (dataQueued_.insert(id).second) events_.push_back({Event::Data, id, 0});
        return;
    }
    // Bytes for a peer stream whose Incoming event is not yet delivered wait in pendingIncoming_;
    // frames for other unknown ids are dropped.
    if (auto it = pendingIncoming_.find(id); it != pendingIncoming_.end()) {
        it->second.bytes.insert(it->second.bytes.end(), data, data + len);
        if (fin) it->second.fin = true;
    }
}

void QuicSession::OnStreamDataAcked(int64_t id, uint64_t offset, uint64_t len) {
    if (QuicStream* s = GetStream(id)) s->send_buffer().OnAcked(offset, len);
}

void QuicSession::OnStreamOpenedByPeer(int64_t id) {
    pendingIncoming_[id];
    events_.push_back({Event::Incoming, id, 0});
}

void QuicSession::OnStreamResetByPeer(int64_t id, uint64_t code) { events_.push_back({Event::Reset, id, code}); }

void QuicSession::OnStreamClosedInTransport(int64_t id, bool codeSet, uint64_t code) {
    events_.push_back({Event::Closed, id, codeSet ? code : 0});
}

bool QuicSession::OnHandshakeCompletedInTransport() {
    QuicCryptoClientStream* crypto = GetMutableCryptoStream();
    // A false return from the crypto stream goes back to the transport, and no Completed event is
    // queued.
    if (crypto && !crypto->OnHandshakeCompleted()) return false;
    events_.push_back({Event::Completed, -1, 0});
    return true;
}

void QuicSession::OnHandshakeConfirmedInTransport() { events_.push_back({Event::Confirmed, -1, 0}); }

// ---------------------------------------------------------------------------------------------
// Delivered after the transport call

void QuicSession::OnTransportEventsReady() {
    std::vector<Event> events;
    // Swapping out the queue makes events filed while these run wait for the next call instead of
    // growing the vector being iterated.
    events.swap(events_);
    dataQueued_.clear();
    for (const Event& e : events) {
        // A hook that closes the connection drops the rest of the batch; OnConnectionClosed has
        // already closed the registered streams.
        if (connectionClosed_) break;
        Deliver(e);
    }
    // Streams forgotten during this batch, or by stream calls since the last one, are destroyed
    // only now.
    closedStreams_.clear();
}

void QuicSession::Deliver(const Event& e) {
    switch (e.kind) {
    case Event::Incoming: {
        PendingIncoming pending;
        if (auto it = pendingIncoming_.find(e.id); it != pendingIncoming_.end()) {
            pending = std::move(it->second);
            pendingIncoming_.erase(it);
        }
        // A stream that already exists gets no second incoming stream and its pending bytes are
        // discarded; a null from the subclass drops them too.
        QuicStream* s = GetStream(e.id) ? nullptr : CreateIncomingDynamicStream(e.id);
        if (!s) return;
        if (!pending.bytes.empty()) s->sequencer()->Append(pending.bytes.data(), pending.bytes.size());
        if (pending.fin) s->sequencer()->SetFinReceived();
        if (!s->closed() && (s->sequencer()->HasBytesToRead() || pending.fin)) s->OnDataAvailable();
        return;
    }
    case Event::Data: {
        QuicStream* s = GetStream(e.id);
        if (s && !s->closed()) s->OnDataAvailable();
        return;
    }
    case Event::Reset: {
        QuicStream* s = GetStream(e.id);
        if (!s || s->closed()) return;
        s->OnStreamReset(static_cast<int>(e.code));
        // The peer abandoned the stream: abandon our direction too; it is closed for us now.
        connection_->ResetStream(e.id, QUIC_STREAM_NO_ERROR);
        CloseStreamLocally(s);
        return;
    }
    case Event::Closed: {
        pendingIncoming_.erase(e.id);
        QuicStream* s = GetStream(e.id);
        if (!s) return;
        // The transport is done with the stream once the peer's FIN has been delivered to us;
        // the stream stays until the application has read up to it.
        if (!s->closed() && !s->rst_sent() && !s->rst_received() && s->sequencer()->HasBytesToRead()) {
            // Example: the peer's FIN arrives with 500 bytes still unread; the stream is only
            // marked here, and OnStreamBytesConsumed closes it once the sequencer is empty.
            s->set_closed_in_transport();
            return;
        }
        if (!s->closed()) s->OnClose();
        Forget(e.id);
        return;
    }
    case Event::Completed:
        OnConfigNegotiated();
        OnCryptoHandshakeEvent(ENCRYPTION_FIRST_ESTABLISHED);
        return;
    case Event::Confirmed:
        OnCryptoHandshakeEvent(HANDSHAKE_CONFIRMED);
        return;
    }
}

void QuicSession::OnConnectionClosed(int, const std::string&, ConnectionCloseSource) {
    connectionClosed_ = true;
    // Queued events and early bytes are dropped; the streams themselves stay in their maps, merely
    // closed.
    events_.clear();
    pendingIncoming_.clear();
    for (auto& [id, s] : staticStreams_)
        if (!s->closed()) s->OnClose();
    for (auto& [id, s] : dynamicStreams_)
        if (!s->closed()) s->OnClose();
}

// ---------------------------------------------------------------------------------------------
// Feeding the send loop

bool QuicSession::NextStreamDataToSend(QuicStreamSendSlice* slice, const std::vector<int64_t>& skip) {
    QuicStream* best = nullptr;
    int bestPriority = 0;
    bool bestAfterLast = false;
    auto consider = [&](QuicStream* s) {
        if (!s->HasDataToSend()) return;
        if (std::find(skip.begin(), skip.end(), s->id()) != skip.end()) return;
        int p = priorities_.count(s->id()) ? priorities_[s->id()] : 3;
        bool afterLast = s->id() > lastServed_;
        // Lower priority value wins; among equals the next id after the last one served.
        if (!best || p < bestPriority || (p == bestPriority && afterLast && !bestAfterLast)) {
            best = s;
            bestPriority = p;
            bestAfterLast = afterLast;
        }
    };
    // Maps iterate in ascending id order, so among equals the lowest id after lastServed_ wins:
    // with ids 0, 4 and 8 at one priority and lastServed_ 4, stream 8 is served next, then 0 once
    // nothing lies after 8.
    for (auto& [id, s] : staticStreams_) consider(s);
    for (auto& [id, s] : dynamicStreams_) consider(s.get());
    if (!best) return false;

    QuicStreamSendBuffer& buffer = best->send_buffer();
    slice->streamId = best->id();
    slice->count = buffer.PeekUnsent(slice->regions, QuicStreamSendSlice::kMaxRegions);
    uint64_t total = 0;
    for (size_t i = 0; i < slice->count; ++i) total += slice->regions[i].len;
    // The FIN goes along only if the peeked regions cover every unsent byte: with 3000 bytes
    // unsent and regions of 2000, fin stays false.
    slice->fin = best->fin_buffered() && total == buffer.unsent();
    lastServed_ = best->id();
    return true;
}

void QuicSession::OnStreamDataSent(int64_t id, uint64_t bytes, bool finSent) {
    if (QuicStream* s = GetStream(id)) {
        s->OnDataSent(bytes, finSent);
        if (bytes > 0 || finSent) sentStreams_.insert(id);
    }
}

void QuicSession::OnStreamDataLeft() {
    std::set<int64_t> sent;
    // Swapped out so the set can be refilled while the OnCanWrite callbacks run, without
    // disturbing this loop.
    sent.swap(sentStreams_);
    for (int64_t id : sent) {
        if (connectionClosed_) return;
        QuicStream* s = GetStream(id);
        if (s && !s->closed()) s->OnCanWrite();
    }
}

}  // namespace platform::quic
