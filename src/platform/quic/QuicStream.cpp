/*
 * Keeps the per-stream send state in flags and passes changes to the owning session. Writes tell
 * the session that data waits. A local Reset hands over to the session to reset and close the
 * stream. Bytes the sequencer reports as consumed go back as flow-control credit.
 */
#include "platform/quic/QuicStream.h"

#include "platform/quic/QuicSession.h"

namespace platform::quic {

QuicStream::QuicStream(int64_t id, QuicSession* session) : id_(id), session_(session) {
    sequencer_.set_consumed_listener([this](size_t n) { session_->OnStreamBytesConsumed(id_, n); });
}

void QuicStream::WriteOrBufferData(const uint8_t* data, size_t len, bool fin) {
    if (finBuffered_ || write_side_closed()) return;
    sendBuffer_.Append(data, len);
    if (fin) finBuffered_ = true;
    // An empty write without a FIN does not wake the session.
    if (len > 0 || fin) session_->OnStreamHasDataToSend(this);
}

bool QuicStream::HasDataToSend() const {
    if (closed_ || closedInTransport_ || rstSent_ || rstReceived_ || !openInTransport_) return false;
    return sendBuffer_.unsent() > 0 || (finBuffered_ && !finSent_);
}

void QuicStream::OnDataSent(uint64_t bytes, bool finSent) {
    sendBuffer_.OnSent(bytes);
    if (finSent) finSent_ = true;
}

void QuicStream::Reset(int error) {
    if (closed_ || rstSent_) return;
    rstSent_ = true;
    streamError_ = error;
    sendBuffer_.Clear();
    session_->OnStreamReset(this, error);
}

void QuicStream::OnStreamReset(int error) {
    // Unlike OnClose, a peer reset leaves the stream open; the session closes it afterwards.
    rstReceived_ = true;
    streamError_ = error;
    sendBuffer_.Clear();
}

void QuicStream::OnClose() {
    closed_ = true;
    sendBuffer_.Clear();
}

}  // namespace platform::quic
