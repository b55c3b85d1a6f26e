#pragma once
// The command line of tidecast-publish, parsed strictly: every flag must be known and carry
// a valid value, --url is required and must be an rtmp:// URL without user information,
// --quic-ca must name a readable PEM certificate file, --watermark a readable PNG no larger
// than the stream picture, the camera's file must be readable and the microphone's a sound
// file that can be played. A parse either gives the options or says, in one line, what is
// wrong (the program then exits with status 2; a camera file that cannot be opened, or a
// still picture larger than still pictures may be, is found when the program sets the
// camera up, with the same status; one with no picture that can be decoded, once the
// camera plays it, with status 1).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace publishexample {

struct PublishOptions {
    std::string url;                // rtmp://host[:port]/app/stream[?query]
    double seconds = 10;            // how long to publish
    int width = 640;
    int height = 360;
    int fps = 24;
    uint64_t videoBitrate = 0;      // bits per second; 0: the default for the size and rate
    uint64_t videoEncoderType = 1;  // 1 compression session ("session"), 0 asset writer ("writer")
    uint64_t audioEncoderType = 0;  // 0 platform AAC ("platform"), 1 software AAC-LC ("software")
    std::optional<uint16_t> quicPort;  // publish over QUIC to this UDP port
    std::string quicCaFile;            // an extra CA the QUIC certificate check trusts
    std::string cameraFile;            // a video file the camera shows; empty: the synthetic camera
    std::string soundFile;             // a sound file the microphone hears; empty: a 440 Hz tone
    bool beauty = false;               // the skin-smoothing filter on the camera picture
    std::string watermarkFile;         // a PNG drawn into the top-left corner of the picture
    bool adaptive = true;              // bitrate and frame rate follow the link
    bool autoReconnect = true;         // a lost stream is reconnected (up to 3 attempts)

    // The bitrate actually used: the flag's, else about 0.15 bit per pixel per frame.
    uint64_t effectiveVideoBitrate() const;
};

struct ParseResult {
    std::optional<PublishOptions> options;  // set when the command line is valid
    bool help = false;                      // --help was asked for
    std::string error;                      // what is wrong otherwise
};

// `args` excludes the program name.
ParseResult parseArguments(const std::vector<std::string>& args);
std::string usageText(const std::string& program);

// A URL as the program prints it, as the library logs it (platform::redactURL): no user
// information, no query values, and every path element after the application (the stream
// name is the secret stream key on most ingest services) cut to its first two characters
// and an ellipsis ("rtmp://h/live/ab…"); an element of up to three characters is shown as
// the ellipsis alone.
std::string shownURL(const std::string& url);

}  // namespace publishexample
