#pragma once
// The RTMP library's connection record, message (packet) and error records, and the
// operations its caller (the push layer) uses: set-up from a push URL, connect (TCP or QUIC,
// handshake, connect command), the wait for the published stream, sending messages, close.
//
// Return values: 1 for success, 0 for failure with the numbered error in the caller's error
// record. A failure that closes the connection (send error, read timeout, a failure status
// from the server) also reaches the record's error callback, at most once per record.
// Nothing here is thread-safe: one thread drives a record at a time, and both callbacks run
// on that thread inside the call that causes them.
//
// Bounds on what a server can make the library do: a message body is at most
// ROVA_RTMP_MAX_MESSAGE_SIZE, at most ROVA_RTMP_MAX_IN_CHUNK_STREAMS chunk streams are
// reassembled at once, bodies grow with the bytes that actually arrive, and the handshake and
// the wait for the stream end within the receive timeout however the server behaves (over
// TCP at once when the owner aborts the connection, ROVA_RTMPConnectAbort in rtmp_socket.h,
// which also ends a send waiting on a dead link).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtmp/amf.h"
#include "rtmp/rtmp_log.h"
#include "rtmp/rtmp_url.h"

struct addrinfo;
struct KelpConnection;
class ROVA_RTMPConnectAbort;

inline constexpr int ROVA_RTMP_LIB_VERSION = 0x020300;
inline constexpr int ROVA_RTMP_VERSION = 10100;

inline constexpr int ROVA_RTMP_MAX_HEADER_SIZE = 18;
inline constexpr int ROVA_RTMP_DEFAULT_CHUNKSIZE = 128;
// Unsent bytes a TCP connection leaves to the kernel unless its owner sizes the bound from
// the stream's bitrate (ROVA_RTMP_SetUnsentLimit): about 0.15 s of a 800 kbit/s stream.
inline constexpr int ROVA_RTMP_DEFAULT_UNSENT_LIMIT = 16 * 1024;
inline constexpr int ROVA_RTMP_BUFFER_CACHE_SIZE = 16 * 1024;
inline constexpr int ROVA_RTMP_MAX_CHUNK_STREAM_ID = 65599;
inline constexpr uint32_t ROVA_RTMP_MAX_MESSAGE_SIZE = 1u << 20;
inline constexpr int ROVA_RTMP_MAX_IN_CHUNK_STREAMS = 64;

// Header types, and the header sizes by type with the one-byte basic header.
inline constexpr uint8_t ROVA_RTMP_PACKET_SIZE_LARGE = 0;
inline constexpr uint8_t ROVA_RTMP_PACKET_SIZE_MEDIUM = 1;
inline constexpr uint8_t ROVA_RTMP_PACKET_SIZE_SMALL = 2;
inline constexpr uint8_t ROVA_RTMP_PACKET_SIZE_MINIMUM = 3;
extern const int packetSize[4];  // 12, 8, 4, 1

// Message types.
inline constexpr uint8_t ROVA_RTMP_PACKET_TYPE_CHUNK_SIZE = 0x01;
inline constexpr uint8_t ROVA_RTMP_PACKET_TYPE_BYTES_READ_REPORT = 0x03;
inline constexpr uint8_t ROVA_RTMP_PACKET_TYPE_CONTROL = 0x04;
inline constexpr uint8_t ROVA_RTMP_PACKET_TYPE_SERVER_BW = 0x05;
inline constexpr uint8_t ROVA_RTMP_PACKET_TYPE_CLIENT_BW = 0x06;
inline constexpr uint8_t ROVA_RTMP_PACKET_TYPE_AUDIO = 0x08;
inline constexpr uint8_t ROVA_RTMP_PACKET_TYPE_VIDEO = 0x09;
inline constexpr uint8_t ROVA_RTMP_PACKET_TYPE_FLEX_STREAM_SEND = 0x0F;
inline constexpr uint8_t ROVA_RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT = 0x10;
inline constexpr uint8_t ROVA_RTMP_PACKET_TYPE_FLEX_MESSAGE = 0x11;
inline constexpr uint8_t ROVA_RTMP_PACKET_TYPE_INFO = 0x12;
inline constexpr uint8_t ROVA_RTMP_PACKET_TYPE_SHARED_OBJECT = 0x13;
inline constexpr uint8_t ROVA_RTMP_PACKET_TYPE_INVOKE = 0x14;
inline constexpr uint8_t ROVA_RTMP_PACKET_TYPE_FLASH_VIDEO = 0x16;

