// One row per small valid file of the Topo, Nanoscope and Hamburg families:
// lattice, extents, planes, a few probe samples and the sum of all samples,
// each loaded through loadFile.
#include <ostream>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FormatsAFixtures.h"
#include "LoadHelper.h"

namespace {

using namespace fixtures;

// Checks small valid files against a table, with one parameterised test for all the rows.
// readerCases pairs the bytes of each file with the name to load it under and the expected
// lattice, extents, planes and samples. The test loads a row through loadBytes, compares the
// planes in list order, and then checks single probes and one sum over all planes. Probes catch
// samples put in the wrong place, which leave the sum unchanged; the sum catches wrong values
// where there is no probe.
struct PlaneExpect {
    std::string name;
    std::string units;
    // Display scale, compared with a relative tolerance, so it must be positive. Nanoscope and
    // Hamburg planes not in nm are scaled to a tenth of the grid width: image7 spans 4 - 1 = 3
    // over a width of 1000, giving 100 / 3.
    double scale;
    bool timed;
};

// The plane number counts from 0 in list order and is used as an index without a check, so it must
// be below the number of planes in the row.
struct Probe {
    int plane;
    int x;
    int y;
    double value;
};

// Rows fill this by position, so changing the order of the fields means changing every row.
struct ReaderCase {
    std::string label;
    // Also the expected name of the first plane. image5, image6 and image7 share one header yet
    // expect nm, nA and AU, so the name takes part in choosing the units.
    std::string file_name;
    std::string bytes;
    int nx, ny;
    double min_x, max_x, min_y, max_y;
    std::vector<PlaneExpect> planes;
    std::vector<Probe> probes;
    double checksum;
    double tolerance;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.label; }

// The probes fix the sample order of each format. Topo rows start at the highest y, and Hamburg
// rows at y = 0. The type 7 file runs along y first: 16384 and -16384 land at (0,0) and (0,1) as 5
// and -5, being 10 * 16384 / 32768.
std::vector<ReaderCase> readerCases()
{
    return {
        {"TopoRelease4Micrometres", "topo-r4.tpo", topoRelease4(), 3, 2, 0, 2500, 0, 1500,
         {{"topo-r4.tpo", "nm", 1.0, false}},
         {{0, 2, 1, 355.35}, {0, 0, 1, -300.0}, {0, 0, 0, -299.99}, {0, 2, 0, -299.97}},
         -1143.59, 1e-3},
        {"TopoRelease5TwoLayers", "s1", topoRelease5TwoLayers(), 3, 2, -10, 10, 0, 5,
         {{"s1", "nA", 1.0, false}, {"s12", "nA", 1.0, false}},
         {{0, 0, 1, 1.0}, {0, 2, 0, 3.5}, {1, 0, 1, 6.0}, {1, 2, 0, 8.5}},
         57.0, 1e-9},
        {"TopoRelease301", "old.tpo", topoRelease301(), 2, 2, 0, 4, 0, 4,
         {{"old.tpo", "V", 1.0, false}},
         {{0, 0, 1, 1.0}, {0, 1, 0, 4.0}},
         10.0, 1e-9},
        {"Nanoscope41", "scan41.001", nanoscope41(), 4, 3, 0, 500, 0, 500,
         {{"scan41.001", "nm", 1.0, false}},
         {{0, 0, 0, -10.0}, {0, 1, 1, 0.0}, {0, 3, 2, 12.0}},
         12.0, 1e-6},
        {"Nanoscope43TwoLayers", "scan43.002", nanoscope43TwoLayers(), 3, 2, 0, 2000, 0, 1000,
         {{"scan43.002", "nm", 1.0, false}, {"scan43.002 layer 2", "nm?", 400.0, false}},
         {{0, 0, 0, -3.0}, {0, 2, 1, 2.0}, {1, 2, 1, 0.5}},
         -1.5, 1e-5},
        {"NanoscopeFourByteLayer", "wide.003", nanoscopeWideSamples(), 3, 2, 0, 2000, 0, 1000,
         {{"wide.003", "nm", 1.0, false}, {"wide.003 layer 2", "nA", 40.0, false}},
         {{0, 0, 0, 1.0}, {0, 2, 0, -1.0}, {0, 2, 1, 21474.83647}, {1, 1, 0, 1.0}, {1, 2, 1, 5.0}},
         21494.83647, 1e-2},
        {"NanoscopeTextColumns", "text.004", nanoscopeText(), 3, 2, 0, 300, 0, 200,
         {{"text.004", "nm", 1.0, false}},
         {{0, 0, 0, -3.0}, {0, 0, 1, 1.0}, {0, 1, 0, -2.0}, {0, 1, 1, 2.0}, {0, 2, 0, -1.0}},
         -3.0, 1e-5},
        {"NanoscopeType7", "raw.dat", type7File(2, {16384, -16384, 32767, 0}, "pad!"), 2, 2, -10, 10, -10, 10,
         {{"raw.dat", "nm", 1.0, true}},
         {{0, 0, 0, 5.0}, {0, 0, 1, -5.0}, {0, 1, 0, 9.99969482421875}, {0, 1, 1, 0.0}},
         9.99969482421875, 1e-9},
        {"HamburgHeights", "image5", hamburgFile(hamburgHeader(), 512, samplesLE({16384, -16384, 0, 8192})),
         2, 2, -400, 600, -550, 450,
         {{"image5", "nm", 1.0, false}},
         {{0, 0, 0, 200.0}, {0, 1, 0, -200.0}, {0, 1, 1, 100.0}},
         100.0, 1e-9},
        {"HamburgCurrent", "image6", hamburgFile(hamburgHeader(), 512, samplesLE({32767, 0, -32768, 16384})),
         2, 2, -400, 600, -550, 450,
         {{"image6", "nA", 100.0 / (32767 * 0.00030517578125 + 10.0), false}},
         {{0, 0, 0, 32767 * 0.00030517578125}, {0, 0, 1, -10.0}, {0, 1, 1, 5.0}},
         32767 * 0.00030517578125 - 5.0, 1e-6},
        {"HamburgArbitraryUnits", "image7", hamburgFile(hamburgHeader(), 512, samplesLE({1, 2, 3, 4})),
         2, 2, -400, 600, -550, 450,
         {{"image7", "AU", 100.0 / 3.0, false}},
         {{0, 1, 0, 2.0}, {0, 0, 1, 3.0}},
         10.0, 1e-9},
    };
}

class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, LoadsLatticePlanesAndSamples)
{
    const ReaderCase& c = GetParam();
    auto loaded = loadBytes(c.file_name, c.bytes);
    // Stops here on a failed load, since the checks below need the planes.
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    const BCGrid& grid = loaded->grid;
    EXPECT_EQ(grid.num_x, c.nx);
    EXPECT_EQ(grid.num_y, c.ny);
    EXPECT_DOUBLE_EQ(grid.min_x, c.min_x);
    EXPECT_DOUBLE_EQ(grid.max_x, c.max_x);
    EXPECT_DOUBLE_EQ(grid.min_y, c.min_y);
    EXPECT_DOUBLE_EQ(grid.max_y, c.max_y);

