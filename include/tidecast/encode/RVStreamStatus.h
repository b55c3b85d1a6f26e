#pragma once
// The status given to the application every status period: video and audio frames per
// second and the total bitrate (bits per second) over that period.
#include <string>

#include <tidecast/Export.h>

class TIDECAST_API RVStreamStatus {
public:
    RVStreamStatus() = default;
    RVStreamStatus(double videoFPS, double audioFPS, double totalBitrate)
        : videoFPS_(videoFPS), audioFPS_(audioFPS), totalBitrate_(totalBitrate) {}

    double videoFPS() const { return videoFPS_; }
    void setVideoFPS(double v) { videoFPS_ = v; }
    double audioFPS() const { return audioFPS_; }
    void setAudioFPS(double v) { audioFPS_ = v; }
    double totalBitrate() const { return totalBitrate_; }
    void setTotalBitrate(double v) { totalBitrate_ = v; }

    bool operator==(const RVStreamStatus&) const = default;

    // "\nStream Status:\n\tVideo FPS: ...\n\tAudio FPS: ...\n\tTotalBitrate: ... bps(... KB/s)"
    std::string description() const;

private:
    double videoFPS_ = 0;
    double audioFPS_ = 0;
    double totalBitrate_ = 0;
};
