/*
 * Reads and writes AMF data. AMF0 bytes, and AMF3 objects embedded in them, are decoded into
 * ROVA_AMFProp trees whose nested objects are heap arrays grown in steps of 16, and such trees are
 * encoded back into AMF0 bytes. Decoding recurses through decodeProp, decodeList and decodeArray
 * (amf3Prop and amf3Object for AMF3), each returning the bytes it consumed or -1; a depth breach
 * is kept in a thread-local flag that every public entry point clears first. Decoded texts point
 * into the input buffer, so that buffer must outlive the tree, and ROVA_AMF_Reset frees the
 * arrays. Encoders take a cursor and an end pointer and return the advanced cursor or null; a null
 * cursor passed in yields null, so calls can be chained.
 */
#include "rtmp/amf.h"

#include <cstdlib>

#include "rtmp/rtmp_log.h"

// Returned by ROVA_AMF_GetProp on every miss, so callers get a readable property of type
// ROVA_AMF_INVALID instead of a null pointer.
const ROVA_AMFProp AMFProp_Invalid = {AV_empty, ROVA_AMF_INVALID, {0.0}, 0};

namespace {

// Capacity is never stored; it follows from the count, so arrays are reallocated when an append
// finds the count at a multiple of this step (0, 16, 32, ...).
constexpr int kGrowStep = 16;

int decodeProp(ROVA_AMFProp* prop, const char* data, int size, bool decodeName, int depth);
int decodeList(ROVA_AMFPropList* list, const char* data, int size, bool decodeName, int depth);
int decodeArray(ROVA_AMFPropList* list, const char* data, int size, int count, bool decodeName, int depth);
int amf3Prop(ROVA_AMFProp* prop, const char* data, int size, bool decodeName, int depth);
int amf3Object(ROVA_AMFPropList* list, const char* data, int size, bool startsWithMarker, int depth);
char* encodeProp(const ROVA_AMFProp* prop, char* out, char* end, int depth);
char* encodeList(const ROVA_AMFPropList* list, char* out, char* end, int depth);

inline uint8_t byteAt(const char* p) { return static_cast<uint8_t>(*p); }

// Set when a value nests deeper than ROVA_AMF_MAX_DEPTH: that failure ends the whole decode,
// the skip-to-the-next-end-marker recovery does not apply to it. Reset by each public decoder.
thread_local bool t_tooDeep = false;

// Depth 0 is the outermost call and each nested object adds one; only the first breach of a decode
// is logged, later ones just return true.
bool tooDeep(int depth, const char* where) {
    if (depth <= ROVA_AMF_MAX_DEPTH) return false;
    if (!t_tooDeep) ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, nesting deeper than %d", where, ROVA_AMF_MAX_DEPTH);
    t_tooDeep = true;
    return true;
}

// Leaves the property owning nothing, so a failed decode can reset it without freeing stale
// pointers.
void clearProp(ROVA_AMFProp* prop) {
    prop->name = AV_empty;
    prop->type = ROVA_AMF_INVALID;
    prop->value.object = ROVA_AMFPropList{0, nullptr};
    prop->utcOffset = 0;
}

// Appends or gives up; on failure the property's own nested list is released.
bool appendOrRelease(ROVA_AMFPropList* list, ROVA_AMFProp* prop) {
    // ROVA_AMF_AddProp copies the property by value, so on success the list takes over its nested
    // array.
    if (ROVA_AMF_AddProp(list, prop)) return true;
    ROVA_AMFProp_Reset(prop);
    return false;
}

}  // namespace

// ---- byte-order helpers -------------------------------------------------------------------

unsigned short ROVA_AMF_DecodeInt16(const char* data) {
    // Bytes go through byteAt so high bytes are not sign-extended; 0x01 0xF4 gives 500.
    return static_cast<unsigned short>((byteAt(data) << 8) | byteAt(data + 1));
}

// Same big-endian reading for three bytes, the width of the object end sequence that decodeList
// compares against.
unsigned int ROVA_AMF_DecodeInt24(const char* data) {
    return (static_cast<unsigned>(byteAt(data)) << 16) | (static_cast<unsigned>(byteAt(data + 1)) << 8) | byteAt(data + 2);
}

unsigned int ROVA_AMF_DecodeInt32(const char* data) {
    return (static_cast<unsigned>(byteAt(data)) << 24) | (static_cast<unsigned>(byteAt(data + 1)) << 16) |
           (static_cast<unsigned>(byteAt(data + 2)) << 8) | byteAt(data + 3);
}

// The 8 bytes are gathered big-endian into a 64-bit pattern and reinterpreted as a double through
// memcpy; there is no bounds check, so callers make sure 8 bytes remain.
double ROVA_AMF_DecodeNumber(const char* data) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | byteAt(data + i);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Any nonzero byte reads as true.
int ROVA_AMF_DecodeBoolean(const char* data) { return *data != 0; }

// No bounds check here; callers verify the 2-byte length fits first. The text aliases the input
// and a zero length gives a null pointer.
void ROVA_AMF_DecodeString(const char* data, ROVA_Text* out) {
    out->len = ROVA_AMF_DecodeInt16(data);
    out->ptr = out->len > 0 ? data + 2 : nullptr;
}

