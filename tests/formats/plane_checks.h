// The planes a load should leave: their names, units and every sample.
#ifndef ORVISK_TESTS_FORMATS_IBWTIFF_PLANECHECKS_H
#define ORVISK_TESTS_FORMATS_IBWTIFF_PLANECHECKS_H

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "fixtures.h"

using fixtures::loadBytes;
using fixtures::planeCount;

// One expected plane. expectPlanes walks a list of these in step with the grid's own plane list,
// so the entries must stand in load order.
struct PlaneExpect {
    std::string name;
    std::string units;
    std::vector<float> values;  // y = 0 first, x fastest
};

inline void expectPlanes(const BCGrid& grid, const std::vector<PlaneExpect>& planes, const std::string& where)
{
    // A count mismatch returns here, before the loop can follow the plane list past its end.
    ASSERT_EQ(planeCount(grid), static_cast<int>(planes.size())) << where;
    const BCPlane* plane = grid.firstPlane();
    for (const PlaneExpect& expect : planes) {
        EXPECT_EQ(plane->name(), expect.name) << where;
        EXPECT_EQ(plane->units(), expect.units) << where << " " << expect.name;
        // Restarts for each plane: on a 3 by 2 grid the sample (1, 1) is values[4]. The tolerance
        // grows with the value, 0.00001 at 0 and 0.01001 at 1000.
        std::size_t i = 0;
        for (int y = 0; y < grid.num_y; ++y)
            for (int x = 0; x < grid.num_x; ++x, ++i)
                EXPECT_NEAR(plane->value(x, y), expect.values.at(i), 1e-5 * (1 + std::fabs(expect.values[i])))
                    << where << " " << expect.name << " at (" << x << ", " << y << ")";
        plane = plane->next;
    }
}

#endif
