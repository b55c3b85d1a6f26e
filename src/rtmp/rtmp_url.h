#pragma once
// RTMP URL parsing: protocol, host, port, application, play path and the "domain=" query
// parameter. Host, application and domain point into the caller's URL text; the play path
// is a new string (normalised and percent-decoded).
#include <string>

#include "rtmp/amf.h"

// Protocol bits; the scheme table gives the values, publishing adds the write bit.
inline constexpr int ROVA_RTMP_FEATURE_HTTP = 0x01;
inline constexpr int ROVA_RTMP_FEATURE_ENC = 0x02;
inline constexpr int ROVA_RTMP_FEATURE_SSL = 0x04;
inline constexpr int ROVA_RTMP_FEATURE_MFP = 0x08;
inline constexpr int ROVA_RTMP_FEATURE_WRITE = 0x10;

inline constexpr int ROVA_RTMP_PROTOCOL_UNDEFINED = -1;
inline constexpr int ROVA_RTMP_PROTOCOL_RTMP = 0;
inline constexpr int ROVA_RTMP_PROTOCOL_RTMPT = ROVA_RTMP_FEATURE_HTTP;
inline constexpr int ROVA_RTMP_PROTOCOL_RTMPE = ROVA_RTMP_FEATURE_ENC;
inline constexpr int ROVA_RTMP_PROTOCOL_RTMPTE = ROVA_RTMP_FEATURE_HTTP | ROVA_RTMP_FEATURE_ENC;
inline constexpr int ROVA_RTMP_PROTOCOL_RTMPS = ROVA_RTMP_FEATURE_SSL;
inline constexpr int ROVA_RTMP_PROTOCOL_RTMPTS = ROVA_RTMP_FEATURE_HTTP | ROVA_RTMP_FEATURE_SSL;
inline constexpr int ROVA_RTMP_PROTOCOL_RTMFP = ROVA_RTMP_FEATURE_MFP;

// Scheme names by protocol number (two empty slots before "RTMFP").
extern const char ROVA_RTMPProtocolStrings[9][7];
extern const char ROVA_RTMPProtocolStringsLower[9][7];

// 1 when the URL has "://" and a host (the rest may be missing), else 0. A domain
// destination makes the first "domain=" after the '?' end the application and play path.
int ROVA_RTMP_ParseURL2(const char* url, int* protocol, ROVA_Text* host, unsigned int* port,
                        std::string* playpath, ROVA_Text* app, ROVA_Text* domain);
int ROVA_RTMP_ParseURL(const char* url, int* protocol, ROVA_Text* host, unsigned int* port,
                       std::string* playpath, ROVA_Text* app);
// "slist=" selection, "mp4:"/"mp3:" prefixes, dropped extensions, percent-decoding.
void ROVA_RTMP_ParsePlaypath(const ROVA_Text* in, std::string* out);
