/*
 * Free functions over plain vectors of doubles. Each statistic checks for an empty list first and
 * returns nothing in that case, so it never dereferences an end iterator or indexes an empty
 * vector.
 */
#include "adapt/list_statistics.h"

#include <algorithm>
#include <limits>

std::optional<double> rvListMedian(const std::vector<double>& list) {
    if (list.empty()) return std::nullopt;
    std::vector<double> sorted(list);
    std::sort(sorted.begin(), sorted.end());
    // For {3, 1, 2, 4} the sorted copy is {1, 2, 3, 4}, and index 4 / 2 = 2 gives 3.
    return sorted[sorted.size() / 2];
}

std::optional<double> rvListMax(const std::vector<double>& list) {
    if (list.empty()) return std::nullopt;
    return *std::max_element(list.begin(), list.end());
}

std::optional<double> rvListMin(const std::vector<double>& list) {
    if (list.empty()) return std::nullopt;
    return *std::min_element(list.begin(), list.end());
}

void rvBoundedAppend(std::vector<double>& list, double value, size_t limit) {
    list.push_back(value);
    // Only one entry goes per call, so a list already longer than limit stays at its length
    // instead of shrinking down to limit.
    if (list.size() > limit) list.erase(list.begin());
}

double rvRatio(double num, double den) {
    if (den != 0.0) return num / den;
    if (num > 0.0) return std::numeric_limits<double>::infinity();
    if (num < 0.0) return -std::numeric_limits<double>::infinity();
    return std::numeric_limits<double>::quiet_NaN();
}
