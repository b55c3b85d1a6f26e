#pragma once
// AMF0 (and embedded AMF3) codec for the RTMP library.
// Encoders write into the caller's buffer up to an end bound and return the position after
// what they wrote, or nullptr when the value does not fit (nothing is written past the end).
// Decoders fill property lists whose names and strings point into the input (no copies),
// return the bytes consumed or -1, never read outside the given range, and refuse nesting
// deeper than ROVA_AMF_MAX_DEPTH. Every list a decoder filled must be released with
// ROVA_AMF_Reset, also after a failed decode.
#include <cstddef>
#include <cstdint>
#include <cstring>

// A counted, unterminated byte string that does not own its bytes.
struct ROVA_Text {
    const char* ptr;
    int len;
};

inline constexpr ROVA_Text AV_empty{nullptr, 0};
// A ROVA_Text of a string literal.
#define ROVA_TEXT(s) (ROVA_Text{(s), static_cast<int>(sizeof(s) - 1)})
inline ROVA_Text ROVA_TextOf(const char* s) { return s ? ROVA_Text{s, static_cast<int>(std::strlen(s))} : AV_empty; }
inline bool ROVA_TextEquals(const ROVA_Text& a, const ROVA_Text& b) {
    return a.len == b.len && (a.len <= 0 || std::memcmp(a.ptr, b.ptr, static_cast<size_t>(a.len)) == 0);
}

enum ROVA_AMFDataType : int {
    ROVA_AMF_NUMBER = 0,
    ROVA_AMF_BOOLEAN,
    ROVA_AMF_STRING,
    ROVA_AMF_OBJECT,
    ROVA_AMF_MOVIECLIP,
    ROVA_AMF_NULL,
    ROVA_AMF_UNDEFINED,
    ROVA_AMF_REFERENCE,
    ROVA_AMF_ECMA_ARRAY,
    ROVA_AMF_OBJECT_END,
    ROVA_AMF_STRICT_ARRAY,
    ROVA_AMF_DATE,
    ROVA_AMF_LONG_STRING,
    ROVA_AMF_UNSUPPORTED,
    ROVA_AMF_RECORDSET,
    ROVA_AMF_XML_DOC,
    ROVA_AMF_TYPED_OBJECT,
    ROVA_AMF_AVMPLUS,
    ROVA_AMF_INVALID = 0xff
};

enum ROVA_AMF3DataType : int {
    ROVA_AMF3_UNDEFINED = 0,
    ROVA_AMF3_NULL,
    ROVA_AMF3_FALSE,
    ROVA_AMF3_TRUE,
    ROVA_AMF3_INTEGER,
    ROVA_AMF3_DOUBLE,
    ROVA_AMF3_STRING,
    ROVA_AMF3_XML_DOC,
    ROVA_AMF3_DATE,
    ROVA_AMF3_ARRAY,
    ROVA_AMF3_OBJECT,
    ROVA_AMF3_XML,
    ROVA_AMF3_BYTE_ARRAY
};

// Deepest nesting of objects and arrays a decoder accepts.
inline constexpr int ROVA_AMF_MAX_DEPTH = 32;

struct ROVA_AMFProp;

// Owns its array and, through object-typed properties, the nested lists; never the bytes
// that names and strings point at. The array grows 16 properties at a time.
struct ROVA_AMFPropList {
    int count;
    ROVA_AMFProp* props;
};

struct ROVA_AMFProp {
    ROVA_Text name;
    int type;  // ROVA_AMFDataType: only number, boolean, string, object, null and date
    union {
        double number;  // numbers, booleans (1.0 / 0.0), dates (milliseconds)
        ROVA_Text text;
        ROVA_AMFPropList object;  // objects, ECMA arrays, strict arrays
    } value;
    int16_t utcOffset;  // dates only
};

// AMF3 class definition used while decoding one AMF3 object.
struct ROVA_AMF3CD {
    ROVA_Text name;
    char externalizable;
    char dynamic;
    int count;
    ROVA_Text* props;
};

extern const ROVA_AMFProp AMFProp_Invalid;

