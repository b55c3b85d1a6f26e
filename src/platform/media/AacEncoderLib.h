#pragma once
// The software AAC encoder library: the calls the software AAC encoder makes (open a
// handle, set parameters, apply them with an empty encode call, encode 16-bit interleaved
// PCM, read the encoder's facts, close), backed by libavcodec's AAC-LC encoder.
//
// What a caller can rely on:
//  - aacEncEncode with no buffers and no arguments applies the parameters; an encode call
//    applies them too when they changed since.
//  - One encode call takes as many input samples as it needs to finish at most one frame
//    and writes at most one frame; outArgs->numInSamples says how many samples it took, so a
//    caller offers the rest again. Samples it took are never lost: they are encoded with the
//    following ones. numInSamples = -1 ends the input: the encoder hands out what it holds,
//    one frame per call, then answers AACENC_ENCODE_EOF.
//  - Frames come out raw (AACENC_TRANSMUX 0) or behind a 7-byte ADTS header (2).
//  - Only AAC-LC exists here. Object types 5 (HE-AAC) and 29 (HE-AAC v2) are accepted and
//    encode AAC-LC: aacEncoder_GetParam(AACENC_AOT) and the AudioSpecificConfig in the info
//    say 2, so a caller can tell and say so.
//  - The encoder delay is 1024 samples per channel: the first frame comes out once the
//    second frame's samples went in.
#include <cstdint>

enum AACENC_ERROR : int {
    AACENC_OK = 0,
    AACENC_INVALID_HANDLE = 1,
    AACENC_MEMORY_ERROR = 2,
    AACENC_UNSUPPORTED_PARAMETER = 3,
    AACENC_INVALID_CONFIG = 4,
    AACENC_INIT_ERROR = 5,
    AACENC_ENCODE_ERROR = 6,
    AACENC_ENCODE_EOF = 7,
};

enum AACENC_PARAM : int {
    AACENC_AOT,           // audio object type: 2 AAC-LC, 5 HE-AAC, 29 HE-AAC v2 (all encode AAC-LC)
    AACENC_BITRATE,       // bits per second; 0 chooses 64000 per channel
    AACENC_SAMPLERATE,    // Hz, one of the AAC rates 7350 ... 96000
    AACENC_CHANNELMODE,   // 1 mono, 2 stereo, 3 to 6 (6: 5.1), 7 (7.1)
    AACENC_CHANNELORDER,  // 0 MPEG order, 1 WAV order (input order; the same up to two channels)
    AACENC_TRANSMUX,      // 0 raw frames, 2 ADTS
    AACENC_AFTERBURNER,   // 0 or 1; accepted, no effect
};

inline constexpr unsigned kAacEncTransportRaw = 0;
inline constexpr unsigned kAacEncTransportAdts = 2;

enum AACENC_BufferIdentifier : int { IN_AUDIO_DATA = 0, OUT_BITSTREAM_DATA = 3 };

struct AACENC_BufDesc {
    int numBufs = 0;
    void** bufs = nullptr;
    int* bufferIdentifiers = nullptr;
    int* bufSizes = nullptr;    // bytes
    int* bufElSizes = nullptr;  // bytes per element: 2 for the PCM input (16-bit samples), 1 for the output
};

struct AACENC_InArgs {
    int numInSamples = 0;  // samples of all channels together; -1 ends the input
    int numAncBytes = 0;
};

struct AACENC_OutArgs {
    int numOutBytes = 0;
    int numInSamples = 0;  // samples taken from the input
    int numAncBytes = 0;
};

struct AACENC_InfoStruct {
    unsigned maxOutBufBytes = 0;  // the largest frame with its transport header
    unsigned inputChannels = 0;
    unsigned frameLength = 0;     // samples per channel and frame
    unsigned encoderDelay = 0;    // samples per channel
    unsigned aot = 0;             // the object type really encoded
    uint8_t confBuf[64] = {};     // AudioSpecificConfig
    unsigned confSize = 0;
};

struct AACENCODER;
using HANDLE_AACENCODER = AACENCODER*;

// A new encoder for up to `maxChannels` channels (0 means 8). `encModules` is accepted for
// the shape of the call; every module is always present.
AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* handle, unsigned encModules, unsigned maxChannels);
// Frees the encoder and sets *handle to null.
AACENC_ERROR aacEncClose(HANDLE_AACENCODER* handle);
AACENC_ERROR aacEncoder_SetParam(HANDLE_AACENCODER handle, AACENC_PARAM param, unsigned value);
// The value in force (the object type really encoded for AACENC_AOT); 0 for a null handle.
unsigned aacEncoder_GetParam(HANDLE_AACENCODER handle, AACENC_PARAM param);
AACENC_ERROR aacEncEncode(HANDLE_AACENCODER handle, const AACENC_BufDesc* inBufDesc, const AACENC_BufDesc* outBufDesc,
                          const AACENC_InArgs* inArgs, AACENC_OutArgs* outArgs);
// Facts of the applied configuration; AACENC_INIT_ERROR before the parameters are applied.
AACENC_ERROR aacEncInfo(HANDLE_AACENCODER handle, AACENC_InfoStruct* info);
