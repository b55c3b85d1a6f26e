/*
 * Tests the AMF0 and AMF3 encoders and decoders. The encoders are checked for bounds: each returns
 * nullptr when the end pointer leaves too little room, and the end of what it wrote otherwise.
 * Other tests cover round trips through decode, marker-by-marker decode results, the nesting cap,
 * the AMF3 integer and string readers, and property list growth. Decoders return the number of
 * bytes consumed or -1; decoded lists own storage that ROVA_AMF_Reset or ROVA_AMFProp_Reset
 * releases, and the Decoded helper does this on scope exit.
 */
#include "rtmp/amf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmp_test_util.h"

using rtmptest::bytes;

namespace {

// A decoded list that releases itself.
struct Decoded {
    // The list starts empty, so the destructor's reset is valid even when decoding fails before
    // anything is added.
    ROVA_AMFPropList list{0, nullptr};
    int consumed = 0;
    ~Decoded() { ROVA_AMF_Reset(&list); }
};

int decodeObject(Decoded& d, const std::string& in, bool names = true) {
    // names is passed as the decoder's flag for reading a name before each value; the result is
    // the byte count consumed, or -1.
    d.consumed = ROVA_AMF_Decode(&d.list, in.data(), static_cast<int>(in.size()), names ? 1 : 0);
    return d.consumed;
}

std::string named(const std::string& name, const std::string& value) {
    // The name length goes first as two big-endian bytes, then the name, then the value; "a" gives
    // 00 01 'a'.
    std::string out = bytes({static_cast<int>(name.size() >> 8), static_cast<int>(name.size() & 0xff)}) + name;
    return out + value;
}

// The empty name followed by the object-end marker 9 closes an object, three bytes in all.
const std::string kEnd = bytes({0, 0, 9});

}  // namespace

TEST(AmfEncode, StringFormsAndRoom) {
    struct Case {
        size_t length;
        char marker;
        size_t header;
    };
    // 65535 is the longest text in the short form (marker 0x02, two-byte length, 3 header bytes);
    // 65536 switches to marker 0x0c with a four-byte length, 5 header bytes.
    for (const Case& c : {Case{65535, 0x02, 3}, Case{65536, 0x0c, 5}}) {
        SCOPED_TRACE(c.length);
        const std::string text(c.length, 'x');
        const ROVA_Text t{text.data(), static_cast<int>(text.size())};
        // The buffer is sized for the long form, so the short form leaves two bytes unused.
        std::vector<char> buf(c.length + 5);
        char* end = ROVA_AMF_EncodeString(buf.data(), buf.data() + buf.size(), &t);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(buf[0], c.marker);
        EXPECT_EQ(static_cast<size_t>(end - buf.data()), c.header + c.length);
        // Both forms need room for five header bytes plus the text.
        EXPECT_EQ(ROVA_AMF_EncodeString(buf.data(), buf.data() + buf.size() - 1, &t), nullptr);
    }
}

TEST(AmfEncode, FixedSizeValuesNeedTheirRoom) {
    char buf[16];
    // A number takes 9 bytes, a marker plus an eight-byte double, so an end at buf + 8 is one byte
    // short.
    EXPECT_EQ(ROVA_AMF_EncodeNumber(buf, buf + 8, 1.0), nullptr);
    EXPECT_EQ(ROVA_AMF_EncodeNumber(buf, buf + 9, 1.0), buf + 9);
    // A boolean takes two bytes: the marker and one value byte.
    EXPECT_EQ(ROVA_AMF_EncodeBoolean(buf, buf + 1, 1), nullptr);
    EXPECT_EQ(ROVA_AMF_EncodeBoolean(buf, buf + 2, 1), buf + 2);
    // Int24 needs three bytes, and Int32 needs four with no marker; the bytes 1, 2, 3, 4 below
    // show Int32 is big-endian.
    EXPECT_EQ(ROVA_AMF_EncodeInt24(buf, buf + 2, 5), nullptr);
    EXPECT_EQ(ROVA_AMF_EncodeInt32(buf, buf + 4, 0x01020304), buf + 4);
    EXPECT_EQ(std::string(buf, 4), bytes({1, 2, 3, 4}));
}

