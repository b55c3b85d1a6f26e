#pragma once
// The parameters of one style or lens filter as the beauty processor keeps them. Every
// setter keeps its value in range:
//   value1, value2, value3  0..1                       (default 0.5)
//   angle                   wrapped into [0, 2 pi)     (default 0)
//   radius                  0.125..0.45                (default 0.25)
//   center                  each coordinate 0.25..0.75 (default (0.5, 0.5))
// A NaN keeps the previous value. The record may be set from one thread and read from
// another (each field is read and written whole).
#include <cstdint>
#include <memory>
#include <mutex>

#include <tidecast/Export.h>
#include <tidecast/platform/media/Geometry.h>

class TIDECAST_API WispFilter {
public:
    static std::shared_ptr<WispFilter> filterWithType(int64_t filterType, int64_t filterID);
    WispFilter(int64_t filterType, int64_t filterID) : filterType_(filterType), filterID_(filterID) {}

    int64_t filterType() const { return filterType_; }
    int64_t filterID() const { return filterID_; }

    float value1() const;
    float value2() const;
    float value3() const;
    float angle() const;
    float radius() const;
    platform::Point center() const;

    void setValue1(float v);
    void setValue2(float v);
    void setValue3(float v);
    void setAngle(float v);
    void setRadius(float v);
    void setCenter(const platform::Point& p);

private:
    const int64_t filterType_;
    const int64_t filterID_;
    mutable std::mutex mutex_;
    float value1_ = 0.5f;
    float value2_ = 0.5f;
    float value3_ = 0.5f;
    float angle_ = 0.0f;
    float radius_ = 0.25f;
    platform::Point center_{0.5, 0.5};
};

using WispFilterPtr = std::shared_ptr<WispFilter>;
