/*
 * Turns the publisher's argument list into PublishOptions, checking each value as it is read so
 * that a bad command line ends in one message instead of a failure later in the run.
 * parseArguments walks the flags, takes values as "--flag value" or "--flag=value", and hands each
 * one to a small checker: wholeNumber and secondsValue for numbers, parseSize for the picture
 * size, checkUrl for the URL, and unreadable for the files named by the camera, microphone and
 * watermark flags. The first failure returns at once through ParseResult.error with options left
 * unset. The watermark's size is compared with the picture only after every flag is read, since
 * --size may come after --watermark.
 */
#include "PublishOptions.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <map>
#include <string_view>
#include <system_error>

#include <tidecast/core/session/RVStreamingSession.h>
#include <tidecast/platform/audio/AudioDevices.h>
#include <tidecast/platform/foundation/URL.h>
#include <tidecast/platform/gpu/Image.h>
#include "platform/quic/ProofVerifier.h"

namespace publishexample {

namespace {

// A whole decimal number in [lo, hi], nothing else around it.
std::optional<uint64_t> wholeNumber(const std::string& text, uint64_t lo, uint64_t hi) {
    // from_chars into an unsigned type reads no sign and no leading space, and p != end rejects
    // trailing text, so "-5", " 24" and "24fps" all fail; a value too large for uint64_t sets ec
    // and fails too. Example: with lo 1 and hi 60, "60" gives 60 and "61" gives nullopt.
    uint64_t v = 0;
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || p != end || v < lo || v > hi) return std::nullopt;
    return v;
}

// A positive decimal number of seconds, at most a day.
std::optional<double> secondsValue(const std::string& text) {
    // from_chars for double also accepts "inf", "nan" and exponents, hence the isfinite check;
    // "1e3" passes as 1000, while "0", "-2" and "90000" fail.
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || p != end || !std::isfinite(v) || v <= 0 || v > 86400) return std::nullopt;
    return v;
}

// "WxH" with even sides from 64x64 to 1920x1080 (H.264 4:2:0 wants even sides).
bool parseSize(const std::string& text, int* w, int* h) {
    // The split is at the first 'x', so "640x360x2" leaves "360x2" as the height text, which
    // wholeNumber rejects. Height is bounded at 1088, the same bound the error message in
    // parseArguments states; an odd side such as 641x360 fails.
    const auto x = text.find('x');
    if (x == std::string::npos) return false;
    const auto width = wholeNumber(text.substr(0, x), 64, 1920);
    const auto height = wholeNumber(text.substr(x + 1), 64, 1088);
    if (!width || !height || *width % 2 || *height % 2) return false;
    *w = static_cast<int>(*width);
    *h = static_cast<int>(*height);
    return true;
}

// True when the authority ("//" up to the path, query or fragment) holds a '@'.
bool hasUserInformation(std::string_view text) {
    const size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) return false;
    const std::string_view rest = text.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos;
}

// Why a file cannot be read ("" when it can).
std::string unreadable(const std::string& path) {
    // status is asked with an error_code, so it never throws; a path that does not exist is
    // reported by name, and any other status the call cannot give as a regular file falls to "is
    // not a file". Opening the stream then confirms the file can actually be read.
    if (path.empty()) return "needs a file name";
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return path + " does not exist";
    if (!std::filesystem::is_regular_file(status)) return path + " is not a file";
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + " cannot be read";
    return "";
}

std::string checkUrl(const std::string& text) {
    // Checked before anything else, since every later message shows the URL.
    if (hasUserInformation(text))
        return "--url must not carry user information (a name or password before '@'): RTMP URLs have none";
    platform::ErrorPtr error;
    const auto url = platform::URL::parse(text, &error);
    const std::string shown = shownURL(text);
    if (!url) return "--url is not a valid URL: " + shown + (error ? " (" + error->description + ")" : "");
    if (url->scheme() != "rtmp") return "--url must start with rtmp:// (got " + shown + ")";
    if (url->host().empty()) return "--url has no host: " + shown;
    const std::string path = url->path();
    // "/app/stream": an application and a stream name.
    const auto slash = path.find('/', 1);
    // find starts at 1 to skip the path's leading slash. Examples: "/live/s" has slash 5 and 6 <
    // 7, so it passes; "/live/" fails since nothing follows the slash; "/live" has no second
    // slash; "/a/b/c" passes with "b/c" after the application.
    if (path.size() < 2 || slash == std::string::npos || slash + 1 >= path.size())
        return "--url needs an application and a stream name (rtmp://host/app/stream): " + shown;
    return "";
}

}  // namespace

std::string shownURL(const std::string& url) { return platform::redactURL(url); }

