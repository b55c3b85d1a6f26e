#pragma once
// The dynamic frame-rate controller as the adaptive quality manager drives it.
#include <cstdint>

#include "adapt/RVAdaptiveResult.h"

class RVStreamBrief;

struct RVDynamicFramerateControllerProtocol {
    virtual ~RVDynamicFramerateControllerProtocol() = default;
    virtual void fpsControllerEnable(bool enable, uint64_t expectedFPS) = 0;
    // The frame gate, asked once per captured frame: true drops the frame.
    virtual bool fpsControllerNeedDropFrame() = 0;
    // One update per stream brief: 0 no change, 1 raised, 2 lowered.
    virtual unsigned fpsControllerUpdateWithStreamBrief(const RVStreamBrief& brief, bool isBackground) = 0;
    // Optional: a controller that cannot tell answers false.
    virtual bool isFPSControllerEnabled() const { return false; }
    virtual bool fpsReachedLowerBound() const { return false; }
    virtual bool fpsReachedUpperBound() const { return false; }
    // Optional: the factor the frame-rate step is multiplied by.
    virtual double weightingFactor() const { return 1.0; }
    virtual void setWeightingFactor(double factor) {}
};
