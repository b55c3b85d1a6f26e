/*
 * Tests HMAC-SHA1 against known digests along with its capacity and null-pointer handling. It also
 * covers the URL-safe base64 token built from the MAC, signed push URLs of the form
 * url?count=N&token=T, and the process-wide nonce counter. Signatures are checked against
 * signtest::expectedToken, which takes the secret first and the signed text second. The push URL
 * tests also verify that an undersized buffer gets an error and at most an empty string, never
 * part of a URL.
 */
#include "core/rova_url_sign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/Clock.h"
#include "sign_test_util.h"

namespace {

// Writes each byte as two lowercase digits, high nibble first, to compare with the hex digest
// strings.
std::string hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

struct HmacCase {
    std::string key;
    std::string data;
    const char* digest;
};

std::vector<HmacCase> rfc2202() {
    std::string key4;
    // Key bytes 1 through 25.
    for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
    return {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

TEST(HmacSha1, Rfc2202Vectors) {
    for (const auto& c : rfc2202()) {
        unsigned char out[20];
        size_t len = sizeof out;
        // Success returns the out pointer itself and sets len to the 20-byte MAC size.
        ASSERT_EQ(hmac_sha1(bytes(c.key), c.key.size(), bytes(c.data), c.data.size(), out, &len), out);
        EXPECT_EQ(len, 20u);
        EXPECT_EQ(hex(out, len), c.digest) << c.data;
    }
}

TEST(HmacSha1, ShortCapacityGivesTheMacsFirstBytesAndBadPointersWriteNothing) {
    const auto c = rfc2202()[1];
    unsigned char out[20];
    std::memset(out, 0, sizeof out);
    // With a capacity of 8 for the 20-byte MAC, only the first 8 bytes are written, matching the
    // first 16 hex digits of the full digest.
    size_t len = 8;
    ASSERT_EQ(hmac_sha1(bytes(c.key), c.key.size(), bytes(c.data), c.data.size(), out, &len), out);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(hex(out, 8), std::string(c.digest).substr(0, 16));
    EXPECT_EQ(out[8], 0) << "nothing past the capacity";

    len = 20;
    EXPECT_EQ(hmac_sha1(bytes(c.key), c.key.size(), bytes(c.data), c.data.size(), nullptr, &len), nullptr);
    EXPECT_EQ(hmac_sha1(bytes(c.key), c.key.size(), bytes(c.data), c.data.size(), out, nullptr), nullptr);
    // A null key with a non-zero length fails the same way a null output does, and len keeps its
    // value of 20 after every failure.
    EXPECT_EQ(hmac_sha1(nullptr, 4, bytes(c.data), c.data.size(), out, &len), nullptr);
    EXPECT_EQ(len, 20u);
    // An empty key or text is a valid MAC input.
    EXPECT_EQ(hmac_sha1(nullptr, 0, nullptr, 0, out, &len), out);
    EXPECT_EQ(hex(out, len), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

TEST(HmacSha1WithSecret, TokenIsUrlSafeBase64OfTheMacWithItsPadding) {
    for (const auto& [text, secret] : std::vector<std::pair<std::string, std::string>>{
             {"/live/room?nonce=1700000000", "key"}, {"", ""}, {"a", std::string(100, 'k')}}) {
        const std::string token = hmacSha1WithSecret(text, secret);
        // A 20-byte MAC encodes to ceil(20/3)*4 = 28 characters, and 20 mod 3 = 2 leaves exactly
        // one '=' at the end.
        EXPECT_EQ(token.size(), 28u);
        EXPECT_EQ(token.back(), '=');
        EXPECT_EQ(token.find_first_of("+/"), std::string::npos);
        EXPECT_EQ(token, signtest::expectedToken(secret, text));
    }
}

// The 1000-character path checks that the signed text is not cut at a fixed length.
TEST(GeneratePushUrl, SignsTheWholeUrlWithACountAndVerifies) {
    const std::string key = "s3cret-key";
    for (const std::string& url : {std::string("rtmp://pub.example.com/live/room"),
                                  "rtmp://h/app/" + std::string(1000, 'x')}) {
        // Filled with 0x7f so the zero found by std::string marks the end of what the call wrote;
        // 128 spare bytes cover the count and the token.
        std::vector<char> out(url.size() + 128, '\x7f');
        const size_t cap = out.size();
        const int n = generate_push_url(key.c_str(), url.c_str(), out.data(), &cap);
        ASSERT_GT(n, 0);
        const std::string result(out.data());
        EXPECT_EQ(result.size(), static_cast<size_t>(n));

        const std::string prefix = url + "?count=";
        ASSERT_EQ(result.compare(0, prefix.size(), prefix), 0) << result;
        const size_t amp = result.find("&token=");
        ASSERT_NE(amp, std::string::npos);
        // The count sits between "?count=" and "&token=" and must be non-empty decimal digits.
        const std::string count = result.substr(prefix.size(), amp - prefix.size());
        ASSERT_FALSE(count.empty());
        EXPECT_TRUE(std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; }));
        const std::string token = result.substr(amp + 7);
        // The token signs everything before "&token=", count included.
        EXPECT_EQ(token, signtest::expectedToken(key, result.substr(0, amp))) << "signed text is cut or altered";
    }
}

TEST(GeneratePushUrl, NeverTruncates) {
    const char* url = "rtmp://pub.example.com/live/room";
    char probe[256];
    size_t cap = sizeof probe;
    const int full = generate_push_url("k", url, probe, &cap);
    ASSERT_GT(full, 0);

    // Exactly the text without room for its zero, then no room at all.
    for (size_t capacity : {static_cast<size_t>(full), size_t{10}, size_t{0}}) {
        // Capacities of `full` (the text but no zero), 10 and 0 all fail with -84, and a non-zero
        // capacity gets an empty string at out[0].
        std::vector<char> out(capacity + 8, '\x7f');
        EXPECT_EQ(generate_push_url("k", url, out.data(), &capacity), -84) << capacity;
        if (capacity > 0) {
            EXPECT_EQ(out[0], '\0');
        }
        // Bytes past the capacity must keep their 0x7f filler.
        for (size_t i = std::max<size_t>(capacity, 1); i < out.size(); ++i) EXPECT_EQ(out[i], '\x7f');
    }
    // Any null argument gives -22 instead.
    EXPECT_EQ(generate_push_url(nullptr, url, probe, &cap), -22);
    EXPECT_EQ(generate_push_url("k", nullptr, probe, &cap), -22);
    EXPECT_EQ(generate_push_url("k", url, nullptr, &cap), -22);
    EXPECT_EQ(generate_push_url("k", url, probe, nullptr), -22);
}

TEST(Nonce, ConcurrentCallersGetDistinctConsecutiveValues) {
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) got[t].push_back(get_nonce());
        });
    }
    for (auto& th : threads) th.join();
    std::set<uint64_t> all;
    for (const auto& v : got) {
        // Calls within one thread must come back in increasing order.
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(v.begin(), v.end());
    }
    // 16000 distinct values from 8 threads of 2000 calls each means no value was handed out twice.
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    // Highest minus lowest plus one equal to the count means the values form one unbroken run.
    EXPECT_EQ(*all.rbegin() - *all.begin() + 1, all.size()) << "no value skipped";
}

TEST(Nonce, FirstValueOfAProcessIsTheUnixTime) {
    // Runs in a fresh process so that no earlier call has started the counter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first nonce must fall between the wall-clock seconds read before and after it, and the
    // next two must follow it by one each; the child exits 0 only if all of these hold.
    EXPECT_EXIT(
        {
            const uint64_t before = static_cast<uint64_t>(platform::Clock::wallMs() / 1000);
            const uint64_t a = get_nonce();
            const uint64_t b = get_nonce();
            const uint64_t c = get_nonce();
            const uint64_t after = static_cast<uint64_t>(platform::Clock::wallMs() / 1000);
            std::exit(a >= before && a <= after && b == a + 1 && c == a + 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