// Example of the default: 640x360 at 24 fps gives 0.15 * 230400 * 24 = 829440 bits, cut to whole
// kilobits as 829000. A tiny 64x64 at 1 fps gives 614.4, cut to 0, so the floor of 100000 applies.
uint64_t PublishOptions::effectiveVideoBitrate() const {
    if (videoBitrate) return videoBitrate;
    const double bits = 0.15 * width * height * fps;
    return std::max<uint64_t>(100000, static_cast<uint64_t>(bits / 1000) * 1000);
}

std::string usageText(const std::string& program) {
    // The QUIC port's upper bound is printed from RVStreamingSession::kMaxQuicPort, the same
    // constant the --quic-port check uses.
    return "usage: " + program + " --url rtmp://host[:port]/app/stream [options]\n"
           "Streams a camera and a microphone (synthetic, or files standing in for them) through\n"
           "RVMediaStreamingSession, encoded as H.264 and AAC, in real time.\n"
           "  --url URL                   where to publish (required)\n"
           "  --seconds N                 how long to publish (default 10)\n"
           "  --size WxH                  picture size (default 640x360; rounded up to multiples of 16)\n"
           "  --fps N                     frame rate (default 24)\n"
           "  --video-bitrate BPS         video bitrate in bits per second (default: from size and rate)\n"
           "  --video-encoder session|writer   compression session on x264 (default) or the asset writer\n"
           "  --audio-encoder platform|software  platform AAC encoder (default) or the software one\n"
           "  --quic-port N               publish over QUIC to this UDP port of the URL's host (1 to " +
           std::to_string(RVStreamingSession::kMaxQuicPort) + ";\n"
           "                              the session publishes over TCP to any other port)\n"
           "  --quic-ca FILE              PEM file of an extra CA to trust for the QUIC certificate\n"
           "  --camera synthetic|FILE     the synthetic moving pattern (default), a video file (looping) or a picture\n"
           "  --microphone tone|FILE      a 440 Hz tone (default) or a sound file, looping\n"
           "  --beauty                    turn the skin-smoothing filter on\n"
           "  --watermark PNG             draw this picture into the top-left corner of the stream\n"
           "  --no-adaptive               keep bitrate and frame rate fixed (default: they follow the link)\n"
           "  --no-reconnect              end at a lost connection (default: reconnect up to 3 times)\n"
           "  --help                      this text\n"
           "Exit status: 0 after a clean stop (also after Ctrl-C), 1 when publishing failed (also after\n"
           "Ctrl-C while a lost connection was being won back: the stream was lost; and after a stop,\n"
           "by Ctrl-C or at the end of the time, on a link that answered nothing: the server got no\n"
           "closing commands and what was queued was lost), 2 for a bad command line.\n";
}

