#pragma once
// Bilinear sampling of a BGRA picture on the CPU, placed the way a GPU samples a linearly
// filtered, edge-clamped texture drawn through an axis-aligned mapping, so that a picture
// made here matches the GPU's within a level or two: output column i (its centre i + 0.5)
// reads the source at u = originX + (i + 0.5) x stepX - 0.5 source pixels (a source pixel's
// centre at a whole number), between the two nearest columns by a weight in 1/256 steps,
// clamped to the edge columns; rows alike. Where the mapping is a whole-pixel shift the
// pixels are copied.
//
// One sampler serves one thread at a time; prepare() once per geometry, then sampleRow() for
// each output row.
#include <cstddef>
#include <cstdint>
#include <vector>

struct RVSampling {
    double originX = 0;  // source x of the output's left edge (source pixels, left edge 0)
    double stepX = 1;    // source pixels per output pixel
    double originY = 0;
    double stepY = 1;
};

class RVBilinearSampler {
public:
    // Tables for output columns [x0, x1) and rows [y0, y1) of a sourceWidth x sourceHeight
    // source (both at least 1).
    void prepare(const RVSampling& sampling, int sourceWidth, int sourceHeight, int x0, int x1, int y0, int y1);
    // Output row y (y0 <= y < y1): x1 - x0 BGRA pixels into `out`, from the source's rows
    // (`stride` bytes apart).
    void sampleRow(const uint8_t* source, size_t stride, int y, uint8_t* out);

private:
    struct Tap {
        int first = 0;   // the nearer-left (or upper) neighbour, clamped
        int second = 0;  // the other one, clamped
        int weight = 0;  // of the second, 0..255
    };
    static std::vector<Tap> taps(double origin, double step, int sourceSize, int from, int to);

    std::vector<Tap> columns_;
    std::vector<Tap> rows_;
    int y0_ = 0;
    int spanFirst_ = 0;  // the source columns any output column reads
    int spanEnd_ = 0;
    bool shiftOnly_ = false;  // every column copies source column (output column + shift)
    std::vector<uint8_t> blended_;  // two source rows mixed over the span
    struct Geometry {
        double originX, stepX, originY, stepY;
        int sourceWidth, sourceHeight, x0, x1, y0, y1;
        bool operator==(const Geometry&) const = default;
    };
    Geometry geometry_{};  // what the tables were made for
    bool prepared_ = false;
};