    std::vector<BCPlane*> planes;
    for (BCPlane* p = grid.firstPlane(); p != nullptr; p = p->next) planes.push_back(p);
    // Must stop the test on a mismatch, because the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(planes.size(), c.planes.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < planes.size(); ++i) {
        EXPECT_EQ(planes[i]->name(), c.planes[i].name);
        EXPECT_EQ(planes[i]->units(), c.planes[i].units);
        EXPECT_NEAR(planes[i]->scale, c.planes[i].scale, 1e-6 * c.planes[i].scale);
        EXPECT_EQ(planes[i]->is_timed != 0, c.planes[i].timed);
        // The sum runs on across planes: the two layers of s1 add 13.5 and 43.5 to reach 57.
        for (int x = 0; x < grid.num_x; ++x)
            for (int y = 0; y < grid.num_y; ++y) sum += planes[i]->value(x, y);
    }
    for (const Probe& p : c.probes)
        EXPECT_NEAR(planes[p.plane]->value(p.x, p.y), p.value, c.tolerance) << "at " << p.x << "," << p.y;
    // Rounding errors add up over as many as 12 samples, hence ten times the tolerance of a single
    // probe.
    EXPECT_NEAR(sum, c.checksum, c.tolerance * 10);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReaderTable, ::testing::ValuesIn(readerCases()),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.label; });

}  // namespace
