#include "push/flv_tag.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {
uint8_t* mallocBytes(std::initializer_list<uint8_t> bytes) {
    auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(p, bytes.begin(), bytes.size());
    return p;
}
}  // namespace

TEST(FlvTagRecord, CreateInitRelease) {
    flv_tag* tag = flv_create_tag();
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->type, 0);
    EXPECT_EQ(tag->size, 0u);
    EXPECT_EQ(tag->timestamp, 0u);
    EXPECT_EQ(tag->stream_id, 0u);
    EXPECT_EQ(tag->data, nullptr);

    uint8_t* body = mallocBytes({0x17, 0x01, 0, 0, 0});
    EXPECT_EQ(flv_init_tag(tag, 9, 5, 0xFFFFFFFFu, 0, body), 0);
    EXPECT_EQ(tag->type, 9);
    EXPECT_EQ(tag->size, 5u);
    EXPECT_EQ(tag->timestamp, 0xFFFFFFFFu);
    EXPECT_EQ(tag->data, body);  // adopted, not copied

    // A second init takes the new body and frees the old one (the leak checker watches).
    EXPECT_EQ(flv_init_tag(tag, 8, 2, 7, 0, mallocBytes({0xAF, 0x00})), 0);
    EXPECT_EQ(tag->type, 8);
    // Re-initialising with the body the record already holds keeps it.
    EXPECT_EQ(flv_init_tag(tag, 8, 2, 8, 0, tag->data), 0);
    EXPECT_EQ(tag->data[0], 0xAF);
    EXPECT_EQ(flv_release_tag(tag), 0);
}

TEST(FlvTagRecord, NullRecords) {
    uint8_t* body = mallocBytes({1});
    EXPECT_EQ(flv_init_tag(nullptr, 9, 1, 0, 0, body), -1);
    std::free(body);  // not taken
    EXPECT_EQ(flv_release_tag(nullptr), 0);
    flv_tag* empty = flv_create_tag();
    EXPECT_EQ(flv_release_tag(empty), 0);  // no body
}

TEST(FlvTagOwner, ReleasesExactlyOnceWhereverTheTagEnds) {
    const uint8_t body[] = {0xAF, 0x01, 0x21};
    FlvTagPtr a = makeFlvTag(kFlvTagTypeAudio, 40, body, sizeof body);
    ASSERT_TRUE(a);
    EXPECT_NE(a->data, body);  // a copy
    EXPECT_EQ(std::memcmp(a->data, body, sizeof body), 0);
    EXPECT_EQ(a->size, 3u);
    EXPECT_EQ(a->timestamp, 40u);

    FlvTagPtr b = std::move(a);  // handing on moves ownership; nothing is released
    EXPECT_FALSE(a);
    flv_tag* raw = b.release();  // and a C caller may take it over entirely
    EXPECT_EQ(flv_release_tag(raw), 0);

    FlvTagPtr empty = makeFlvTag(kFlvTagTypeScriptData, 0, nullptr, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->data, nullptr);
    EXPECT_FALSE(makeFlvTag(kFlvTagTypeVideo, 0, body, size_t(1) << 33));  // larger than a tag can say
}