// Big-endian readers; the caller guarantees the bytes are there.
unsigned short ROVA_AMF_DecodeInt16(const char* data);
unsigned int ROVA_AMF_DecodeInt24(const char* data);
unsigned int ROVA_AMF_DecodeInt32(const char* data);
double ROVA_AMF_DecodeNumber(const char* data);
int ROVA_AMF_DecodeBoolean(const char* data);
void ROVA_AMF_DecodeString(const char* data, ROVA_Text* out);      // 16-bit length first
void ROVA_AMF_DecodeLongString(const char* data, ROVA_Text* out);  // 32-bit length first

char* ROVA_AMF_EncodeInt16(char* out, char* end, short value);
char* ROVA_AMF_EncodeInt24(char* out, char* end, int value);
char* ROVA_AMF_EncodeInt32(char* out, char* end, int value);
char* ROVA_AMF_EncodeNumber(char* out, char* end, double value);
char* ROVA_AMF_EncodeBoolean(char* out, char* end, int value);
char* ROVA_AMF_EncodeString(char* out, char* end, const ROVA_Text* text);
char* ROVA_AMF_EncodeNamedString(char* out, char* end, const ROVA_Text* name, const ROVA_Text* value);
char* ROVA_AMF_EncodeNamedNumber(char* out, char* end, const ROVA_Text* name, double value);
char* ROVA_AMF_EncodeNamedBoolean(char* out, char* end, const ROVA_Text* name, int value);
char* ROVA_AMFProp_Encode(const ROVA_AMFProp* prop, char* out, char* end);
char* ROVA_AMF_Encode(const ROVA_AMFPropList* list, char* out, char* end);

int ROVA_AMFProp_Decode(ROVA_AMFProp* prop, const char* data, int size, int decodeName);
int ROVA_AMF_Decode(ROVA_AMFPropList* list, const char* data, int size, int decodeName);
int ROVA_AMF_DecodeArray(ROVA_AMFPropList* list, const char* data, int size, int count, int decodeName);
// AMF3 readers take the bytes left and return -1 when the value would run past them.
int ROVA_AMF3ReadInteger(const char* data, int size, int32_t* out);
int ROVA_AMF3ReadString(const char* data, int size, ROVA_Text* out);
int ROVA_AMF3Prop_Decode(ROVA_AMFProp* prop, const char* data, int size, int decodeName);
int ROVA_AMF3_Decode(ROVA_AMFPropList* list, const char* data, int size, int startsWithMarker);

// Appends a copy; the list takes over a nested list of an object property. 0 without memory.
int ROVA_AMF_AddProp(ROVA_AMFPropList* list, const ROVA_AMFProp* prop);
int ROVA_AMF_CountProp(const ROVA_AMFPropList* list);
// index >= 0: that property; index < 0: the first with this name. AMFProp_Invalid otherwise.
const ROVA_AMFProp* ROVA_AMF_GetProp(const ROVA_AMFPropList* list, const ROVA_Text* name, int index);
void ROVA_AMF_Reset(ROVA_AMFPropList* list);
void ROVA_AMF_Dump(const ROVA_AMFPropList* list);

void ROVA_AMFProp_GetName(const ROVA_AMFProp* prop, ROVA_Text* name);
void ROVA_AMFProp_SetName(ROVA_AMFProp* prop, const ROVA_Text* name);
int ROVA_AMFProp_GetType(const ROVA_AMFProp* prop);
double ROVA_AMFProp_GetNumber(const ROVA_AMFProp* prop);
int ROVA_AMFProp_GetBoolean(const ROVA_AMFProp* prop);
void ROVA_AMFProp_GetString(const ROVA_AMFProp* prop, ROVA_Text* text);
void ROVA_AMFProp_GetObject(const ROVA_AMFProp* prop, ROVA_AMFPropList* list);  // a view, not a copy
int ROVA_AMFProp_IsValid(const ROVA_AMFProp* prop);
void ROVA_AMFProp_Reset(ROVA_AMFProp* prop);
void ROVA_AMFProp_Dump(const ROVA_AMFProp* prop);

int ROVA_AMF3CD_AddProp(ROVA_AMF3CD* cd, const ROVA_Text* name);
ROVA_Text ROVA_AMF3CD_GetProp(const ROVA_AMF3CD* cd, int index);
