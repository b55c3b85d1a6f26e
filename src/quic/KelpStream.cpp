/*
 * Implements KelpStreamInterface over the platform stream: reads go to the stream's sequencer,
 * writes go to its buffered write, and the platform stream's data, writability and close
 * notifications become delegate calls. Readability and writability reach the delegate only while
 * the stream is not closed, and the close report follows the base class's own close handling.
 */
#include "quic/KelpStream.h"

#include <algorithm>
#include <climits>

#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"
#include "quic/KelpSession.h"

namespace {
constexpr size_t kMaxRegions = 16;
}  // namespace

KelpStream::KelpStream(int64_t id, KelpSessionBase* session) : QuicStream(id, session), kelpSession_(session) {}

KelpSessionInterface* KelpStream::Session() { return kelpSession_; }

bool KelpStream::IsEOF() { return sequencer()->IsClosed(); }

int KelpStream::Read(uint8_t* buffer, size_t length) {
    if (!buffer || length == 0) return 0;
    // Clamped to INT_MAX so that the byte count fits the int result.
    return static_cast<int>(sequencer()->Read(buffer, std::min<size_t>(length, INT_MAX)));
}

int KelpStream::GetReadableRegions(const uint8_t** data, size_t* lengths, size_t* count) {
    if (!count) return 0;
    // The stack array holds kMaxRegions entries, so a larger *count is cut to 16; data and lengths
    // must have room for that many.
    size_t want = std::min(*count, kMaxRegions);
    platform::quic::QuicIoVec regions[kMaxRegions];
    int n = sequencer()->GetReadableRegions(regions, want);
    for (int i = 0; i < n; ++i) {
        data[i] = regions[i].base;
        lengths[i] = regions[i].len;
    }
    *count = static_cast<size_t>(n);
    return n;
}

void KelpStream::MarkConsumed(size_t bytes) { sequencer()->MarkConsumed(bytes); }

void KelpStream::Write(const uint8_t* data, size_t length, bool fin) {
    WriteOrBufferData(length ? data : nullptr, length, fin);
}

void KelpStream::SetDelegate(KelpStreamInterface::Delegate* delegate) {
    if (delegate_) RVLogWarn(kRVLogTagNetwork, "The delegate for Stream %u has already been set.", StreamId());
    delegate_ = delegate;
}

void KelpStream::OnDataAvailable() {
    if (!closed() && delegate_) delegate_->OnCanRead(this);
}

void KelpStream::OnCanWrite() {
    QuicStream::OnCanWrite();
    // Reported whenever bytes left the stream, also once its FIN is buffered or sent: a writer
    // waiting for a large write with the FIN to drain must hear that it did.
    if (!closed() && delegate_) delegate_->OnCanWrite(this);
}

void KelpStream::OnClose() {
    QuicStream::OnClose();
    // fromRemote is true whenever this side sent no reset, so a close after both FINs also reports
    // true.
    if (delegate_) delegate_->OnClosed(this, stream_error(), !rst_sent());
}