// Same as above with a 4-byte length.
void ROVA_AMF_DecodeLongString(const char* data, ROVA_Text* out) {
    out->len = static_cast<int>(ROVA_AMF_DecodeInt32(data));
    out->ptr = out->len > 0 ? data + 4 : nullptr;
}

namespace {

// The low `n` bytes of `v`, most significant first; null when they do not fit.
char* putBigEndian(char* out, char* end, uint32_t v, int n) {
    // Example: v = 500, n = 2 writes 0x01 0xF4 and returns out + 2; a null out yields null so an
    // earlier failure passes through.
    if (!out || end - out < n) return nullptr;
    for (int i = 0; i < n; ++i) out[i] = static_cast<char>((v >> (8 * (n - 1 - i))) & 0xff);
    return out + n;
}

}  // namespace

// The short is reinterpreted as 16 unsigned bits, so lengths up to 65535 survive the signed
// parameter.
char* ROVA_AMF_EncodeInt16(char* out, char* end, short value) {
    return putBigEndian(out, end, static_cast<uint16_t>(value), 2);
}

char* ROVA_AMF_EncodeInt24(char* out, char* end, int value) {
    return putBigEndian(out, end, static_cast<uint32_t>(value), 3);
}

char* ROVA_AMF_EncodeInt32(char* out, char* end, int value) {
    return putBigEndian(out, end, static_cast<uint32_t>(value), 4);
}

// The marker plus the double's 8 bytes, most significant first: 9 bytes in all.
char* ROVA_AMF_EncodeNumber(char* out, char* end, double value) {
    if (!out || end - out < 9) return nullptr;
    *out++ = ROVA_AMF_NUMBER;
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 7; i >= 0; --i) *out++ = static_cast<char>((bits >> (i * 8)) & 0xff);
    return out;
}

// Two bytes: the marker, then 0x01 or 0x00.
char* ROVA_AMF_EncodeBoolean(char* out, char* end, int value) {
    if (!out || end - out < 2) return nullptr;
    *out++ = ROVA_AMF_BOOLEAN;
    *out++ = value ? 0x01 : 0x00;
    return out;
}

char* ROVA_AMF_EncodeString(char* out, char* end, const ROVA_Text* text) {
    // A null cursor from an earlier step, a null text or a negative length all give null.
    if (!out || !text || text->len < 0) return nullptr;
    // Both forms ask for room for the long form's 5 header bytes.
    if (end - out < 5 + static_cast<ptrdiff_t>(text->len)) return nullptr;
    // Up to 65535 bytes use the short form (marker and 2-byte length), longer texts the
    // long-string form (marker and 4-byte length); a 3-byte text writes 6 bytes but still needs 8
    // free.
    if (text->len < 65536) {
        *out++ = ROVA_AMF_STRING;
        out = ROVA_AMF_EncodeInt16(out, end, static_cast<short>(text->len));
    } else {
        *out++ = ROVA_AMF_LONG_STRING;
        out = ROVA_AMF_EncodeInt32(out, end, text->len);
    }
    // A zero-length text copies nothing, so its pointer may be null.
    if (text->len > 0) std::memcpy(out, text->ptr, static_cast<size_t>(text->len));
    return out + text->len;
}

namespace {
// A property name has no type marker, only a 2-byte length and the bytes, so it is limited to
// 65535 bytes; room is checked before anything is written.
char* encodeName(char* out, char* end, const ROVA_Text* name) {
    if (!out || !name || name->len < 0 || name->len > 0xffff) return nullptr;
    if (end - out < 2 + static_cast<ptrdiff_t>(name->len)) return nullptr;
    out = ROVA_AMF_EncodeInt16(out, end, static_cast<short>(name->len));
    if (name->len > 0) std::memcpy(out, name->ptr, static_cast<size_t>(name->len));
    return out + name->len;
}
}  // namespace

// The name is written first; if it did not fit, encodeName returns null and the value encoder
// refuses it. When the name fits but the value does not, the name bytes already written are not
// undone.
char* ROVA_AMF_EncodeNamedString(char* out, char* end, const ROVA_Text* name, const ROVA_Text* value) {
    return ROVA_AMF_EncodeString(encodeName(out, end, name), end, value);
}

char* ROVA_AMF_EncodeNamedNumber(char* out, char* end, const ROVA_Text* name, double value) {
    return ROVA_AMF_EncodeNumber(encodeName(out, end, name), end, value);
}

char* ROVA_AMF_EncodeNamedBoolean(char* out, char* end, const ROVA_Text* name, int value) {
    return ROVA_AMF_EncodeBoolean(encodeName(out, end, name), end, value);
}

// ---- property encoding ---------------------------------------------------------------------

