// The flat function interface over KelpClient and KelpClientConnMgr, and the buffered
// connections that coalesce small writes and read ahead.
#include "quic/kelpclient.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "platform/quic/QuicSocketAddress.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"
#include "quic/KelpClient.h"
#include "quic/KelpClientConnMgr.h"

using platform::quic::QuicSocketAddress;

namespace {

// Gives nullopt for a null ip, a port out of range, an unparsable literal or a literal of another
// family; only the local address may use port 0.
std::optional<QuicSocketAddress> parseAddress(const char* ip, int port, int family, bool portMayBeZero) {
    if (!ip || port < (portMayBeZero ? 0 : 1) || port > 65535) return std::nullopt;
    auto address = QuicSocketAddress::fromIp(ip, static_cast<uint16_t>(port));
    if (!address || address->family() != family) return std::nullopt;
    return address;
}
}  // namespace

extern "C" {

int KELPCLIENT_Initialize(const KELPCLIENT_ConnCallbaks* callbacks) {
    if (!callbacks) {
        RVLogError(kRVLogTagNetwork, "%s, no callback table", __func__);
        return KELP_ERR_INIT_FAILED;
    }
    return KelpClient::Instance().Initialize(*callbacks);
}

void KELPCLIENT_Terminate(void) { KelpClient::Instance().Terminate(); }

int KELPCLIENT_CreateConn(const char* serverName, const char* localIp, int localPort, const char* remoteIp,
                          int remotePort, void* userData, int* handleOut) {
    // Both IPv4, else both IPv6: a mixed pair is refused.
    auto local = parseAddress(localIp, localPort, AF_INET, true);
    auto remote = parseAddress(remoteIp, remotePort, AF_INET, false);
    // If either side fails as IPv4, both are parsed again as IPv6, and there any IPv4 literal
    // fails in turn.
    if (!local || !remote) {
        local = parseAddress(localIp, localPort, AF_INET6, true);
        remote = parseAddress(remoteIp, remotePort, AF_INET6, false);
    }
    if (!local || !remote) return KELP_ERR_ADDRESS_FAMILY;
    // Building a std::string from a null pointer is undefined, so a null name becomes an empty one
    // first.
    const std::string name = serverName ? serverName : "";
    return KelpClientConnMgr::Instance().Create(name, *local, *remote, userData, handleOut);
}

int KELPCLIENT_ConnConnect(int handle) { return KelpClientConnMgr::Instance().Connect(handle); }

int KELPCLIENT_ConnWrite(int handle, const uint8_t* data, size_t length, bool fin) {
    // Null data is accepted only for an empty write, such as a FIN alone.
    if (!data && length > 0) return KELP_ERR_WRONG_STATE;
    return KelpClientConnMgr::Instance().Write(handle, data, length, fin);
}

int KELPCLIENT_ConnSetMaxUnsent(int handle, size_t bytes) {
    return KelpClientConnMgr::Instance().SetMaxUnsent(handle, bytes);
}

int KELPCLIENT_ConnClose(int handle) { return KelpClientConnMgr::Instance().Close(handle); }

// ---------------------------------------------------------------------------------------------
// Buffered connections

KELPCLIENT_Buffconn* KELPCLIENT_AllocBuffconn(int handle, size_t readCapacity, size_t writeCapacity) {
    constexpr size_t kMax = std::numeric_limits<size_t>::max();
    // Header plus both capacities must fit in size_t; e.g. a readCapacity near SIZE_MAX is refused
    // instead of wrapping to a tiny allocation.
    if (readCapacity > kMax - sizeof(KELPCLIENT_Buffconn) ||
        writeCapacity > kMax - sizeof(KELPCLIENT_Buffconn) - readCapacity)
        return nullptr;
    auto* bc = static_cast<KELPCLIENT_Buffconn*>(std::malloc(sizeof(KELPCLIENT_Buffconn) + readCapacity + writeCapacity));
    if (!bc) return nullptr;
    bc->handle = handle;
    bc->readBuffer = reinterpret_cast<uint8_t*>(bc + 1);
    bc->readCapacity = readCapacity;
    bc->readPosition = 0;
    bc->readAvailable = 0;
    bc->writeBuffer = bc->readBuffer + readCapacity;
    bc->writeCapacity = writeCapacity;
    bc->writePending = 0;
    return bc;
}

int KELPCLIENT_BuffconnReadTimeout(KELPCLIENT_Buffconn* bc, uint8_t* dst, size_t length, size_t* bytesRead,
                                   uint64_t timeoutMs) {
    if (!bc) return KELP_ERR_NO_CONNECTION;
    if (!dst && length > 0) return KELP_ERR_WRONG_STATE;
    KelpClientConnMgr& mgr = KelpClientConnMgr::Instance();
    // Repeats only while nothing is buffered: a refill that succeeds with zero bytes tries again
    // instead of reporting 0.
    while (bc->readAvailable == 0) {
        // With nothing buffered, a request of at least the buffer's size reads straight into dst;
        // e.g. capacity 4,096 and length 8,192 skips the buffer and its copy.
        if (length >= bc->readCapacity) return mgr.Read(bc->handle, dst, length, bytesRead, timeoutMs);
        bc->readPosition = 0;
        bc->readAvailable = 0;
        size_t got = 0;
        const int result = mgr.Read(bc->handle, bc->readBuffer, bc->readCapacity, &got, timeoutMs);
        // A failure, the end of the stream or a timeout is passed on with the buffer left empty.
        if (result != KELP_OK) return result;
        bc->readAvailable = got;
    }
    // E.g. with 100 bytes buffered and length 30, 30 bytes are copied and 70 stay, starting 30
    // bytes further on.
    const size_t n = length < bc->readAvailable ? length : bc->readAvailable;
    // Guarded because dst may be null when length is 0.
    if (n > 0) std::memcpy(dst, bc->readBuffer + bc->readPosition, n);
    bc->readPosition += n;
    bc->readAvailable -= n;
    if (bytesRead) *bytesRead = n;
    return KELP_OK;
}

int KELPCLIENT_BuffconnTryRead(KELPCLIENT_Buffconn* bc, uint8_t* dst, size_t length, size_t* bytesRead) {
    // Zeroed first so that every early return reports 0 bytes.
    if (bytesRead) *bytesRead = 0;
    if (!bc) return KELP_ERR_NO_CONNECTION;
    if (!dst && length > 0) return KELP_ERR_WRONG_STATE;
    if (length == 0) return KELP_OK;
    if (bc->readAvailable == 0) {
        KelpClientConnMgr& mgr = KelpClientConnMgr::Instance();
        if (length >= bc->readCapacity) return mgr.Read(bc->handle, dst, length, bytesRead, 0, true);
        bc->readPosition = 0;
        size_t got = 0;
        const int result = mgr.Read(bc->handle, bc->readBuffer, bc->readCapacity, &got, 0, true);
        if (result != KELP_OK) return result;
        bc->readAvailable = got;
        // Unlike the blocking read, this refills only once: an empty refill returns success with 0
        // bytes.
        if (got == 0) return KELP_OK;
    }
    const size_t n = length < bc->readAvailable ? length : bc->readAvailable;
    // n is at least 1 here, so dst is not null.
    std::memcpy(dst, bc->readBuffer + bc->readPosition, n);
    bc->readPosition += n;
    bc->readAvailable -= n;
    if (bytesRead) *bytesRead = n;
    return KELP_OK;
}

int KELPCLIENT_BuffconnRead(KELPCLIENT_Buffconn* bc, uint8_t* dst, size_t length, size_t* bytesRead) {
    // Timeout 0 means no limit, so this blocks until data, the end of the stream or a failure.
    return KELPCLIENT_BuffconnReadTimeout(bc, dst, length, bytesRead, 0);
}

int KELPCLIENT_BuffconnWrite(KELPCLIENT_Buffconn* bc, const uint8_t* data, size_t length) {
    if (!bc) return KELP_ERR_NO_CONNECTION;
    if (!data && length > 0) return KELP_ERR_WRONG_STATE;
    KelpClientConnMgr& mgr = KelpClientConnMgr::Instance();
    // Uses >=, so a write that exactly fills the buffer sends it at once: with capacity 100, 60
    // pending and 40 more, it copies 40, sends 100 and leaves 0 pending.
    while (bc->writePending + length >= bc->writeCapacity) {
        // With nothing pending, the whole remaining run goes out as one unbuffered write, however
        // large.
        if (bc->writePending == 0) return mgr.Write(bc->handle, data, length, false);
        const size_t take = bc->writeCapacity - bc->writePending;
        std::memcpy(bc->writeBuffer + bc->writePending, data, take);
        const int result = mgr.Write(bc->handle, bc->writeBuffer, bc->writeCapacity, false);
        // Cleared before the result is checked: on failure, the `take` bytes copied by this call
        // are lost with the older pending ones, and the rest of this call's bytes are not
        // collected.
        bc->writePending = 0;
        if (result != KELP_OK) return result;
        data += take;
        length -= take;
    }
    if (length > 0) std::memcpy(bc->writeBuffer + bc->writePending, data, length);
    bc->writePending += length;
    return KELP_OK;
}

int KELPCLIENT_BuffconnFlush(KELPCLIENT_Buffconn* bc) {
    if (!bc) return KELP_ERR_NO_CONNECTION;
    if (bc->writePending == 0) return KELP_OK;
    const int result = KelpClientConnMgr::Instance().Write(bc->handle, bc->writeBuffer, bc->writePending, false);
    bc->writePending = 0;
    return result;
}

// One free releases the header and both buffers; the connection behind the handle is not closed.
void KELPCLIENT_FreeBuffconn(KELPCLIENT_Buffconn* bc) { std::free(bc); }

}  // extern "C"
