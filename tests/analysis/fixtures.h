// Small grids for the analysis tests, and the straightforward forms of the
// steps that the fast paths must match.
#ifndef ORVISK_TESTS_ANALYSIS_FIXTURES_H
#define ORVISK_TESTS_ANALYSIS_FIXTURES_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "analysis_types.h"

inline void PrintTo(const SubstratePoint& p, std::ostream* os) { *os << "(" << p.x << "," << p.y << ")"; }

// A grid of width x height samples over [0, width - 1] x [0, height - 1]
// (unit pixels) with one plane named `name` filled by f(x, y).
inline std::unique_ptr<BCGrid> make_grid(int width, int height, const std::function<double(int, int)>& f,
                                         const std::string& name = "data")
{
    auto grid = std::make_unique<BCGrid>(static_cast<int16_t>(width), static_cast<int16_t>(height), 0.0,
                                         width - 1.0, 0.0, height - 1.0, 1);
    BCPlane* plane = grid->addNewPlane(name, "nm", 0);
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < height; ++y) plane->setValue(x, y, static_cast<float>(f(x, y)));
    return grid;
}

inline void fill_plane(BCPlane* plane, const std::function<double(int, int)>& f)
{
    for (int x = 0; x < plane->grid->num_x; ++x)
        for (int y = 0; y < plane->grid->num_y; ++y) plane->setValue(x, y, static_cast<float>(f(x, y)));
}

// Every stored sample and the bookkeeping that setValue maintains.
struct PlaneState {
    std::vector<uint32_t> bits;
    int16_t rect[4];
    int minmax_stale;
    int modified;
    double scale;

    explicit PlaneState(const BCPlane* plane)
        : rect{plane->changed_min_x, plane->changed_max_x, plane->changed_min_y, plane->changed_max_y},
          minmax_stale(plane->minmax_stale), modified(plane->modified), scale(plane->scale)
    {
        for (int y = 0; y < plane->num_y; ++y) {
            for (int x = 0; x < plane->num_x; ++x) {
                uint32_t b;
                const float v = plane->value(x, y);
                std::memcpy(&b, &v, sizeof b);
                bits.push_back(b);
            }
        }
    }

    bool operator==(const PlaneState& o) const
    {
        return bits == o.bits && std::memcmp(rect, o.rect, sizeof rect) == 0 && minmax_stale == o.minmax_stale &&
               modified == o.modified && scale == o.scale;
    }
};

inline std::vector<float> samples(const BCPlane* plane)
{
    std::vector<float> out;
    for (int y = 0; y < plane->num_y; ++y)
        for (int x = 0; x < plane->num_x; ++x) out.push_back(plane->value(x, y));
    return out;
}

#endif