namespace {

// Null inputs and INVALID properties give null. A NULL property is written as its bare marker
// without its name; every other type writes its name, when not empty, before the value.
char* encodeProp(const ROVA_AMFProp* prop, char* out, char* end, int depth) {
    if (!prop || !out || prop->type == ROVA_AMF_INVALID) return nullptr;
    if (prop->type != ROVA_AMF_NULL) {
        // A coarse check that more than 3 bytes remain beyond the name; the value encoders then
        // make their own exact checks.
        if (end - out <= 3 + static_cast<ptrdiff_t>(prop->name.len)) return nullptr;
        if (prop->name.len > 0) {
            out = encodeName(out, end, &prop->name);
            if (!out) return nullptr;
        }
    }
    switch (prop->type) {
        case ROVA_AMF_NUMBER:
            return ROVA_AMF_EncodeNumber(out, end, prop->value.number);
        case ROVA_AMF_BOOLEAN:
            // Booleans are held as numbers: 0.0 is false, anything else true.
            return ROVA_AMF_EncodeBoolean(out, end, prop->value.number != 0.0);
        case ROVA_AMF_STRING:
            return ROVA_AMF_EncodeString(out, end, &prop->value.text);
        case ROVA_AMF_OBJECT:
            // Each nested object adds one to the depth, which encodeList checks against
            // ROVA_AMF_MAX_DEPTH.
            return encodeList(&prop->value.object, out, end, depth + 1);
        case ROVA_AMF_NULL:
            if (end - out <= 1) return nullptr;
            *out++ = ROVA_AMF_NULL;
            return out;
        default:
            ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, invalid type. %d", __func__, prop->type);
            return nullptr;
    }
}

// Writes the object marker, each member in order, then the 3-byte end sequence. A member that
// fails to encode ends the loop after a log line; members already written stay and the end
// sequence is still appended when room remains.
char* encodeList(const ROVA_AMFPropList* list, char* out, char* end, int depth) {
    if (!list || !out || depth > ROVA_AMF_MAX_DEPTH) return nullptr;
    if (end - out <= 4) return nullptr;
    *out++ = ROVA_AMF_OBJECT;
    for (int i = 0; i < list->count; ++i) {
        char* next = encodeProp(&list->props[i], out, end, depth);
        if (!next) {
            ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "ROVA_AMF_Encode - failed to encode property in index %d", i);
            break;
        }
        out = next;
    }
    // The end sequence needs more than 3 free bytes; otherwise the whole object gives null.
    if (end - out <= 3) return nullptr;
    return ROVA_AMF_EncodeInt24(out, end, ROVA_AMF_OBJECT_END);
}

}  // namespace

// Public encoders start at depth 0.
char* ROVA_AMFProp_Encode(const ROVA_AMFProp* prop, char* out, char* end) { return encodeProp(prop, out, end, 0); }

char* ROVA_AMF_Encode(const ROVA_AMFPropList* list, char* out, char* end) { return encodeList(list, out, end, 0); }

// ---- AMF0 decoding -------------------------------------------------------------------------

