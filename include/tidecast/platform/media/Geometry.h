#pragma once
// Points, sizes and rectangles in pixels, as double-precision values (our CGPoint, CGSize
// and CGRect). Plain values: compared member by member.
#include <tidecast/Export.h>

namespace platform {

struct TIDECAST_API Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct TIDECAST_API Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct TIDECAST_API Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace platform
