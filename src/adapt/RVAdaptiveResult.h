#pragma once
// What one evaluation of an adaptive controller answers.
enum RVAdaptiveResult : unsigned {
    kRVAdaptiveNoChange = 0,
    kRVAdaptiveRaised = 1,
    kRVAdaptiveLowered = 2,
};