// Link flags.
inline constexpr int ROVA_RTMP_LF_AUTH = 0x0001;
inline constexpr int ROVA_RTMP_LF_LIVE = 0x0002;
inline constexpr int ROVA_RTMP_LF_SWFV = 0x0004;
inline constexpr int ROVA_RTMP_LF_PLST = 0x0008;
inline constexpr int ROVA_RTMP_LF_BUFX = 0x0010;
inline constexpr int ROVA_RTMP_LF_FTCU = 0x0020;

// The library's error codes.
enum ROVA_RTMPErrorCode : int {
    ROVA_RTMP_ERROR_UNKNOWN_OPTION = -999,
    ROVA_RTMP_ERROR_DNS_NOT_REACHABLE = -1000,
    ROVA_RTMP_ERROR_CONNECT_FAIL = -1001,
    ROVA_RTMP_ERROR_SOCKS_NEGOTIATION = -1002,
    ROVA_RTMP_ERROR_CREATE_SOCKET = -1003,
    ROVA_RTMP_ERROR_HANDSHAKE_FAIL = -1004,
    ROVA_RTMP_ERROR_RTMP_CONNECT_FAIL = -1005,
    ROVA_RTMP_ERROR_SEND_FAIL = -1006,
    ROVA_RTMP_ERROR_SERVER_REQUESTED_CLOSE = -1007,
    ROVA_RTMP_ERROR_NETSTREAM_FAIL = -1008,
    ROVA_RTMP_ERROR_NETSTREAM_PLAY_FAIL = -1009,
    ROVA_RTMP_ERROR_NETSTREAM_PLAY_STREAMNOTFOUND = -1010,
    ROVA_RTMP_ERROR_NETCONNECTION_CONNECT_INVALID_APP = -1011,
    ROVA_RTMP_ERROR_SANITY_FAIL = -1012,
    ROVA_RTMP_ERROR_SOCKET_CLOSED_BY_PEER = -1013,
    ROVA_RTMP_ERROR_RTMP_CONNECT_STREAM_FAIL = -1014,
    ROVA_RTMP_ERROR_SOCKET_TIMEOUT = -1015,
    ROVA_RTMP_ERROR_NETSTREAM_PUBLISH_FAIL = -1016,
    ROVA_RTMP_ERROR_TLS_CONNECT_FAIL = -1200,
    ROVA_RTMP_ERROR_NO_SSL_TLS_SUPP = -1201
};

// The error record: the caller owns it, the library fills it. An empty message means none.
struct ROVA_RTMPError {
    int code = 0;
    std::string message;
};

// Where the reader records a chunk's header bytes and data when a caller asks for it.
struct ROVA_RTMPChunk {
    int headerSize;
    int chunkSize;
    char* chunk;
    char header[ROVA_RTMP_MAX_HEADER_SIZE];
};

// One RTMP message. The body, when present, was allocated by ROVA_RTMPPacket_Alloc (or by
// the reader) with ROVA_RTMP_MAX_HEADER_SIZE bytes of room before it for the chunk header.
struct ROVA_RTMPPacket {
    uint8_t m_headerType;
    uint8_t m_messageType;
    uint8_t m_hasAbsTimestamp;
    int m_chunkStreamId;
    uint32_t m_timestamp;
    int32_t m_messageStreamId;
    uint32_t m_bodySize;
    uint32_t m_bytesRead;
    ROVA_RTMPChunk* m_chunk;
    char* m_body;
    int m_extendedTimestamp;
};

// The connection's socket buffer. With QUIC, sb_socket holds the QUIC connection handle.
struct ROVA_RTMPSockBuf {
    int sb_socket;
    int sb_size;      // unread bytes
    char* sb_start;   // first unread byte
    char sb_buf[ROVA_RTMP_BUFFER_CACHE_SIZE];
    int sb_timedout;
};

