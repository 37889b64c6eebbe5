#include <gtest/gtest.h>

#include "filters.h"
#include "fixtures.h"
#include "pipeline.h"

namespace {

// A 40 x 40 image on a tilted substrate with line offsets: a 5 x 5 plateau
// of height 10 at (20, 20) and a one-sample spike of height 10 at (10, 30).
double tilted(int x, int y)
{
    const bool plateau = x >= 18 && x <= 22 && y >= 18 && y <= 22;
    const bool spike = x == 10 && y == 30;
    return 0.05 * x + 0.02 * y + (plateau || spike ? 10.0 : 0.0);
}

std::unique_ptr<BCGrid> loaded_image()
{
    auto grid = make_grid(40, 40, [](int x, int y) { return tilted(x, y) + (y % 3) * 0.5; });
    BCPlane* substrate = grid->addPlaneCopy(grid->firstPlane());
    substrate->setName("substrate");
    perform_deline_filter(grid->firstPlane(), substrate);
    return grid;
}

TEST(RunPipeline, MedianFilterShapesTheMaskButNotTheVolumes)
{
    auto grid = loaded_image();
    AnalysisState state;
    state.substrate_points = seed_substrate_points(40, 40);
    PipelineSettings settings;
    run_pipeline(grid.get(), settings, state);
    EXPECT_EQ(state.source_plane_name, "substrate");
    // The spike does not survive the median filter; the plateau does.
    ASSERT_EQ(state.component_list.size(), 1u);
    ASSERT_EQ(state.kept_components.size(), 1u);
    // Volume: the plateau's levelled heights, summed from "flat".
    const BCPlane* flat = grid->getPlaneByName("flat");
    const BCPlane* labels = grid->getPlaneByName("connected_components");
    double volume = 0.0;
    for (int x = 0; x < 40; ++x)
        for (int y = 0; y < 40; ++y)
            if (labels->value(x, y) == 0.0f) volume += flat->value(x, y);
    EXPECT_DOUBLE_EQ(state.component_list[0].volume, volume);
    // The median-filtered mask loses the plateau's four corners.
    EXPECT_NEAR(volume, 21 * 10.0, 0.5);

    settings.median_filter = 0;
    run_pipeline(grid.get(), settings, state);
    EXPECT_EQ(state.component_list.size(), 2u);
    EXPECT_EQ(grid->getPlaneByName("thresholded_components")->value(10, 30), 0.0f);
}

TEST(RunPipeline, SubstrateFitOffLevelsTheRawData)
{
    auto grid = loaded_image();
    AnalysisState state;
    state.substrate_points = seed_substrate_points(40, 40);
    PipelineSettings settings;
    settings.substrate_fit = 0;
    run_pipeline(grid.get(), settings, state);
    EXPECT_EQ(state.source_plane_name, "data");
    // The raw line offsets stay in "flat".
    const BCPlane* flat = grid->getPlaneByName("flat");
    EXPECT_NEAR(flat->value(2, 1) - flat->value(2, 0), 0.5, 1e-4);
}

TEST(RunPipeline, WithoutDataNothingHappens)
{
    AnalysisState state;
    state.substrate_points = seed_substrate_points(40, 40);
    run_pipeline(nullptr, PipelineSettings(), state);
    EXPECT_TRUE(state.component_list.empty());
    auto grid = make_grid(40, 40, tilted);
    state.substrate_points.pop_back();
    run_pipeline(grid.get(), PipelineSettings(), state);
    EXPECT_EQ(grid->getPlaneByName("flat"), nullptr);
    EXPECT_EQ(grid->getPlaneByName("height_threshold"), nullptr);
    EXPECT_TRUE(state.kept_components.empty());
}

}  // namespace