namespace {

// Decodes one AMF0 value, preceded by a 2-byte-length name when decodeName is set, and returns the
// bytes consumed or -1 with the property reset. Example: 00 01 'a', a number marker and 8 bytes
// give 2 + 1 + 1 = 4 consumed before the value and n = 8, so 12.
int decodeProp(ROVA_AMFProp* prop, const char* data, int size, bool decodeName, int depth) {
    clearProp(prop);
    if (!data || size <= 0) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s: Empty buffer/no buffer pointer!", __func__);
        return -1;
    }
    // With a name, fewer than 4 bytes are refused before anything is read.
    if (decodeName && size < 4) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s: Not enough data for decoding with name, less than 4 bytes!", __func__);
        return -1;
    }
    int consumed = 0;
    if (decodeName) {
        int nameSize = ROVA_AMF_DecodeInt16(data);
        // The name must fit in what follows its length field; an exactly fitting name leaves no
        // byte for the marker and fails just below.
        if (nameSize > size - 2) {
            ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s: Name size out of range: namesize (%d) > len (%d) - 2", __func__,
                          nameSize, size);
            return -1;
        }
        ROVA_AMF_DecodeString(data, &prop->name);
        data += 2 + nameSize;
        size -= 2 + nameSize;
        consumed += 2 + nameSize;
    }
    // No byte is left for the type marker.
    if (size <= 0) {
        prop->name = AV_empty;
        return -1;
    }
    const int marker = byteAt(data);
    data++;
    size--;
    consumed++;
    // The marker becomes the type first; several cases below replace it (arrays and AMF3 objects
    // become OBJECT, long strings STRING, undefined and unsupported NULL).
    prop->type = marker;
    int n = 0;  // value bytes after the marker
    bool ok = false;
    switch (marker) {
        case ROVA_AMF_NUMBER:
            // Each case checks that its fixed-size payload fits before reading it; a failed check
            // leaves ok false.
            if (size < 8) break;
            prop->value.number = ROVA_AMF_DecodeNumber(data);
            n = 8;
            ok = true;
            break;
        case ROVA_AMF_BOOLEAN:
            if (size < 1) break;
            prop->value.number = ROVA_AMF_DecodeBoolean(data) ? 1.0 : 0.0;
            n = 1;
            ok = true;
            break;
        case ROVA_AMF_STRING: {
            if (size < 2) break;
            int len = ROVA_AMF_DecodeInt16(data);
            // The string's length must fit in the bytes after its 2-byte length field.
            if (len > size - 2) break;
            ROVA_AMF_DecodeString(data, &prop->value.text);
            n = 2 + len;
            ok = true;
            break;
        }
        case ROVA_AMF_OBJECT: {
            // Members of an object are named, and the returned count includes the end sequence.
            int r = decodeList(&prop->value.object, data, size, true, depth + 1);
            if (r == -1) break;
            n = r;
            ok = true;
            break;
        }
        case ROVA_AMF_MOVIECLIP:
            ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "ROVA_AMF_MOVIECLIP reserved!");
            break;
        // These markers carry no payload: n stays 0 and only the marker byte is consumed.
        case ROVA_AMF_NULL:
        case ROVA_AMF_UNDEFINED:
        case ROVA_AMF_UNSUPPORTED:
            prop->type = ROVA_AMF_NULL;
            ok = true;
            break;
        case ROVA_AMF_REFERENCE:
            ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "ROVA_AMF_REFERENCE not supported!");
            break;
        case ROVA_AMF_ECMA_ARRAY: {
            if (size < 4) break;
            // The announced count is not trusted; the end marker closes the array.
            prop->type = ROVA_AMF_OBJECT;
            // Decoding starts after the 4-byte count, which is skipped.
            int r = decodeList(&prop->value.object, data + 4, size - 4, true, depth + 1);
            if (r == -1) break;
            n = 4 + r;
            ok = true;
            break;
        }
        case ROVA_AMF_OBJECT_END:
            break;
        case ROVA_AMF_STRICT_ARRAY: {
            if (size < 4) break;
            // Example: a count of 1000 with 20 bytes after it is refused below before anything is
            // allocated.
            unsigned count = ROVA_AMF_DecodeInt32(data);
            // Every element takes at least one byte.
            if (count > static_cast<unsigned>(size - 4)) break;
            prop->type = ROVA_AMF_OBJECT;
            // Elements of a strict array carry no names.
            int r = decodeArray(&prop->value.object, data + 4, size - 4, static_cast<int>(count), false, depth + 1);
            if (r == -1) break;
            n = 4 + r;
            ok = true;
            break;
        }
        case ROVA_AMF_DATE:
            ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "ROVA_AMF_DATE");
            // An 8-byte time value followed by a 2-byte signed UTC offset, 10 bytes in all.
            if (size < 10) break;
            prop->value.number = ROVA_AMF_DecodeNumber(data);
            prop->utcOffset = static_cast<int16_t>(ROVA_AMF_DecodeInt16(data + 8));
            n = 10;
            ok = true;
            break;
        case ROVA_AMF_LONG_STRING: {
            if (size < 4) break;
            unsigned len = ROVA_AMF_DecodeInt32(data);
            // Compared unsigned, so a length with its top bit set cannot pass as negative.
            if (len > static_cast<unsigned>(size - 4)) break;
            ROVA_AMF_DecodeLongString(data, &prop->value.text);
            // Long strings are stored as ordinary strings; on encoding, ROVA_AMF_EncodeString
            // picks the long form again by length.
            prop->type = ROVA_AMF_STRING;
            n = 4 + static_cast<int>(len);
            ok = true;
            break;
        }
        case ROVA_AMF_RECORDSET:
            ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "ROVA_AMF_RECORDSET reserved!");
            break;
        case ROVA_AMF_XML_DOC:
            ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "ROVA_AMF_XML_DOC not supported!");
            break;
        case ROVA_AMF_TYPED_OBJECT:
            ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "ROVA_AMF_TYPED_OBJECT not supported!");
            break;
        case ROVA_AMF_AVMPLUS: {
            prop->type = ROVA_AMF_OBJECT;
            // amf3Object itself checks and skips the AMF3 object marker that follows.
            int r = amf3Object(&prop->value.object, data, size, true, depth + 1);
            if (r == -1) break;
            n = r;
            ok = true;
            break;
        }
        default:
            ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s - unknown datatype 0x%02x, @0x%08X", __func__, marker,
                          static_cast<unsigned>(consumed - 1));
            break;
    }
    // Frees any nested list decoded so far and clears the name, so the caller holds an INVALID
    // property owning nothing.
    if (!ok) {
        ROVA_AMFProp_Reset(prop);
        prop->name = AV_empty;
        return -1;
    }
    return consumed + n;
}

// Decodes properties until the 3-byte end sequence or the end of the data and returns the bytes
// consumed, end sequence included. Empty input gives an empty list and 0 before any depth check;
// data that ends without an end sequence is accepted unless a property failed.
int decodeList(ROVA_AMFPropList* list, const char* data, int size, bool decodeName, int depth) {
    list->count = 0;
    list->props = nullptr;
    if (size <= 0) return 0;
    if (tooDeep(depth, __func__)) return -1;
    bool error = false;
    int n = 0;
    // After a failed property, bytes are skipped one at a time until an end sequence appears;
    // finding it clears the error, so the properties decoded before the failure are kept. Data
    // that ends while skipping makes the call return -1.
    while (n < size) {
        // Checked before every property, so the end sequence closes the list as soon as it follows
        // a member.
        if (size - n >= 3 && ROVA_AMF_DecodeInt24(data + n) == ROVA_AMF_OBJECT_END) {
            n += 3;
            error = false;
            break;
        }
        if (error) {
            n++;
            continue;
        }
        ROVA_AMFProp prop;
        int r = decodeProp(&prop, data + n, size - n, decodeName, depth);
        if (r == -1) {
            // A depth breach ends the whole decode instead of being skipped over.
            if (t_tooDeep) return -1;
            // One line per error, not per skipped byte: a hostile peer cannot flood the log.
            ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "DECODING ERROR, IGNORING BYTES UNTIL NEXT KNOWN PATTERN!");
            error = true;
            continue;
        }
        // An allocation failure ends the decode; the property's own nested list is freed first.
        if (!appendOrRelease(list, &prop)) return -1;
        n += r;
    }
    return error ? -1 : n;
}