// A command waiting for its "_result".
struct ROVA_RTMPMethod {
    std::string name;
    int txn;
};

// Connection parameters. Texts point into storage the record owns (options are copied).
struct ROVA_RTMPLink {
    ROVA_Text hostname;
    ROVA_Text domain;
    ROVA_Text sockshost;
    ROVA_Text playpath0;  // normalised play path from the URL
    ROVA_Text playpath;   // the play path the commands carry
    ROVA_Text tcUrl;
    ROVA_Text swfUrl;
    ROVA_Text pageUrl;
    ROVA_Text app;
    ROVA_Text auth;
    ROVA_Text flashVer;
    ROVA_Text subscribepath;
    ROVA_Text token;
    ROVA_AMFPropList extras;  // values appended to the connect command ("conn")
    int edepth;               // objects still open while "conn" values are added
    int seekTime;
    int stopTime;
    int lFlags;
    int swfAge;
    int protocol;
    int timeout;      // receive timeout, seconds
    int sendTimeout;  // seconds
    uint16_t socksport;
    uint16_t port;
};

// The HTTP tunnelling (RTMPT) state.
struct ROVA_RTMPHttp {
    int msgCounter;
    int polling;
    int resplen;
    int unackd;
    std::string clientID;  // '/' and the id the server returned to "open"
};

// Per chunk stream: the last received header (owning a partly received body), the last
// sent header (whose body pointer is never used) and the last absolute received timestamp.
struct ROVA_RTMPChannel {
    bool hasIn = false;
    ROVA_RTMPPacket in{};
    uint32_t inCapacity = 0;
    bool hasOut = false;
    ROVA_RTMPPacket out{};
    uint32_t inTimestamp = 0;
};

using ROVA_RTMPErrorCallback = void (*)(ROVA_RTMPError* error, void* userData);
struct ROVA_RTMPConnectTiming {
    uint32_t connectMs;    // TCP (or QUIC) connect
    uint32_t handshakeMs;  // RTMP handshake and connect command
};
using ROVA_RTMPConnectCallback = void (*)(const ROVA_RTMPConnectTiming* timing, void* userData);

struct ROVA_RTMP {
    ROVA_RTMP();
    ~ROVA_RTMP();
    ROVA_RTMP(const ROVA_RTMP&) = delete;
    ROVA_RTMP& operator=(const ROVA_RTMP&) = delete;

    int m_inChunkSize;
    int m_outChunkSize;
    int m_bwCheckCounter;
    uint64_t m_bytesIn;
    uint64_t m_bytesInAcked;
    int m_bufferMs;
    int m_streamId;
    int m_mediaChannel;
    uint32_t m_mediaStamp;
    uint32_t m_pauseStamp;
    int m_pausing;
    uint32_t m_serverBW;
    uint32_t m_clientBW;
    uint8_t m_clientBWLimitType;
    uint8_t m_streamReady;
    uint8_t m_sendEncoding;
    uint8_t m_sendAcks;
    int m_invokeCount;
    std::vector<ROVA_RTMPMethod> m_methodCalls;
    std::map<int, ROVA_RTMPChannel> m_channels;
    int m_inChannelCount;
    double m_audioCodecs;
    double m_videoCodecs;
    double m_encoding;
    double m_duration;
    int m_metaDataFlags;  // 1 video, 4 audio properties seen in onMetaData (play side)
    ROVA_RTMPHttp m_http;
    ROVA_RTMPSockBuf m_sb;
    ROVA_RTMPLink m_link;

    ROVA_RTMPErrorCallback m_errorCallback;
    ROVA_RTMPConnectCallback m_connectCallback;
    void* m_userData;
    int m_closed;
    int m_errorReported;  // the error callback ran for this connection
    // A send failed (timed out, reset, refused): the close sends nothing more, since a dead
    // link would make each closing command wait out the send timeout again.
    int m_sendFailed;
    // Set by the close around its closing commands: over TCP they wait for room while the
    // link takes data (behind a large picture on a slow link), but never on a dead link and
    // never past m_closeDeadline (ROVA_RTMP_kCloseLimit, or the send timeout when shorter,
    // after the close began).
    int m_closeSend;
    std::chrono::steady_clock::time_point m_closeDeadline;
    // How the connection's close went (ROVA_RTMPClosing): set when a connected record closes.
    int m_closing;
    int m_tcpNoDelay;
    // Bytes of not-yet-sent data the kernel may hold for this TCP connection; the rest of a
    // backlog waits in the caller's queue, where whole groups of pictures can be dropped.
    int m_unsentLimit;

