/*
 * Derives from both the platform QuicStream and KelpStreamInterface: the interface's queries read
 * the base stream's fin, reset and buffered-byte state, and the base class's notifications reach
 * the single delegate it holds.
 */
#pragma once
// A stream of a Kelp session: the platform stream behind KelpStreamInterface, reporting to
// its delegate.
#include "platform/quic/QuicStream.h"
#include "quic/KelpSessionInterface.h"

class KelpSessionBase;

class KelpStream : public platform::quic::QuicStream, public KelpStreamInterface {
public:
    KelpStream(int64_t id, KelpSessionBase* session);

    // KelpStreamInterface
    uint32_t StreamId() const override { return static_cast<uint32_t>(id()); }
    KelpSessionInterface* Session() override;
    bool IsEOF() override;
    int Read(uint8_t* buffer, size_t length) override;
    int GetReadableRegions(const uint8_t** data, size_t* lengths, size_t* count) override;
    void MarkConsumed(size_t bytes) override;
    bool FinSent() override { return fin_sent(); }
    bool ResetByPeer() override { return rst_received(); }
    void Write(const uint8_t* data, size_t length, bool fin) override;
    uint64_t WriteBufferedAmount() override { return BufferedDataBytes(); }
    void SetDelegate(KelpStreamInterface::Delegate* delegate) override;

    // QuicStream
    void OnDataAvailable() override;
    void OnCanWrite() override;
    void OnClose() override;

private:
    // The owning session; Session() returns it as its interface.
    KelpSessionBase* kelpSession_;
    // Not owned; null until SetDelegate, and every notification checks it before calling.
    KelpStreamInterface::Delegate* delegate_ = nullptr;
};