// Decodes exactly count properties back to back and fails as a whole on the first bad one; callers
// bound count by the bytes left.
int decodeArray(ROVA_AMFPropList* list, const char* data, int size, int count, bool decodeName, int depth) {
    list->count = 0;
    list->props = nullptr;
    if (count <= 0) return 0;
    if (tooDeep(depth, __func__)) return -1;
    int n = 0;
    for (int i = 0; i < count; ++i) {
        ROVA_AMFProp prop;
        int r = decodeProp(&prop, data + n, size - n, decodeName, depth);
        if (r == -1) return -1;
        if (!appendOrRelease(list, &prop)) return -1;
        n += r;
    }
    return n;
}

}  // namespace

namespace {
// Every public decoder starts a fresh decode (depth flag cleared) and refuses a missing output.
template <typename Out, typename Decoder, typename... Args>
int decodeEntry(Out* out, Decoder decoder, Args... args) {
    // Clearing first keeps a breach from an earlier decode on this thread from failing this one.
    t_tooDeep = false;
    return out ? decoder(out, args...) : -1;
}
}  // namespace

int ROVA_AMFProp_Decode(ROVA_AMFProp* prop, const char* data, int size, int decodeName) {
    return decodeEntry(prop, decodeProp, data, size, decodeName != 0, 0);
}

int ROVA_AMF_Decode(ROVA_AMFPropList* list, const char* data, int size, int decodeName) {
    return decodeEntry(list, decodeList, data, size, decodeName != 0, 0);
}

// Each element takes at least one byte, so a count above size, or missing data, is refused with
// the list left empty.
int ROVA_AMF_DecodeArray(ROVA_AMFPropList* list, const char* data, int size, int count, int decodeName) {
    t_tooDeep = false;
    if (!list) return -1;
    if (count > 0 && (!data || count > size)) {
        list->count = 0;
        list->props = nullptr;
        return -1;
    }
    return decodeArray(list, data, size, count, decodeName != 0, 0);
}

// ---- AMF3 decoding -------------------------------------------------------------------------

int ROVA_AMF3ReadInteger(const char* data, int size, int32_t* out) {
    // Reads AMF3's variable-length 29-bit integer: each of up to three bytes gives 7 bits while
    // its top bit is set, and a fourth byte gives a full 8. Returns the bytes read, or -1 when the
    // data runs out first.
    if (!data || !out) return -1;
    uint32_t value = 0;
    int i = 0;
    bool done = false;
    while (i < 3) {
        if (i >= size) return -1;
        uint8_t b = byteAt(data + i);
        value = (value << 7) | (b & 0x7f);
        ++i;
        if (!(b & 0x80)) {
            done = true;
            break;
        }
    }
    if (!done) {
        if (size < 4) return -1;
        value = (value << 8) | byteAt(data + 3);
        i = 4;
    }
    // A 29-bit value with its top bit set is negative. Example: FF FF FF FF gives 0x1FFFFF after
    // three bytes, 0x1FFFFFFF with the fourth, minus 0x20000000 gives -1; a lone 0x05 gives 5 with
    // one byte read.
    if (value > 0x0FFFFFFF) {
        *out = static_cast<int32_t>(static_cast<int64_t>(value) - 0x20000000);
    } else {
        *out = static_cast<int32_t>(value);
    }
    return i;
}

// The header's low bit marks an inline string whose byte length is the remaining bits. Example: a
// header byte 0x07 gives length 3, so 1 + 3 = 4 bytes are consumed and the text starts just past
// the header.
int ROVA_AMF3ReadString(const char* data, int size, ROVA_Text* out) {
    if (!out) return -1;
    int32_t ref = 0;
    int len = ROVA_AMF3ReadInteger(data, size, &ref);
    if (len < 0) return -1;
    if ((ref & 1) == 0) {
        // References to earlier strings are not resolved: the text stays empty.
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, string reference, index: %d, not supported, ignoring!", __func__,
                      static_cast<int>(static_cast<uint32_t>(ref) >> 1));
        *out = AV_empty;
        return len;
    }
    uint32_t textLen = static_cast<uint32_t>(ref) >> 1;
    // The length must fit in the bytes after the header; compared unsigned so large values cannot
    // wrap.
    if (textLen > static_cast<uint32_t>(size - len)) return -1;
    out->len = static_cast<int>(textLen);
    out->ptr = textLen > 0 ? data + len : nullptr;
    return len + static_cast<int>(textLen);
}

