#include "adapt/RVLevelShiftHistory.h"

#include <algorithm>

#include "adapt/list_statistics.h"

namespace {
bool contains(const std::vector<double>& list, double v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}
}  // namespace

void RVLevelShiftHistory::acceptSample(double x) {
    rvBoundedAppend(accepted_, x, kAcceptedLimit);
    // The bounds follow the list: while the old extreme is still in it only the new sample
    // can move it; once it dropped out the list is scanned again.
    if (rangeMin_ && contains(accepted_, *rangeMin_)) {
        if (x < *rangeMin_) rangeMin_ = x;
    } else {
        rangeMin_ = rvListMin(accepted_);
    }
    if (rangeMax_ && contains(accepted_, *rangeMax_)) {
        if (x > *rangeMax_) rangeMax_ = x;
    } else {
        rangeMax_ = rvListMax(accepted_);
    }
    discarded_.clear();
}

bool RVLevelShiftHistory::acceptWhileFew(double x, size_t few) {
    if (accepted_.size() > few) return false;
    acceptSample(x);
    return true;
}

RVLevelShiftHistory::Side RVLevelShiftHistory::acceptWithinRange(double x) {
    if (rangeMax_ && x > *rangeMax_) return Side::Above;
    if (rangeMin_ && x < *rangeMin_) return Side::Below;
    acceptSample(x);
    return Side::Inside;
}

void RVLevelShiftHistory::resetHistory() {
    rangeMin_ = kResetMin;
    rangeMax_ = kResetMax;
    predictErrorCount_ = 0;
    accepted_.clear();
    shifted_.clear();
    discarded_.clear();
}

void RVLevelShiftHistory::refillHistory(const std::vector<double>& samples) {
    resetHistory();
    for (double s : samples) acceptSample(s);
}

RVLevelShiftHistory::ShiftStep RVLevelShiftHistory::collectShift(double x, uint64_t dir, size_t needed) {
    const uint64_t opposite = dir == 1 ? 2 : 1;
    if (tempShift_ == 0) {
        shifted_.push_back(x);
        tempShift_ = dir;
        return ShiftStep::Collecting;
    }
    if (tempShift_ == opposite) {
        // The sample left the range on the other side: what was collected was no shift after
        // all and joins the accepted samples; the sample itself is not kept.
        std::vector<double> collected;
        collected.swap(shifted_);
        for (double s : collected) acceptSample(s);
        tempShift_ = 0;
        return ShiftStep::Reverted;
    }
    if (tempShift_ == dir) {
        shifted_.push_back(x);
        return shifted_.size() >= needed ? ShiftStep::Confirmable : ShiftStep::Collecting;
    }
    return ShiftStep::Ignored;
}