TEST(AmfEncode, ListIsClosedEvenWhenLaterPropertiesDoNotFit) {
    const std::string big(64, 'v');
    ROVA_AMFProp props[2] = {};
    props[0].name = ROVA_TEXT("a");
    props[0].type = ROVA_AMF_NUMBER;
    props[0].value.number = 7;
    props[1].name = ROVA_TEXT("b");
    props[1].type = ROVA_AMF_STRING;
    props[1].value.text = ROVA_Text{big.data(), static_cast<int>(big.size())};
    ROVA_AMFPropList list{2, props};
    char buf[32];
    // In 32 bytes, the marker plus the "a" entry (2 + 1 + 9) fill 13 bytes; "b" needs 2 + 1 + 3 +
    // 64 and is dropped; kEnd still fits, so 16 bytes are written.
    char* end = ROVA_AMF_Encode(&list, buf, buf + sizeof buf);
    ASSERT_NE(end, nullptr);
    const std::string out(buf, end);
    // The expected number bytes are copied from buf at offset 4 (after the marker, the length and
    // "a"), so only the layout is checked, not the double's bytes.
    EXPECT_EQ(out, std::string(1, '\x03') + named("a", std::string(buf + 4, 9)) + kEnd);

    Decoded d;
    ROVA_AMFProp object;
    // With the flag at 0, the whole output is read as one object value holding just "a".
    ASSERT_EQ(ROVA_AMFProp_Decode(&object, out.data(), static_cast<int>(out.size()), 0), static_cast<int>(out.size()));
    EXPECT_EQ(object.value.object.count, 1);
    ROVA_AMFProp_Reset(&object);
}

TEST(AmfRoundTrip, ValuesSurviveEncodeAndDecode) {
    const std::string text = "hello";
    ROVA_AMFProp inner[1] = {};
    inner[0].name = ROVA_TEXT("deep");
    inner[0].type = ROVA_AMF_BOOLEAN;
    // Booleans keep their value in value.number, which is also where the decode tests read them.
    inner[0].value.number = 1;
    ROVA_AMFProp props[5] = {};
    props[0].name = ROVA_TEXT("num");
    props[0].type = ROVA_AMF_NUMBER;
    props[0].value.number = -12.25;
    props[1].name = ROVA_TEXT("flag");
    props[1].type = ROVA_AMF_BOOLEAN;
    props[1].value.number = 0;
    props[2].name = ROVA_TEXT("str");
    props[2].type = ROVA_AMF_STRING;
    props[2].value.text = ROVA_Text{text.data(), 5};
    props[3].name = ROVA_TEXT("obj");
    props[3].type = ROVA_AMF_OBJECT;
    props[3].value.object = ROVA_AMFPropList{1, inner};
    props[4].type = ROVA_AMF_NULL;  // written as the bare marker
    // A count of 4 leaves props[4] out of the object; it is encoded on its own below.
    ROVA_AMFPropList list{4, props};

    char buf[256];
    char* end = ROVA_AMF_Encode(&list, buf, buf + sizeof buf);
    ASSERT_NE(end, nullptr);
    ROVA_AMFProp decoded;
    const int size = static_cast<int>(end - buf);
    // The top-level value decodes as one object property holding the four entries.
    ASSERT_EQ(ROVA_AMFProp_Decode(&decoded, buf, size, 0), size);
    ASSERT_EQ(decoded.type, ROVA_AMF_OBJECT);
    const ROVA_AMFPropList& got = decoded.value.object;
    ASSERT_EQ(got.count, 4);
    // With a null name, GetProp looks up by index; with a name and index -1, it looks up by name.
    EXPECT_EQ(ROVA_AMFProp_GetNumber(ROVA_AMF_GetProp(&got, nullptr, 0)), -12.25);
    EXPECT_FALSE(ROVA_AMFProp_GetBoolean(ROVA_AMF_GetProp(&got, nullptr, 1)));
    const ROVA_Text key = ROVA_TEXT("str");
    ROVA_Text s;
    ROVA_AMFProp_GetString(ROVA_AMF_GetProp(&got, &key, -1), &s);
    EXPECT_EQ(std::string(s.ptr, static_cast<size_t>(s.len)), "hello");
    const ROVA_AMFProp* obj = ROVA_AMF_GetProp(&got, nullptr, 3);
    ASSERT_EQ(obj->type, ROVA_AMF_OBJECT);
    EXPECT_TRUE(ROVA_AMFProp_GetBoolean(&obj->value.object.props[0]));
    // Lookups that find nothing answer the invalid property.
    EXPECT_EQ(ROVA_AMF_GetProp(&got, nullptr, got.count), &AMFProp_Invalid);
    // A name that is not present also yields the invalid property.
    const ROVA_Text missing = ROVA_TEXT("nope");
    EXPECT_FALSE(ROVA_AMFProp_IsValid(ROVA_AMF_GetProp(&got, &missing, -1)));
    ROVA_AMFProp_Reset(&decoded);

    // The bare null marker.
    char nullBuf[2];
    // Null encodes as the single marker byte, so the end is nullBuf + 1.
    EXPECT_EQ(ROVA_AMFProp_Encode(&props[4], nullBuf, nullBuf + 2), nullBuf + 1);
    EXPECT_EQ(nullBuf[0], 5);
}

