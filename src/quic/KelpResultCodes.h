#pragma once
// Result codes of the QUIC client's calls: 0 success, -1 end of stream on a read, and the
// failures below. The connection produces -1, -49003, -49202 to -49206 and -49208; the client
// library the others. -49207 exists only for reads with a time limit, which the socket layer
// uses so that a silent server cannot hold a read for ever.
constexpr int KELP_OK = 0;
constexpr int KELP_END_OF_STREAM = -1;
constexpr int KELP_ERR_INIT_FAILED = -49001;      // creating the thread-local key or the loop thread failed
constexpr int KELP_ERR_ADDRESS_FAMILY = -49002;   // local and remote not both IPv4 or both IPv6 literals
constexpr int KELP_ERR_WRITE_AFTER_FIN = -49003;  // data after the FIN
constexpr int KELP_ERR_NOT_RUNNING = -49101;      // the client is stopped, starting or stopping
constexpr int KELP_ERR_STOPPED = -49102;          // the client stopped before running the call
constexpr int KELP_ERR_NO_CONNECTION = -49201;    // no connection with this handle
constexpr int KELP_ERR_WRONG_STATE = -49202;      // connect when not idle; read or write when idle
constexpr int KELP_ERR_SOCKET = -49203;           // creating, binding or starting the UDP socket failed
constexpr int KELP_ERR_CLOSED = -49204;           // closed, or closed while the call was held
constexpr int KELP_ERR_READ_PENDING = -49205;     // a read is already held
constexpr int KELP_ERR_WRITE_PENDING = -49206;    // a write is already waiting
constexpr int KELP_ERR_TIMED_OUT = -49207;        // a read with a time limit got nothing in time
constexpr int KELP_ERR_STREAM_RESET = -49208;     // the server abandoned the stream (a reset)