    // Socket layer: transport per connection, set by the push layer before each open.
    uint8_t m_protocolType;  // 0 TCP, 1 QUIC
    KelpConnection* m_kelpConn;
    int16_t m_quicPort;
    int32_t m_sendMode;  // 2 once published; 0 after the socket closed

    // This connection's request id and resolved server address.
    std::string m_reqId;
    std::string m_remoteIp;
    // Why the QUIC connection ended, in words, kept when its transport is closed (for the
    // error of a connect that failed with it).
    std::string m_quicFailure;

    // Internal: storage for copied texts (URL, options), the tcUrl set by an option,
    // and the deadline of the current read phase (handshake, wait for the stream).
    std::deque<std::string> m_texts;
    bool m_tcUrlFromOption;
    std::chrono::steady_clock::time_point m_readDeadline;
    // What lets the owner end this connection's socket waits from another thread (may be null).
    std::shared_ptr<ROVA_RTMPConnectAbort> m_connectAbort;
};

// How a close ended a connection: whether the server was told the stream ended.
enum ROVA_RTMPClosing {
    ROVA_RTMP_CLOSING_NONE = 0,     // not closed yet, or closed before it was connected
    ROVA_RTMP_CLOSING_SENT,         // the closing commands went out and the link carries them
                                    // (or there were none to send)
    ROVA_RTMP_CLOSING_LINK_SILENT,  // left out: the link answered nothing (ROVA_RTMPLinkSilence)
    ROVA_RTMP_CLOSING_TIME_UP,      // left out: not carried by the close's deadline (over QUIC,
                                    // the stream's end not answered within the send timeout)
    ROVA_RTMP_CLOSING_FAILED,       // left out: a send had failed (before the close, or during it)
};

// Process-wide user-interrupt flag: an interrupted send or receive is not repeated when set.
extern std::atomic<int> ROVA_RTMP_ctrlC;

// ---- record, error, packet -----------------------------------------------------------------
ROVA_RTMP* ROVA_RTMP_Alloc();
void ROVA_RTMP_Init(ROVA_RTMP* r);
void ROVA_RTMP_Free(ROVA_RTMP* r);
int ROVA_RTMP_IsConnected(const ROVA_RTMP* r);
void ROVA_RTMP_Close(ROVA_RTMP* r, ROVA_RTMPError* error);
// How the record's close ended its connection (ROVA_RTMP_CLOSING_NONE while none was closed).
ROVA_RTMPClosing ROVA_RTMP_GetClosing(const ROVA_RTMP* r);

void ROVA_RTMPError_Alloc(ROVA_RTMPError* error, size_t messageLength);
void ROVA_RTMPError_Free(ROVA_RTMPError* error);
void ROVA_RTMPError_Message(ROVA_RTMPError* error, int code, const char* text);

void ROVA_RTMPPacket_Reset(ROVA_RTMPPacket* packet);
int ROVA_RTMPPacket_Alloc(ROVA_RTMPPacket* packet, uint32_t bodySize);
void ROVA_RTMPPacket_Free(ROVA_RTMPPacket* packet);
inline bool ROVA_RTMPPacket_IsReady(const ROVA_RTMPPacket* p) { return p->m_bytesRead == p->m_bodySize; }

// ---- chunk stream --------------------------------------------------------------------------
int ROVA_RTMP_SendPacket(ROVA_RTMP* r, ROVA_RTMPPacket* packet, int queue, ROVA_RTMPError* error);
int ROVA_RTMP_ReadPacket(ROVA_RTMP* r, ROVA_RTMPPacket* packet);
int ROVA_ReadN(ROVA_RTMP* r, char* buffer, int n);
int ROVA_WriteN(ROVA_RTMP* r, const char* buffer, int n, ROVA_RTMPError* error);

