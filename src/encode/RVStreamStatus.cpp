/*
 * Formats video FPS, audio FPS and total bitrate as log text; bits over 8000 give KB/s.
 */
#include <tidecast/encode/RVStreamStatus.h>

#include <fmt/printf.h>

std::string RVStreamStatus::description() const {
    return fmt::sprintf("\nStream Status:\n\tVideo FPS: %.1f\n\tAudio FPS: %.1f\n\tTotalBitrate: %.1f bps(%.1f KB/s)",
                        videoFPS_, audioFPS_, totalBitrate_, totalBitrate_ / 8000.0);
}
