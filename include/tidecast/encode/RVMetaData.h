#pragma once
// The timestamps that travel with every media buffer: presentation and decoding time in
// milliseconds since the session's time base. The constructors keep dts at or below pts;
// the setters store values unchanged.
#include <cstdint>

#include <tidecast/Export.h>

class TIDECAST_API RVMetaData {
public:
    RVMetaData() = default;
    // pts, and dts limited to at most pts.
    RVMetaData(uint64_t pts, uint64_t dts) : pts_(pts), dts_(dts < pts ? dts : pts) {}

    // Both times from one double in ms, truncated (negative or NaN gives 0).
    static RVMetaData metaDataWithTimestamp(double timestampMs);
    static RVMetaData metaDataWithPts(uint64_t pts, uint64_t dts) { return RVMetaData(pts, dts); }

    uint64_t pts() const { return pts_; }
    void setPts(uint64_t v) { pts_ = v; }
    uint64_t dts() const { return dts_; }
    void setDts(uint64_t v) { dts_ = v; }

    bool operator==(const RVMetaData&) const = default;

private:
    uint64_t pts_ = 0;
    uint64_t dts_ = 0;
};