namespace {

// Decodes one AMF3 value into the AMF0 property form: integers and doubles become NUMBER, false
// and true BOOLEAN with 0.0 and 1.0, strings and both XML kinds STRING, undefined and null NULL.
// Returns bytes consumed, or -1 with the property reset.
int amf3Prop(ROVA_AMFProp* prop, const char* data, int size, bool decodeName, int depth) {
    clearProp(prop);
    if (!data || size <= 0) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "empty buffer/no buffer pointer!");
        return -1;
    }
    int n = 0;
    if (decodeName) {
        ROVA_Text name;
        int r = ROVA_AMF3ReadString(data, size, &name);
        if (r < 0) return -1;
        n += r;
        if (name.len <= 0) return n;  // the empty name that ends dynamic members
        prop->name = name;
    }
    // No byte is left for the marker after the name.
    if (n >= size) {
        prop->name = AV_empty;
        return -1;
    }
    const int marker = byteAt(data + n);
    n++;
    switch (marker) {
        case ROVA_AMF3_UNDEFINED:
        case ROVA_AMF3_NULL:
            prop->type = ROVA_AMF_NULL;
            break;
        case ROVA_AMF3_FALSE:
            prop->type = ROVA_AMF_BOOLEAN;
            prop->value.number = 0.0;
            break;
        case ROVA_AMF3_TRUE:
            prop->type = ROVA_AMF_BOOLEAN;
            prop->value.number = 1.0;
            break;
        case ROVA_AMF3_INTEGER: {
            int32_t v = 0;
            int r = ROVA_AMF3ReadInteger(data + n, size - n, &v);
            if (r < 0) goto fail;
            prop->type = ROVA_AMF_NUMBER;
            // The 29-bit integer is widened to a double.
            prop->value.number = v;
            n += r;
            break;
        }
        case ROVA_AMF3_DOUBLE:
            if (size - n < 8) goto fail;
            prop->type = ROVA_AMF_NUMBER;
            prop->value.number = ROVA_AMF_DecodeNumber(data + n);
            n += 8;
            break;
        case ROVA_AMF3_STRING:
        case ROVA_AMF3_XML_DOC:
        case ROVA_AMF3_XML: {
            int r = ROVA_AMF3ReadString(data + n, size - n, &prop->value.text);
            if (r < 0) goto fail;
            prop->type = ROVA_AMF_STRING;
            n += r;
            break;
        }
        case ROVA_AMF3_DATE: {
            int32_t ref = 0;
            int r = ROVA_AMF3ReadInteger(data + n, size - n, &ref);
            if (r < 0) goto fail;
            n += r;
            if ((ref & 1) == 0) {
                // An unresolved reference yields a null value.
                ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "ROVA_AMF3_DATE reference: %d, not supported!",
                              static_cast<int>(static_cast<uint32_t>(ref) >> 1));
                prop->type = ROVA_AMF_NULL;
                break;
            }
            if (size - n < 8) goto fail;
            prop->type = ROVA_AMF_DATE;
            prop->value.number = ROVA_AMF_DecodeNumber(data + n);
            n += 8;
            break;
        }
        case ROVA_AMF3_OBJECT: {
            prop->type = ROVA_AMF_OBJECT;
            // No second marker precedes the nested object here, since the marker was just read.
            int r = amf3Object(&prop->value.object, data + n, size - n, false, depth + 1);
            if (r < 0) goto fail;
            n += r;
            break;
        }
        default:
            ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s - AMF3 unknown/unsupported datatype 0x%02x, @0x%08X", __func__,
                          marker, static_cast<unsigned>(n - 1));
            goto fail;
    }
    return n;
fail:
    ROVA_AMFProp_Reset(prop);  // releases whatever a nested decode appended
    prop->name = AV_empty;
    return -1;
}

// Frees only the array of member names; the names themselves alias the input buffer.
void releaseClass(ROVA_AMF3CD* cd) {
    std::free(cd->props);
    cd->props = nullptr;
    cd->count = 0;
}

