#pragma once
// The adaptive bitrate controller as the adaptive quality manager drives it.
#include <cstdint>

#include "adapt/RVAdaptiveResult.h"

class RVStreamBrief;

struct RVAdaptiveBitrateControllerProtocol {
    virtual ~RVAdaptiveBitrateControllerProtocol() = default;
    // One evaluation per stream brief: 0 no change, 1 raised, 2 lowered.
    virtual unsigned bitrateControllerEvaluateWithStreamBrief(const RVStreamBrief& brief, bool isBackground) = 0;
    virtual bool isBitrateControllerEnabled() const = 0;
    virtual void setBitrateControllerEnable(bool enable) = 0;
    virtual uint64_t maxVideoBitrate() const = 0;
    virtual void setMaxVideoBitrate(uint64_t bitrate) = 0;
    virtual uint64_t minVideoBitrate() const = 0;
    virtual void setMinVideoBitrate(uint64_t bitrate) = 0;
    // Optional: a controller that cannot tell answers false.
    virtual bool bitrateReachedLowerBound() const { return false; }
    virtual bool bitrateReachedUpperBound() const { return false; }
    // Optional: the factor every step is multiplied by.
    virtual double weightingFactor() const { return 1.0; }
    virtual void setWeightingFactor(double factor) {}
};
