#pragma once
// Small helpers the predictors and controllers share: order statistics of a short list of
// samples, the bounded append that keeps a list to its newest entries, and a ratio that
// never divides by zero.
#include <cstddef>
#include <optional>
#include <vector>

// The element at index size / 2 of an ascending sorted copy (for an even count the upper of
// the two middle elements); nothing for an empty list.
std::optional<double> rvListMedian(const std::vector<double>& list);
// The largest and smallest elements; nothing for an empty list.
std::optional<double> rvListMax(const std::vector<double>& list);
std::optional<double> rvListMin(const std::vector<double>& list);

// Appends the value; when the list then holds more than `limit` entries its first entry goes.
void rvBoundedAppend(std::vector<double>& list, double value, size_t limit);

// num / den, except that a zero denominator is never divided by: it gives +infinity for a
// positive numerator, -infinity for a negative one and NaN for zero, so a ratio test against
// a zero median or forecast behaves as the arithmetic would and an undefined ratio compares
// false.
double rvRatio(double num, double den);