// Decodes an AMF3 object header, its traits and its members into list. Header bits from the low
// end: inline object, inline traits, externalizable, dynamic, then the sealed member count.
// Example: 0x0B is an inline dynamic object with inline traits and no sealed members.
int amf3Object(ROVA_AMFPropList* list, const char* data, int size, bool startsWithMarker, int depth) {
    list->count = 0;
    list->props = nullptr;
    if (!data || size <= 0) return -1;
    if (tooDeep(depth, __func__)) return -1;
    int n = 0;
    if (startsWithMarker) {
        // A wrong marker is only logged; its byte is skipped anyway.
        if (byteAt(data) != ROVA_AMF3_OBJECT) {
            ROVA_RTMP_Log(ROVA_RTMP_LOGERROR,
                          "AMF3 Object encapsulated in AMF stream does not start with ROVA_AMF3_OBJECT!");
        }
        n++;
    }
    int32_t ref = 0;
    int r = ROVA_AMF3ReadInteger(data + n, size - n, &ref);
    if (r < 0) return -1;
    n += r;
    const uint32_t header = static_cast<uint32_t>(ref);
    // Object references are not resolved: only the header is consumed and the list stays empty.
    if ((header & 1) == 0) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "Object reference, index: %d", static_cast<int>(header >> 1));
        return n;
    }
    ROVA_AMF3CD cd{AV_empty, 0, 0, 0, nullptr};
    int members = 0;
    // A class reference is not resolved either: with no traits read, cd has no sealed members and
    // is not dynamic, so only the header bytes are consumed.
    if ((header & 2) == 0) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "Class reference: %d", static_cast<int>(header >> 2));
    } else {
        cd.externalizable = (header & 4) != 0;
        cd.dynamic = (header & 8) != 0;
        uint32_t announced = header >> 4;
        // Each member name takes at least one byte.
        if (announced > static_cast<uint32_t>(size - n)) return -1;
        members = static_cast<int>(announced);
        // The class name comes first, then one string per sealed member, kept in cd to name the
        // values that follow.
        r = ROVA_AMF3ReadString(data + n, size - n, &cd.name);
        if (r < 0) return -1;
        n += r;
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "Class name: %.*s, externalizable: %d, dynamic: %d, classMembers: %d",
                      cd.name.len, cd.name.ptr ? cd.name.ptr : "", cd.externalizable, cd.dynamic, members);
        for (int i = 0; i < members; ++i) {
            ROVA_Text member;
            r = ROVA_AMF3ReadString(data + n, size - n, &member);
            if (r < 0 || !ROVA_AMF3CD_AddProp(&cd, &member)) {
                releaseClass(&cd);
                return -1;
            }
            n += r;
            ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "Member: %.*s", member.len, member.ptr ? member.ptr : "");
        }
    }
    // An externalizable object's body is taken as one value named DEFAULT_ATTRIBUTE.
    if (cd.externalizable) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "Externalizable, TODO check");
        ROVA_AMFProp prop;
        r = amf3Prop(&prop, data + n, size - n, false, depth);
        if (r < 0) {
            ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, failed to decode AMF3 property!", __func__);
            releaseClass(&cd);
            return -1;
        }
        n += r;
        ROVA_Text name = ROVA_TEXT("DEFAULT_ATTRIBUTE");
        ROVA_AMFProp_SetName(&prop, &name);
        if (!appendOrRelease(list, &prop)) {
            releaseClass(&cd);
            return -1;
        }
    } else {
        // Sealed values follow in trait order and receive the member names read above.
        for (int i = 0; i < cd.count; ++i) {
            ROVA_AMFProp prop;
            r = amf3Prop(&prop, data + n, size - n, false, depth);
            if (r < 0) {
                ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, failed to decode AMF3 property!", __func__);
                releaseClass(&cd);
                return -1;
            }
            n += r;
            ROVA_Text name = ROVA_AMF3CD_GetProp(&cd, i);
            ROVA_AMFProp_SetName(&prop, &name);
            if (!appendOrRelease(list, &prop)) {
                releaseClass(&cd);
                return -1;
            }
        }
        // Dynamic members are name-value pairs ending at an empty name; that last property owns
        // nothing, so leaving the loop needs no release.
        if (cd.dynamic) {
            for (;;) {
                ROVA_AMFProp prop;
                r = amf3Prop(&prop, data + n, size - n, true, depth);
                if (r < 0) {
                    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "%s, failed to decode AMF3 property!", __func__);
                    releaseClass(&cd);
                    return -1;
                }
                n += r;
                if (prop.name.len <= 0) break;
                if (!appendOrRelease(list, &prop)) {
                    releaseClass(&cd);
                    return -1;
                }
            }
        }
    }
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "class object!");
    // The properties keep valid names after the trait array is freed, since each name points into
    // the input.
    releaseClass(&cd);
    return n;
}

}  // namespace

// The AMF3 entry points clear the depth flag too.
int ROVA_AMF3Prop_Decode(ROVA_AMFProp* prop, const char* data, int size, int decodeName) {
    return decodeEntry(prop, amf3Prop, data, size, decodeName != 0, 0);
}

int ROVA_AMF3_Decode(ROVA_AMFPropList* list, const char* data, int size, int startsWithMarker) {
    return decodeEntry(list, amf3Object, data, size, startsWithMarker != 0, 0);
}

// ---- lists and properties ------------------------------------------------------------------

int ROVA_AMF_AddProp(ROVA_AMFPropList* list, const ROVA_AMFProp* prop) {
    // Null arguments give 0. The property is copied by value, so the list takes over any nested
    // array it holds.
    if (!list || !prop) return 0;
    // Example: the 17th append finds count 16 and reallocates to 32 slots; a failed realloc leaves
    // the list unchanged and returns 0.
    if (list->count % kGrowStep == 0) {
        size_t cap = static_cast<size_t>(list->count) + kGrowStep;
        auto* grown = static_cast<ROVA_AMFProp*>(std::realloc(list->props, cap * sizeof(ROVA_AMFProp)));
        if (!grown) {
            ROVA_RTMP_Log(ROVA_RTMP_LOGERROR, "%s, out of memory", __func__);
            return 0;
        }
        list->props = grown;
    }
    list->props[list->count++] = *prop;
    return 1;
}

int ROVA_AMF_CountProp(const ROVA_AMFPropList* list) { return list ? list->count : 0; }

// A non-negative index selects by position and ignores the name; only a negative index searches by
// name, returning the first match.
const ROVA_AMFProp* ROVA_AMF_GetProp(const ROVA_AMFPropList* list, const ROVA_Text* name, int index) {
    if (!list) return &AMFProp_Invalid;
    if (index >= 0) return index < list->count ? &list->props[index] : &AMFProp_Invalid;
    if (!name) return &AMFProp_Invalid;
    for (int i = 0; i < list->count; ++i) {
        if (ROVA_TextEquals(list->props[i].name, *name)) return &list->props[i];
    }
    return &AMFProp_Invalid;
}

// Resets every member, freeing nested lists depth first, then frees the array, leaving the list
// empty and reusable.
void ROVA_AMF_Reset(ROVA_AMFPropList* list) {
    if (!list) return;
    for (int i = 0; i < list->count; ++i) ROVA_AMFProp_Reset(&list->props[i]);
    std::free(list->props);
    list->props = nullptr;
    list->count = 0;
}