// TCP primitives used by the socket layer for protocol type 0.
int ROVA_RTMPSockBuf_Fill(ROVA_RTMPSockBuf* sb);
// Takes only what has already arrived: bytes added, 0 when nothing waits (or there is no
// room), -1 when the server ended the connection or the socket failed.
int ROVA_RTMPSockBuf_FillNoWait(ROVA_RTMPSockBuf* sb);
int ROVA_RTMPSockBuf_Send(ROVA_RTMPSockBuf* sb, const char* buf, int len);
int ROVA_RTMPSockBuf_Close(ROVA_RTMPSockBuf* sb);

// HTTP tunnelling.
enum ROVA_RTMPTCmd { ROVA_RTMPT_OPEN = 0, ROVA_RTMPT_SEND, ROVA_RTMPT_IDLE, ROVA_RTMPT_CLOSE };
int ROVA_HTTP_Post(ROVA_RTMP* r, ROVA_RTMPTCmd cmd, const char* buf, int len);
int ROVA_HTTP_read(ROVA_RTMP* r, int fill);

// ---- set-up, connect, commands -------------------------------------------------------------
int ROVA_RTMP_SetOpt(ROVA_RTMP* r, const ROVA_Text* name, const ROVA_Text* value, ROVA_RTMPError* error);
int ROVA_RTMP_SetupURL(ROVA_RTMP* r, const char* url, ROVA_RTMPError* error);
void ROVA_RTMP_EnableWrite(ROVA_RTMP* r);
int ROVA_RTMP_Connect(ROVA_RTMP* r, ROVA_RTMPPacket* connectPacket, ROVA_RTMPError* error);
int ROVA_RTMP_Connect1(ROVA_RTMP* r, ROVA_RTMPPacket* connectPacket, ROVA_RTMPError* error);
int ROVA_add_addr_info(ROVA_RTMP* r, struct addrinfo** result, const ROVA_Text* host, int port,
                       ROVA_RTMPError* error);
int ROVA_RTMP_SendCreateStream(ROVA_RTMP* r);
uint32_t ROVA_RTMP_GetTime();

int ROVA_RTMP_Version();
int ROVA_RTMP_LibVersion();
// The request id and server address of the most recent connect of any record (copies).
std::string ROVA_RTMP_GetReqId();
std::string ROVA_RTMP_GetRemoteIp();

// ---- server messages -----------------------------------------------------------------------
int ROVA_RTMP_ConnectStream(ROVA_RTMP* r, int seekTime, ROVA_RTMPError* error);
// Once the stream is published: takes what the server has sent so far, never waiting for
// more, and handles each complete message as during the wait (pings are answered, chunk-size
// changes followed, a failure status or a "close" ends the connection with its numbered
// error). Bytes that cannot be RTMP from a server end it with -1012, a server that ended the
// connection with -1013; every such end reaches the error callback. Over an HTTP tunnel the
// replies that have arrived are taken the same way; a message that goes on into a later reply
// is handled when that reply has come, by a later call. 1 while the connection stays open,
// else 0.
int ROVA_RTMP_ReadServerMessages(ROVA_RTMP* r, ROVA_RTMPError* error);
int ROVA_RTMP_ClientPacket(ROVA_RTMP* r, ROVA_RTMPPacket* packet);
int ROVA_HandleInvoke(ROVA_RTMP* r, const char* body, unsigned int size);
int ROVA_HandleMetadata(ROVA_RTMP* r, const char* body, unsigned int size);
int ROVA_RTMP_SendCtrl(ROVA_RTMP* r, short type, unsigned int object, unsigned int time, ROVA_RTMPError* error);
int ROVA_RTMP_FindFirstMatchingProperty(const ROVA_AMFPropList* list, const ROVA_Text* name, ROVA_AMFProp* out);
int ROVA_RTMP_FindPrefixProperty(const ROVA_AMFPropList* list, const ROVA_Text* prefix, ROVA_AMFProp* out);
void AV_erase(std::vector<ROVA_RTMPMethod>* calls, int index);
void ROVA_DumpMetaData(const ROVA_AMFPropList* list);