ParseResult parseArguments(const std::vector<std::string>& args) {
    ParseResult r;
    PublishOptions o;
    bool haveUrl = false;
    platform::Size watermarkSize;
    // Every error path returns a copy of r with only the message set, so the caller tells failure
    // by the empty options.
    auto fail = [&](std::string message) {
        r.error = std::move(message);
        return r;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::optional<std::string> value;
        if (const auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
        }
        // Help ends the parse at once: flags before it were already checked, those after it are
        // never looked at.
        if (flag == "--help" || flag == "-h") {
            r.help = true;
            return r;
        }
        if (flag == "--beauty" || flag == "--no-adaptive" || flag == "--no-reconnect") {
            // A switch given as "--beauty=1" is refused instead of having its value ignored.
            if (value) return fail(flag + " takes no value");
            if (flag == "--beauty") o.beauty = true;
            else if (flag == "--no-adaptive") o.adaptive = false;
            else o.autoReconnect = false;
            continue;
        }
        static const char* const kWithValue[] = {"--url",       "--seconds",       "--size",          "--fps",
                                                 "--video-bitrate", "--video-encoder", "--audio-encoder", "--quic-port",
                                                 "--quic-ca",   "--camera",        "--microphone",    "--watermark"};
        bool known = false;
        for (const char* k : kWithValue) known = known || flag == k;
        if (!known) return fail("unknown option: " + flag);
        // The next argument is taken as the value even when it starts with "--": "--url --fps"
        // checks "--fps" as a URL and fails there.
        if (!value) {
            if (i + 1 >= args.size()) return fail(flag + " needs a value");
            value = args[++i];
        }
        const std::string& v = *value;
        // A repeated flag is checked again and its later value replaces the earlier one, as with
        // the camera and microphone flags, where "synthetic" or "tone" clears a file named before.
        if (flag == "--url") {
            if (const std::string why = checkUrl(v); !why.empty()) return fail(why);
            o.url = v;
            haveUrl = true;
        } else if (flag == "--seconds") {
            const auto s = secondsValue(v);
            if (!s) return fail("--seconds must be a positive number of seconds up to 86400, not '" + v + "'");
            o.seconds = *s;
        } else if (flag == "--size") {
            // parseSize writes width and height only on success, so a failed size leaves the
            // defaults untouched before the error returns.
            if (!parseSize(v, &o.width, &o.height))
                return fail("--size must be WxH with even sides from 64x64 to 1920x1088, not '" + v + "'");
        } else if (flag == "--fps") {
            const auto n = wholeNumber(v, 1, 60);
            if (!n) return fail("--fps must be a whole number from 1 to 60, not '" + v + "'");
            o.fps = static_cast<int>(*n);
        } else if (flag == "--video-bitrate") {
            const auto n = wholeNumber(v, 10000, 50000000);
            if (!n) return fail("--video-bitrate must be bits per second from 10000 to 50000000, not '" + v + "'");
            o.videoBitrate = *n;
        } else if (flag == "--video-encoder") {
            if (v == "session") o.videoEncoderType = 1;
            else if (v == "writer") o.videoEncoderType = 0;
            else return fail("--video-encoder must be 'session' or 'writer', not '" + v + "'");
        } else if (flag == "--audio-encoder") {
            if (v == "platform") o.audioEncoderType = 0;
            else if (v == "software") o.audioEncoderType = 1;
            else return fail("--audio-encoder must be 'platform' or 'software', not '" + v + "'");
        } else if (flag == "--quic-port") {
            // The session takes a QUIC port only up to kMaxQuicPort and publishes over TCP to
            // any other: a larger one would be asked for as QUIC and go out as TCP.
            constexpr auto kMax = static_cast<uint64_t>(RVStreamingSession::kMaxQuicPort);
            // wholeNumber's bounds keep the value within uint16_t, so the cast below cannot cut
            // it.
            const auto n = wholeNumber(v, 1, kMax);
            if (!n)
                return fail("--quic-port must be a port from 1 to " + std::to_string(kMax) + ", not '" + v +
                            "' (the session publishes over QUIC only to ports up to " + std::to_string(kMax) +
                            ", over TCP to any other)");
            o.quicPort = static_cast<uint16_t>(*n);
        } else if (flag == "--quic-ca") {
            if (v.empty()) return fail("--quic-ca needs a file name");
            // A file that cannot serve would only show later as a failed handshake.
            if (std::string why; !platform::quic::CheckExtraCaFile(v, &why)) return fail("--quic-ca: " + why);
            o.quicCaFile = v;
        } else if (flag == "--camera") {
            if (v == "synthetic") o.cameraFile.clear();
            else if (const std::string why = unreadable(v); !why.empty()) return fail("--camera: " + why);
            else o.cameraFile = v;
        } else if (flag == "--microphone") {
            if (v == "tone") o.soundFile.clear();
            else if (const std::string why = unreadable(v); !why.empty()) return fail("--microphone: " + why);
            else if (const auto error = platform::SoundFileInput::check(v))
                return fail("--microphone: " + v + " cannot be played (" + platform::describeAudioDeviceError(*error) + ")");
            else o.soundFile = v;
        } else if (flag == "--watermark") {
            if (const std::string why = unreadable(v); !why.empty()) return fail("--watermark: " + why);
            platform::ErrorPtr error;
            // The PNG is decoded here only to learn its pixel size for the check after the loop;
            // only the last watermark named is kept.
            const auto image = platform::gpu::Image::createFromPNGFile(v, 1.0, &error);
            if (!image)
                return fail("--watermark: " + v + ": " + (error ? error->description : std::string("cannot be loaded")));
            watermarkSize = image->pixelSize();
            o.watermarkFile = v;
        }
    }
    if (!haveUrl) return fail("--url is required");
    // Drawn into the picture, a watermark larger than it would only cover it.
    if (watermarkSize.width > o.width || watermarkSize.height > o.height) {
        // Example: a 700x100 PNG with the default 640x360 picture fails, since 700 > 640; the
        // comparison uses the final size, whichever flag came first.
        return fail("--watermark: " + o.watermarkFile + " (" + std::to_string(static_cast<int>(watermarkSize.width)) +
                    "x" + std::to_string(static_cast<int>(watermarkSize.height)) +
                    ") is larger than the stream picture (" + std::to_string(o.width) + "x" + std::to_string(o.height) +
                    ")");
    }
    // options is set only here, after every flag and the final checks have passed.
    r.options = o;
    return r;
}

}  // namespace publishexample