// These accessors read the union member without checking the property's type.
void ROVA_AMFProp_GetName(const ROVA_AMFProp* prop, ROVA_Text* name) { *name = prop->name; }
void ROVA_AMFProp_SetName(ROVA_AMFProp* prop, const ROVA_Text* name) { prop->name = *name; }
int ROVA_AMFProp_GetType(const ROVA_AMFProp* prop) { return prop->type; }
double ROVA_AMFProp_GetNumber(const ROVA_AMFProp* prop) { return prop->value.number; }
int ROVA_AMFProp_GetBoolean(const ROVA_AMFProp* prop) { return prop->value.number != 0.0; }
void ROVA_AMFProp_GetString(const ROVA_AMFProp* prop, ROVA_Text* text) { *text = prop->value.text; }
void ROVA_AMFProp_GetObject(const ROVA_AMFProp* prop, ROVA_AMFPropList* list) { *list = prop->value.object; }
int ROVA_AMFProp_IsValid(const ROVA_AMFProp* prop) { return prop && prop->type != ROVA_AMF_INVALID; }

// Only object properties own memory; other kinds just have their text unset, and the name is left
// as is.
void ROVA_AMFProp_Reset(ROVA_AMFProp* prop) {
    if (!prop) return;
    if (prop->type == ROVA_AMF_OBJECT) {
        ROVA_AMF_Reset(&prop->value.object);
    } else {
        prop->value.text = AV_empty;
    }
    prop->type = ROVA_AMF_INVALID;
}

// Same growth rule as ROVA_AMF_AddProp; the name is copied by value and still points at its source
// bytes.
int ROVA_AMF3CD_AddProp(ROVA_AMF3CD* cd, const ROVA_Text* name) {
    if (!cd || !name) return 0;
    if (cd->count % kGrowStep == 0) {
        size_t cap = static_cast<size_t>(cd->count) + kGrowStep;
        auto* grown = static_cast<ROVA_Text*>(std::realloc(cd->props, cap * sizeof(ROVA_Text)));
        if (!grown) return 0;
        cd->props = grown;
    }
    cd->props[cd->count++] = *name;
    return 1;
}

// A null descriptor or an index out of range yields an empty text.
ROVA_Text ROVA_AMF3CD_GetProp(const ROVA_AMF3CD* cd, int index) {
    if (!cd || index < 0 || index >= cd->count) return AV_empty;
    return cd->props[index];
}

// ---- dumping -------------------------------------------------------------------------------

namespace {

void dumpProp(const ROVA_AMFProp* prop, int depth);

// Lists nested deeper than ROVA_AMF_MAX_DEPTH + 1 print only their begin and end lines, which
// bounds the recursion.
void dumpList(const ROVA_AMFPropList* list, int depth) {
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "(object begin)");
    if (depth <= ROVA_AMF_MAX_DEPTH + 1) {
        for (int i = 0; i < list->count; ++i) dumpProp(&list->props[i], depth);
    }
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "(object end)");
}

void dumpProp(const ROVA_AMFProp* prop, int depth) {
    if (prop->type == ROVA_AMF_INVALID) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "Property: INVALID");
        return;
    }
    if (prop->type == ROVA_AMF_NULL) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "Property: NULL");
        return;
    }
    char name[64];
    if (prop->name.len > 0) {
        // Names are cut to 18 bytes and right-aligned in 18 columns; snprintf truncates anything
        // that does not fit the 64- and 256-byte buffers, such as long string values.
        int len = prop->name.len > 18 ? 18 : prop->name.len;
        std::snprintf(name, sizeof name, "Name: %18.*s, ", len, prop->name.ptr);
    } else {
        std::snprintf(name, sizeof name, "Name: %18s, ", "no-name.");
    }
    if (prop->type == ROVA_AMF_OBJECT) {
        ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "Property: <%sOBJECT>", name);
        dumpList(&prop->value.object, depth + 1);
        return;
    }
    char value[256];
    switch (prop->type) {
        case ROVA_AMF_NUMBER:
            std::snprintf(value, sizeof value, "NUMBER:\t%.2f", prop->value.number);
            break;
        case ROVA_AMF_BOOLEAN:
            std::snprintf(value, sizeof value, "BOOLEAN:\t%s", prop->value.number != 0.0 ? "TRUE" : "FALSE");
            break;
        case ROVA_AMF_STRING:
            std::snprintf(value, sizeof value, "STRING:\t%.*s", prop->value.text.len,
                          prop->value.text.ptr ? prop->value.text.ptr : "");
            break;
        case ROVA_AMF_DATE:
            std::snprintf(value, sizeof value, "DATE:\ttimestamp: %.2f, UTC offset: %d", prop->value.number,
                          prop->utcOffset);
            break;
        default:
            std::snprintf(value, sizeof value, "INVALID TYPE 0x%02x", static_cast<unsigned char>(prop->type));
            break;
    }
    ROVA_RTMP_Log(ROVA_RTMP_LOGDEBUG, "Property: <%s%s>", name, value);
}

}  // namespace

void ROVA_AMF_Dump(const ROVA_AMFPropList* list) {
    // Walking the tree is skipped unless debug logging is wanted.
    if (!list || !rtmplog::wanted(ROVA_RTMP_LOGDEBUG)) return;
    dumpList(list, 0);
}

void ROVA_AMFProp_Dump(const ROVA_AMFProp* prop) {
    if (!prop || !rtmplog::wanted(ROVA_RTMP_LOGDEBUG)) return;
    dumpProp(prop, 0);
}
