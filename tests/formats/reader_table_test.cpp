// Every row of the reader table (reader_cases.h) loaded through loadFile:
// the format it is read as, lattice, extents, planes and units, probe samples
// and the position-weighted checksum of every sample.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader_cases.h"

namespace {

using readercases::ReaderCase;

// Runs one test for each row, so a failing file does not keep the others from being loaded.
class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, LoadsFormatLatticePlanesAndSamples)
{
    const ReaderCase& c = GetParam();
    auto loaded = fixtures::loadBytes(c.file_name, c.bytes);
    // Fatal, with the reader's own messages: after a failed load the checks below would have
    // nothing to look at.
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    ASSERT_NE(loaded->format, nullptr);
    EXPECT_STREQ(loaded->format->name, c.format);
    const BCGrid& grid = loaded->grid;
    fixtures::expectLattice(grid, c.nx, c.ny, c.min_x, c.max_x, c.min_y, c.max_y);

    std::vector<BCPlane*> planes;
    for (BCPlane* p = grid.firstPlane(); p != nullptr; p = p->next) planes.push_back(p);
    // Must stay fatal and ahead of the loops, which index both plane lists and use the probes'
    // plane numbers without a range check.
    ASSERT_EQ(planes.size(), c.planes.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < planes.size(); ++i) {
        SCOPED_TRACE(c.planes[i].name);
        EXPECT_EQ(planes[i]->name(), c.planes[i].name);
        EXPECT_EQ(planes[i]->units(), c.planes[i].units);
        EXPECT_EQ(planes[i]->scale, 1.0);
        EXPECT_NEAR(planes[i]->display_scale, c.planes[i].display_scale, 1e-6 * c.planes[i].display_scale);
        EXPECT_EQ(planes[i]->is_timed != 0, c.planes[i].timed);
        // Added up over all planes, since a row holds one checksum for the whole file.
        sum += fixtures::checksum(*planes[i]);
    }
    for (const readercases::Probe& p : c.probes)
        EXPECT_NEAR(planes[p.plane]->value(p.x, p.y), p.value, c.tolerance)
            << "plane " << p.plane << " at " << p.x << "," << p.y;
    // Rounding errors add up under the weights, so a probe tolerance of 0.0001 allows 0.001 here.
    EXPECT_NEAR(sum, c.checksum, c.tolerance * 10);
}

// Labels become test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Fixtures, ReaderTable, ::testing::ValuesIn(readercases::readerCases()),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.label; });

}  // namespace
