#include <gtest/gtest.h>

#include <cmath>

#include "filters.h"
#include "fixtures.h"
#include "references.h"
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

namespace {

// Planes of 256 K samples or more have their rows split over two threads:
// every step must still give the straightforward results.
TEST(RunPipeline, LargePlanesMatchTheLiteralSteps)
{
    const int w = 640, h = 480;
    auto bumps = [](int x, int y) {
        double v = 0.001 * x - 0.002 * y + ((x * 7 + y * 13) % 17) * 0.01;
        for (int k = 0; k < 40; ++k) {
            const double cx = 30 + (k % 8) * 75, cy = 40 + (k / 8) * 90, r = 4 + k % 9;
            const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            if (d2 < 9 * r * r) v += (1.5 + k % 3) * std::exp(-d2 / (2 * r * r));
        }
        return v;
    };
    auto grid = make_grid(w, h, bumps);
    AnalysisState state;
    state.substrate_points = seed_substrate_points(w, h);
    PipelineSettings settings;
    settings.substrate_fit = 0;
    settings.height_threshold = 0.3f;
    settings.dilation = 2.0f;
    settings.min_norm_volume = 0.1f;
    settings.max_norm_volume = 0.9f;
    run_pipeline(grid.get(), settings, state);
    ASSERT_GT(state.component_list.size(), 10u);

    // Median of "flat".
    BCPlane* flat = grid->getPlaneByName("flat");
    BCPlane* median = grid->addPlaneCopy(flat);
    median->setName("literal_median");
    reference_median(flat, median);
    median->scale = 1.0;
    // (Its extremes were computed since, by the threshold step: values only.)
    EXPECT_TRUE(PlaneState(median).bits == PlaneState(grid->getPlaneByName("median_filter")).bits);

    // Threshold and labelling (with growth) in a second grid from the same median.
    auto literal = make_grid(w, h, [&](int x, int y) { return grid->getPlaneByName("median_filter")->value(x, y); },
                             "median_filter");
    BCPlane* source = literal->firstPlane();
    BCPlane* mask = literal->addPlaneCopy(source);
    mask->setName("height_threshold");
    const double t = source->minValue() + (source->maxValue() - source->minValue()) * settings.height_threshold;
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y) mask->setValue(x, y, source->scaledValue(x, y) >= t ? 1.0f : 0.0f);
    reference_components(literal.get(), settings.dilation);
    EXPECT_EQ(samples(literal->getPlaneByName("height_threshold")), samples(grid->getPlaneByName("height_threshold")));
    EXPECT_EQ(samples(literal->getPlaneByName("connected_components")),
              samples(grid->getPlaneByName("connected_components")));

    const auto volumes = reference_volumes(grid.get(), flat, grid->getPlaneByName("connected_components"));
    ASSERT_EQ(volumes.size(), state.component_list.size());
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        EXPECT_EQ(volumes[i].label, state.component_list[i].label);
        EXPECT_EQ(volumes[i].volume, state.component_list[i].volume);
    }
    const BCPlane* out = grid->getPlaneByName("thresholded_components");
    const BCPlane* labels = grid->getPlaneByName("connected_components");
    std::size_t rejected = 0;
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y) {
            const float l = labels->value(x, y);
            bool kept = l < 0;
            for (const auto& r : state.kept_components) kept = kept || r.label == l;
            ASSERT_EQ(out->value(x, y), kept ? l : -4.0f);
            rejected += !kept;
        }
    EXPECT_GT(rejected, 0u);
}

}  // namespace
