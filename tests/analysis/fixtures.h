// Small grids for the analysis tests and the comparisons of a step's fast
// and plain forms.
#ifndef ORVISK_TESTS_ANALYSIS_FIXTURES_H
#define ORVISK_TESTS_ANALYSIS_FIXTURES_H

#include <gtest/gtest.h>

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

// Makes GoogleTest print a point as (x,y) instead of its raw bytes.
inline void PrintTo(const SubstratePoint& p, std::ostream* os) { *os << "(" << p.x << "," << p.y << ")"; }

// A grid of width x height samples over [0, width - 1] x [0, height - 1]
// (unit pixels) with one plane named `name` filled by f(x, y).
inline std::unique_ptr<BCGrid> make_grid(int width, int height, const std::function<double(int, int)>& f,
                                         const std::string& name = "data")
{
    // The sizes are narrowed to int16_t, so neither may exceed 32767. An upper bound of width - 1
    // puts the samples exactly one unit apart.
    auto grid = std::make_unique<BCGrid>(static_cast<int16_t>(width), static_cast<int16_t>(height), 0.0, width - 1.0,
                                         0.0, height - 1.0, 1);
    BCPlane* plane = grid->addNewPlane(name, "nm", 0);
    // f is called column by column, with y running fastest. Tests that draw random numbers in f
    // depend on this order: swapping the loops would change their images.
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < height; ++y) plane->setValue(x, y, static_cast<float>(f(x, y)));
    return grid;
}

inline void fill_plane(BCPlane* plane, const std::function<double(int, int)>& f)
{
    // The size comes from the owning grid, so the plane must already belong to one.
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

    // Takes a full copy, so a state stays valid as a record when the plane is changed later.
    explicit PlaneState(const BCPlane* plane)
        : rect{plane->changed_min_x, plane->changed_max_x, plane->changed_min_y, plane->changed_max_y},
          minmax_stale(plane->minmax_stale), modified(plane->modified), scale(plane->scale)
    {
        for (int y = 0; y < plane->num_y; ++y) {
            for (int x = 0; x < plane->num_x; ++x) {
                uint32_t b;
                const float v = plane->value(x, y);
                // Copying the bits lets a NaN equal the same NaN and keeps -0.0 apart from 0.0,
                // the opposite of what comparing floats does.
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
    // Row by row: sample (x, y) lands at index y * num_x + x. Vectors holding a NaN never compare
    // equal; use PlaneState for those.
    for (int y = 0; y < plane->num_y; ++y)
        for (int x = 0; x < plane->num_x; ++x) out.push_back(plane->value(x, y));
    return out;
}

inline std::vector<std::string> plane_names(const BCGrid& grid)
{
    std::vector<std::string> names;
    for (const BCPlane* plane = grid.firstPlane(); plane != nullptr; plane = plane->next)
        names.push_back(plane->name());
    return names;
}

inline void expect_same_records(const std::vector<component_record>& got, const std::vector<component_record>& expected)
{
    // Stops before the loop could index past the shorter vector. It leaves only this helper, so
    // the calling test carries on.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].label, expected[i].label) << "record " << i;
        EXPECT_EQ(got[i].volume, expected[i].volume) << "record " << i;
    }
}

// The same planes in the same order, bit for bit with their bookkeeping,
// units and cached extremes.
inline void expect_same_planes(const BCGrid& got, const BCGrid& expected)
{
    // Equal name lists also mean equal lengths, so q cannot run out before p in the loop below.
    ASSERT_EQ(plane_names(got), plane_names(expected));
    for (const BCPlane *p = got.firstPlane(), *q = expected.firstPlane(); p != nullptr; p = p->next, q = q->next) {
        EXPECT_TRUE(PlaneState(p) == PlaneState(q)) << p->name();
        EXPECT_EQ(p->units(), q->units()) << p->name();
        // The cached extremes mean something only while they are not marked stale; the PlaneState
        // check has already compared the flags themselves.
        if (!p->minmax_stale) {
            EXPECT_EQ(p->min_value, q->min_value) << p->name();
            EXPECT_EQ(p->max_value, q->max_value) << p->name();
        }
    }
}

#endif
