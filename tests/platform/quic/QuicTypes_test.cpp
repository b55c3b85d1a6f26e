// Error-code mapping, socket addresses, the alarm's bookkeeping and the loop's cached time.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/quic/QuicAlarm.h"
#include "platform/quic/QuicClock.h"
#include "platform/quic/NgtcpMemory.h"
#include "platform/quic/QuicErrorCodes.h"
#include "platform/quic/QuicSocketAddress.h"

using namespace platform::quic;

namespace {

// Transport error codes in the table each map to one reported code; 0x5 and 0x6 share a code, and
// 0x200 falls outside every listed range, giving the internal error.
TEST(QuicErrorCodesTest, TransportCodesMapOntoTheReportedCodes) {
    struct Case {
        uint64_t transport;
        int code;
    };
    const Case cases[] = {
        {0x0, QUIC_NO_ERROR},
        {0x1, QUIC_INTERNAL_ERROR},
        {0x2, QUIC_PEER_GOING_AWAY},
        {0x3, QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA},
        {0x4, QUIC_TOO_MANY_OPEN_STREAMS},
        {0x5, QUIC_INVALID_STREAM_DATA},
        {0x6, QUIC_INVALID_STREAM_DATA},
        {0x7, QUIC_INVALID_FRAME_DATA},
        {0x8, QUIC_INVALID_NEGOTIATED_VALUE},
        {0xa, QUIC_INVALID_FRAME_DATA},
        {0x11, QUIC_VERSION_NEGOTIATION_MISMATCH},
        {0x100 + 42, QUIC_HANDSHAKE_FAILED},  // TLS alerts
        {0x100 + 120, QUIC_HANDSHAKE_FAILED},
        {0x200, QUIC_INTERNAL_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(QuicErrorFromTransportCode(c.transport), c.code) << c.transport;
}

TEST(QuicErrorCodesTest, ApplicationClosesCarryTheirCode) {
    // With the first argument true the value is an application code: 16 maps to going away, others
    // pass through and values over INT_MAX are clamped; with false it goes through the transport
    // mapping.
    EXPECT_EQ(QuicErrorFromPeerClose(true, 16), QUIC_PEER_GOING_AWAY);
    EXPECT_EQ(QuicErrorFromPeerClose(true, 77), 77);
    EXPECT_EQ(QuicErrorFromPeerClose(true, 1ull << 40), INT_MAX);
    EXPECT_EQ(QuicErrorFromPeerClose(false, 0x3), QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
    EXPECT_EQ(QuicErrorCodeToString(QUIC_PROOF_INVALID), "QUIC_PROOF_INVALID");
    // A code without a name is rendered with its number.
    EXPECT_EQ(QuicErrorCodeToString(999), "QUIC_ERROR_999");
}

TEST(QuicSocketAddressTest, ParsesLiteralsAndMatchesWithinTheFamily) {
    // Only literal addresses parse; a host name or an empty string gives no address.
    EXPECT_FALSE(QuicSocketAddress::fromIp("ingest.example.com", 1));
    EXPECT_FALSE(QuicSocketAddress::fromIp("", 1));
    auto v4 = *QuicSocketAddress::fromIp("127.0.0.1", 443);
    auto v6 = *QuicSocketAddress::fromIp("::1", 443);
    EXPECT_EQ(v4.toString(), "127.0.0.1:443");
    // IPv6 text is bracketed so the port stays separate.
    EXPECT_EQ(v6.toString(), "[::1]:443");
    EXPECT_EQ(v6.port(), 443);

    struct Case {
        const QuicSocketAddress& self;
        std::string ip;
        uint16_t port;
        bool matches;
    };
    // A match needs the same family, address and port, so an IPv4-mapped IPv6 form never equals
    // the IPv4 address.
    const Case cases[] = {
        {v4, "127.0.0.1", 443, true},  {v4, "127.0.0.1", 444, false}, {v4, "127.0.0.2", 443, false},
        {v4, "::ffff:127.0.0.1", 443, false},  // another family never matches
        {v6, "::1", 443, true},        {v6, "::1", 80, false},        {v6, "127.0.0.1", 443, false},
    };
    for (const Case& c : cases) {
        auto other = *QuicSocketAddress::fromIp(c.ip, c.port);
        EXPECT_EQ(c.self.matches(other.sockaddr()), c.matches) << c.self.toString() << " vs " << other.toString();
    }
    // A default-built address matches nothing, and a null sockaddr matches no address.
    QuicSocketAddress unspecified;
    EXPECT_FALSE(unspecified.matches(v4.sockaddr()));
    EXPECT_FALSE(v4.matches(nullptr));
}

// Counts the calls that reach SetImpl and CancelImpl, and exposes the protected Fire so the test
// can trigger the alarm.
class RecordingAlarm : public QuicAlarm {
public:
    explicit RecordingAlarm(std::unique_ptr<Delegate> d) : QuicAlarm(std::move(d)) {}
    int sets = 0, cancels = 0;
    void fire() { Fire(); }

protected:
    void SetImpl() override { ++sets; }
    void CancelImpl() override { ++cancels; }
};

TEST(QuicAlarmTest, SetUpdateCancelAndFire) {
    int fired = 0;
    // The delegate is moved into the alarm before the alarm exists, so it reaches the alarm
    // through this pointer, filled in afterwards.
    RecordingAlarm* self = nullptr;
    struct D : QuicAlarm::Delegate {
        int* fired;
        RecordingAlarm** alarm;
        void OnAlarm() override {
            ++*fired;
            EXPECT_FALSE((*alarm)->IsSet());  // cleared before the delegate runs, so it may re-arm
        }
    };
    auto d = std::make_unique<D>();
    d->fired = &fired;
    d->alarm = &self;
    RecordingAlarm alarm(std::move(d));
    self = &alarm;

    alarm.Set(1000);
    EXPECT_TRUE(alarm.IsSet());
    EXPECT_EQ(alarm.sets, 1);
    // 1400 is 400 from the deadline of 1000, under the granularity of 500, so nothing changes;
    // 2000 is 1000 away and re-arms.
    alarm.Update(1400, 500);  // within the granularity: kept
    EXPECT_EQ(alarm.deadline(), 1000u);
    EXPECT_EQ(alarm.sets, 1);
    alarm.Update(2000, 500);
    EXPECT_EQ(alarm.deadline(), 2000u);
    EXPECT_EQ(alarm.sets, 2);
    alarm.Update(0, 1);  // cancels
    EXPECT_FALSE(alarm.IsSet());
    alarm.fire();  // a cancelled alarm does not run its delegate
    EXPECT_EQ(fired, 0);
    alarm.Set(0);  // 0 means "unset", so it becomes 1
    EXPECT_EQ(alarm.deadline(), 1u);
    alarm.fire();
    EXPECT_EQ(fired, 1);
}

TEST(LoopTimeTest, OneCopyPerLoopThatOnlyMovesForward) {
    uv_loop_t a, b;
    uv_loop_init(&a);
    uv_loop_init(&b);
    {
        // The same loop always yields the same object; another loop gets its own.
        auto ta = LoopTime::forLoop(&a);
        EXPECT_EQ(LoopTime::forLoop(&a), ta);
        EXPECT_NE(LoopTime::forLoop(&b), ta);
        uint64_t before = ta->cachedNs();
        ta->refresh();
        uint64_t after = ta->cachedNs();
        EXPECT_GE(after, before);
        // Read right after the refresh, uv_hrtime is never behind the cached value.
        EXPECT_LE(after, uv_hrtime());
        EXPECT_EQ(ta->cachedNs(), after);  // cached: unchanged until the next refresh
    }
    // The inner block ends first, so the LoopTime handle is released before its loop is closed.
    uv_loop_close(&a);
    uv_loop_close(&b);
}

// A connection's allocator: what ngtcp2 takes and gives back is counted, a grown block keeps
// its bytes, and a block ngtcp2 never gives back is freed with the allocator (a sanitizer
// build would report it otherwise).
TEST(NgtcpMemoryTest, TracksEveryBlockAndFreesWhatIsLeft) {
    auto memory = std::make_unique<NgtcpMemory>();
    const ngtcp2_mem* mem = memory->mem();
    // Each call goes through the table's function pointers with user_data, as ngtcp2 calls them.
    void* a = mem->malloc(100, mem->user_data);
    auto* z = static_cast<unsigned char*>(mem->calloc(4, 8, mem->user_data));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(z[i], 0);
    std::memset(a, 0x5a, 100);
    auto* grown = static_cast<unsigned char*>(mem->realloc(a, 4000, mem->user_data));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[99], 0x5a);
    // The realloc replaced the first block rather than adding one, so two blocks remain: grown and
    // z.
    EXPECT_EQ(memory->outstanding(), 2u);
    // SIZE_MAX / 2 times 4 overflows size_t, so calloc must fail and count nothing.
    EXPECT_EQ(mem->calloc(SIZE_MAX / 2, 4, mem->user_data), nullptr);
    mem->free(z, mem->user_data);
    // Freeing null is accepted and leaves the count unchanged.
    mem->free(nullptr, mem->user_data);
    EXPECT_EQ(memory->outstanding(), 1u);
    memory.reset();  // `grown` was never given back
}

}  // namespace
