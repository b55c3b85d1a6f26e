#pragma once
// Where the transport's datagrams go. The host owns the socket.
#include <cstddef>
#include <cstdint>

#include "platform/quic/QuicSocketAddress.h"

namespace platform::quic {

enum class WriteStatus { OK, BLOCKED, ERROR };

struct WriteResult {
    WriteStatus status = WriteStatus::OK;
    int bytesWritten = 0;  // with OK
    int errorCode = 0;     // with BLOCKED or ERROR (a negative errno / libuv code)
};

class QuicPacketWriter {
public:
    virtual ~QuicPacketWriter() = default;
    virtual WriteResult WritePacket(const uint8_t* data, size_t length, const QuicSocketAddress& self,
                                    const QuicSocketAddress& peer) = 0;
    // True when a BLOCKED write still takes the datagram (it goes out later), so the
    // transport counts it as sent.
    virtual bool IsWriteBlockedDataBuffered() const = 0;
    virtual bool IsWriteBlocked() const = 0;
    virtual void SetWritable() = 0;
    virtual size_t GetMaxPacketSize() const = 0;
};

}  // namespace platform::quic
