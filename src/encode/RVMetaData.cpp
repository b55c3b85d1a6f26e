/*
 * Turns a millisecond double into the integer timestamp used for both pts and dts: NaN and
 * non-positive values give 0, huge values saturate at UINT64_MAX, and fractions truncate.
 */
#include <tidecast/encode/RVMetaData.h>

#include <cmath>
#include <limits>

RVMetaData RVMetaData::metaDataWithTimestamp(double timestampMs) {
    uint64_t t = 0;
    if (std::isnan(timestampMs) || timestampMs <= 0) {
        t = 0;
    } else if (timestampMs >= 18446744073709551615.0) {
        t = std::numeric_limits<uint64_t>::max();
    } else {
        t = static_cast<uint64_t>(timestampMs);
    }
    return RVMetaData(t, t);
}