TEST(AmfDecode, MarkerTable) {
    struct Case {
        const char* what;
        std::string in;
        int consumed;
        int type;
    };
    // Each case gives raw bytes, the count to consume (-1 for failure) and the type. The ECMA case
    // is 1 marker + 4 count bytes + named("k") of 4 bytes + 3 for kEnd = 12; its count of 99 is
    // not used.
    const std::vector<Case> cases = {
        {"null", bytes({5}), 1, ROVA_AMF_NULL},
        {"undefined is null", bytes({6}), 1, ROVA_AMF_NULL},
        {"unsupported is null", bytes({13}), 1, ROVA_AMF_NULL},
        {"boolean 2 is true", bytes({1, 2}), 2, ROVA_AMF_BOOLEAN},
        {"empty object", bytes({3, 0, 0, 9}), 4, ROVA_AMF_OBJECT},
        {"strict array of 0", bytes({10, 0, 0, 0, 0}), 5, ROVA_AMF_OBJECT},
        {"ECMA array count ignored", bytes({8, 0, 0, 0, 99}) + named("k", bytes({5})) + kEnd, 12, ROVA_AMF_OBJECT},
        {"date", bytes({11, 0x42, 0x77, 0, 0, 0, 0, 0, 0, 0xff, 0xc4}), 11, ROVA_AMF_DATE},
        {"long string", bytes({12, 0, 0, 0, 2}) + "ab", 7, ROVA_AMF_STRING},
        {"AMF3 object", bytes({17, 0x0a, 0x0b, 0x01, 0x03, 0x61, 0x04, 0x05, 0x01}), 9, ROVA_AMF_OBJECT},
        {"movieclip", bytes({4}), -1, ROVA_AMF_INVALID},
        {"reference", bytes({7, 0, 1}), -1, ROVA_AMF_INVALID},
        {"object end alone", bytes({9}), -1, ROVA_AMF_INVALID},
        {"recordset", bytes({14}), -1, ROVA_AMF_INVALID},
        {"xml", bytes({15, 0, 0, 0, 0}), -1, ROVA_AMF_INVALID},
        {"typed object", bytes({16, 0, 0}), -1, ROVA_AMF_INVALID},
        {"unknown marker", bytes({0x80}), -1, ROVA_AMF_INVALID},
        {"short number", bytes({0, 1, 2, 3}), -1, ROVA_AMF_INVALID},
        {"string past the end", bytes({2, 0, 9}) + "abc", -1, ROVA_AMF_INVALID},
        {"long string past the end", bytes({12, 0x7f, 0xff, 0xff, 0xff}) + "abc", -1, ROVA_AMF_INVALID},
        {"strict array count beyond the bytes", bytes({10, 0xff, 0xff, 0xff, 0xff, 5}), -1, ROVA_AMF_INVALID},
        {"ECMA array without count", bytes({8, 0, 0}), -1, ROVA_AMF_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ROVA_AMFProp p;
        EXPECT_EQ(ROVA_AMFProp_Decode(&p, c.in.data(), static_cast<int>(c.in.size()), 0), c.consumed);
        // Only successful decodes have their type checked and are reset.
        if (c.consumed > 0) {
            EXPECT_EQ(p.type, c.type);
            ROVA_AMFProp_Reset(&p);
        }
    }
}

TEST(AmfDecode, DateAndBooleanValues) {
    // Eleven bytes: marker 11, an eight-byte value the test expects as 100.0, and a two-byte
    // offset it expects as -60.
    const std::string date = bytes({11, 0x40, 0x59, 0, 0, 0, 0, 0, 0, 0xff, 0xc4});
    ROVA_AMFProp p;
    ASSERT_EQ(ROVA_AMFProp_Decode(&p, date.data(), static_cast<int>(date.size()), 0), 11);
    EXPECT_EQ(p.value.number, 100.0);
    EXPECT_EQ(p.utcOffset, -60);
    const std::string b = bytes({1, 2});
    ASSERT_EQ(ROVA_AMFProp_Decode(&p, b.data(), 2, 0), 2);
    // Marker 1 with byte 2 decodes as true, stored as 1.0 rather than 2.
    EXPECT_EQ(p.value.number, 1.0);
}

TEST(AmfDecode, ObjectEndMarkerAloneIsAnEmptyObject) {
    Decoded d;
    // kEnd alone consumes its three bytes and gives an object with no properties.
    EXPECT_EQ(decodeObject(d, kEnd), 3);
    EXPECT_EQ(d.list.count, 0);
}

TEST(AmfDecode, ResumesAfterBadValueWhenTheEndMarkerFollows) {
    const std::string good = named("a", bytes({0, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}));
    const std::string bad = named("b", bytes({0x99})) + "junk";
    {
        Decoded d;
        // After the unreadable value under "b", the decoder skips "junk" up to the end marker: it
        // consumes the whole input but keeps only "a".
        const std::string in = good + bad + kEnd;
        EXPECT_EQ(decodeObject(d, in), static_cast<int>(in.size()));
        ASSERT_EQ(d.list.count, 1);
        EXPECT_EQ(d.list.props[0].value.number, 1.0);
    }
    {
        Decoded d;
        // Without a closing kEnd, the same bad value makes the whole decode return -1.
        EXPECT_EQ(decodeObject(d, good + bad), -1);
        EXPECT_EQ(d.list.count, 1);  // what was read before the failure stays
    }
}

TEST(AmfDecode, NamedValueWithNothingAfterItsNameFails) {
    ROVA_AMFProp p;
    // The name "ab" fits but no value byte follows it; in the next case, a length of 9 runs past
    // the bytes given; null input fails despite the size of 5.
    const std::string in = bytes({0, 2}) + "ab";
    EXPECT_EQ(ROVA_AMFProp_Decode(&p, in.data(), static_cast<int>(in.size()), 1), -1);
    const std::string tooLong = bytes({0, 9}) + "ab" + bytes({5});
    EXPECT_EQ(ROVA_AMFProp_Decode(&p, tooLong.data(), static_cast<int>(tooLong.size()), 1), -1);
    EXPECT_EQ(ROVA_AMFProp_Decode(&p, nullptr, 5, 0), -1);
}

TEST(AmfDecode, NestingIsCappedAt32) {
    // nested(levels) wraps an empty object in levels - 1 further objects, each holding the
    // previous one under "a"; nested(1) is 03 00 00 09.
    auto nested = [](int levels) {
        std::string v = bytes({3}) + kEnd;
        for (int i = 1; i < levels; ++i) v = bytes({3}) + named("a", v) + kEnd;
        return v;
    };
    for (int levels : {32, 33, 300}) {
        SCOPED_TRACE(levels);
        const std::string in = nested(levels);
        Decoded d;
        const int consumed = decodeObject(d, in, false);
        // The test expects 32 levels to decode fully and 33 or 300 to fail with -1.
        if (levels <= ROVA_AMF_MAX_DEPTH) {
            EXPECT_EQ(consumed, static_cast<int>(in.size()));
        } else {
            EXPECT_EQ(consumed, -1);
        }
    }
    // The same through AMF3 objects inside an AMF0 stream.
    std::string amf3 = bytes({0x0a, 0x0b, 0x01}) + bytes({0x01});
    // Forty rounds of wrapping put the innermost AMF3 object well past 32 levels, so the decode
    // under marker 17 fails too.
    for (int i = 0; i < 40; ++i) amf3 = bytes({0x0a, 0x0b, 0x01, 0x03, 0x61, 0x0a}) + amf3.substr(1) + bytes({0x01});
    const std::string in = bytes({17}) + amf3;
    ROVA_AMFProp p;
    EXPECT_EQ(ROVA_AMFProp_Decode(&p, in.data(), static_cast<int>(in.size()), 0), -1);
}

TEST(Amf3, IntegersAndStrings) {
    struct Case {
        std::string in;
        int consumed;
        int32_t value;
    };
    // An AMF3 integer takes 1–4 bytes. The high bit of each of the first three bytes means another
    // byte follows (0x81 0x00 gives 128), and the fourth byte is used whole. The 29-bit result is
    // sign-extended: ff ff ff ff gives -1, while bf ff ff ff gives 0x0fffffff. Truncated inputs
    // return -1.
    for (const Case& c : {Case{bytes({0x7f}), 1, 127}, Case{bytes({0x81, 0x00}), 2, 128},
                          Case{bytes({0xff, 0xff, 0xff, 0xff}), 4, -1}, Case{bytes({0x80, 0x80, 0x80, 0x01}), 4, 1},
                          Case{bytes({0xbf, 0xff, 0xff, 0xff}), 4, 0x0fffffff}, Case{bytes({0x81}), -1, 0},
                          Case{bytes({0xff, 0xff, 0xff}), -1, 0}}) {
        SCOPED_TRACE(rtmptest::hex(c.in));
        int32_t v = 0;
        EXPECT_EQ(ROVA_AMF3ReadInteger(c.in.data(), static_cast<int>(c.in.size()), &v), c.consumed);
        if (c.consumed > 0) {
            EXPECT_EQ(v, c.value);
        }
    }
    ROVA_Text t;
    // Header 0x07 has its low bit set for an inline string, and the remaining bits give a length
    // of 3, so 4 bytes are consumed.
    const std::string inl = bytes({0x07}) + "abc";
    EXPECT_EQ(ROVA_AMF3ReadString(inl.data(), static_cast<int>(inl.size()), &t), 4);
    EXPECT_EQ(std::string(t.ptr, 3), "abc");
    // Header 0x09 gives a length of 4, but only 3 bytes follow.
    const std::string past = bytes({0x09}) + "abc";
    EXPECT_EQ(ROVA_AMF3ReadString(past.data(), static_cast<int>(past.size()), &t), -1);
    const std::string ref = bytes({0x04});  // a reference: only the header is consumed
    EXPECT_EQ(ROVA_AMF3ReadString(ref.data(), 1, &t), 1);
    EXPECT_EQ(t.len, 0);
    const std::string negative = bytes({0xff, 0xff, 0xff, 0xff});
    // The header reads as -1, as in the integer cases, which cannot be a length, so the read
    // fails.
    EXPECT_EQ(ROVA_AMF3ReadString(negative.data(), 4, &t), -1);
}

TEST(Amf3, ObjectWithSealedAndDynamicMembers) {
    // Inline traits, dynamic, one sealed member "a"; class name "C"; a = int 5;
    // dynamic "b" = true; then the empty name.
    const std::string in = bytes({0x0a, 0x1b, 0x03}) + "C" + bytes({0x03}) + "a" + bytes({0x04, 0x05}) +
                           bytes({0x03}) + "b" + bytes({0x03}) + bytes({0x01});
    Decoded d;
    // The count of 2 covers sealed "a" and dynamic "b"; the class name does not become a property.
    d.consumed = ROVA_AMF3_Decode(&d.list, in.data(), static_cast<int>(in.size()), 1);
    EXPECT_EQ(d.consumed, static_cast<int>(in.size()));
    ASSERT_EQ(d.list.count, 2);
    EXPECT_EQ(std::string(d.list.props[0].name.ptr, 1), "a");
    EXPECT_EQ(d.list.props[0].value.number, 5.0);
    EXPECT_EQ(d.list.props[1].type, ROVA_AMF_BOOLEAN);

    // A member value that cannot be read ends the object.
    const std::string broken = bytes({0x0a, 0x13, 0x01}) + bytes({0x03}) + "a" + bytes({0x09});
    Decoded e;
    // The member value starts with 0x09, which fails as in the value-marker cases, so the object
    // decode returns -1.
    EXPECT_EQ(ROVA_AMF3_Decode(&e.list, broken.data(), static_cast<int>(broken.size()), 1), -1);
    // A member count far beyond the bytes left fails at once.
    const std::string huge = bytes({0x0a, 0xff, 0xff, 0xff, 0xf3, 0x01});
    Decoded f;
    EXPECT_EQ(ROVA_AMF3_Decode(&f.list, huge.data(), static_cast<int>(huge.size()), 1), -1);
}

TEST(Amf3, ValueMarkers) {
    struct Case {
        std::string in;
        int consumed;
        int type;
    };
    // Markers 0 and 1 decode as null and 2 as a boolean; 4 (integer) and 5 (double) both become
    // numbers; 6 is a string (header 5 gives length 2, 4 bytes in all); 8 is a date. A short
    // double, 0x09 0x01 and 0x0c fail.
    for (const Case& c : {Case{bytes({0x00}), 1, ROVA_AMF_NULL}, Case{bytes({0x01}), 1, ROVA_AMF_NULL},
                          Case{bytes({0x02}), 1, ROVA_AMF_BOOLEAN}, Case{bytes({0x04, 0x81, 0x00}), 3, ROVA_AMF_NUMBER},
                          Case{bytes({0x05, 0x40, 0x59, 0, 0, 0, 0, 0, 0}), 9, ROVA_AMF_NUMBER},
                          Case{bytes({0x05, 0x40}), -1, 0}, Case{bytes({0x06, 0x05}) + "xy", 4, ROVA_AMF_STRING},
                          Case{bytes({0x08, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}), 10, ROVA_AMF_DATE},
                          Case{bytes({0x08, 0x02}), 2, ROVA_AMF_NULL},  // a date reference
                          Case{bytes({0x09, 0x01}), -1, 0}, Case{bytes({0x0c}), -1, 0}}) {
        SCOPED_TRACE(rtmptest::hex(c.in));
        ROVA_AMFProp p;
        EXPECT_EQ(ROVA_AMF3Prop_Decode(&p, c.in.data(), static_cast<int>(c.in.size()), 0), c.consumed);
        if (c.consumed > 0) {
            EXPECT_EQ(p.type, c.type);
            ROVA_AMFProp_Reset(&p);
        }
    }
}

TEST(AmfList, GrowsAndResets) {
    ROVA_AMFPropList list{0, nullptr};
    // Forty additions starting from an empty list exercise ROVA_AMF_AddProp's growth of the array.
    for (int i = 0; i < 40; ++i) {
        ROVA_AMFProp p{};
        p.type = ROVA_AMF_NUMBER;
        p.value.number = i;
        ASSERT_TRUE(ROVA_AMF_AddProp(&list, &p));
    }
    EXPECT_EQ(ROVA_AMF_CountProp(&list), 40);
    EXPECT_EQ(ROVA_AMF_GetProp(&list, nullptr, 39)->value.number, 39.0);
    // Reset returns the list to {0, nullptr}, ready for reuse.
    ROVA_AMF_Reset(&list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.props, nullptr);

    ROVA_AMF3CD cd{AV_empty, 0, 0, 0, nullptr};
    const ROVA_Text m = ROVA_TEXT("m");
    ASSERT_TRUE(ROVA_AMF3CD_AddProp(&cd, &m));
    EXPECT_EQ(ROVA_AMF3CD_GetProp(&cd, 0).len, 1);
    // An index past the stored member count gives a text with a null pointer rather than failing.
    EXPECT_EQ(ROVA_AMF3CD_GetProp(&cd, 1).ptr, nullptr);
    std::free(cd.props);
}
