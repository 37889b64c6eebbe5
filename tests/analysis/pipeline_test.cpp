#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filters.h"
#include "fixtures.h"
#include "loading.h"
#include "pipeline.h"
#include "row_threads.h"
#include "threshold_modes.h"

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

// Below the threshold: the plateau dug into the substrate as a pit is found
// as the plateau is, its depth counted as a positive height and volume.
TEST(RunPipeline, PitsBelowTheThresholdMeasureAsPositiveDepths)
{
    auto grid = make_grid(40, 40, [](int x, int y) { return 0.1 * x - 2 * (tilted(x, y) - 0.05 * x - 0.02 * y); });
    BCPlane* substrate = grid->addPlaneCopy(grid->firstPlane());
    substrate->setName("substrate");
    perform_deline_filter(grid->firstPlane(), substrate);
    AnalysisState state;
    state.substrate_points = seed_substrate_points(40, 40);
    PipelineSettings settings;
    settings.threshold_mode = static_cast<int>(ThresholdMode::Nm);
    settings.height_threshold = 5.0f;
    run_pipeline(grid.get(), settings, state);
    EXPECT_TRUE(state.kept_components.empty());  // nothing stands 5 nm above the surface
    settings.threshold_direction = static_cast<int>(ThresholdDirection::below);
    run_pipeline(grid.get(), settings, state);
    ASSERT_EQ(state.kept_components.size(), 1u);
    EXPECT_NEAR(state.kept_components[0].volume, 21 * 20.0, 1.0);
    EXPECT_NEAR(grid->getPlaneByName("flat")->value(20, 20), 20.0, 0.01);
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

// Bumps of random size and height on a tilted, noisy substrate, the same for
// the same seed: one near the centre of every cell x cell square (cell >= 16).
std::unique_ptr<BCGrid> random_bumps(int w, int h, unsigned seed, double scale, int cell = 16)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Bump {
        double x, y, r, height;
    };
    // Column of cells by column.
    std::vector<Bump> bumps;
    const int half = cell / 2, columns = w / cell, rows = h / cell;
    for (int cx = half; cx + half <= w; cx += cell)
        for (int cy = half; cy + half <= h; cy += cell)
            bumps.push_back(
                {cx + 4 * (unit(rng) - 0.5), cy + 4 * (unit(rng) - 0.5), 1.5 + unit(rng) * 2, 1.0 + unit(rng) * 1.5});
    // A bump reaches 3 radii (at most 10.5) from a centre at most 2 off its
    // cell's: only the cells within one of the sample's own can add to it,
    // and they are summed in the order of the whole list.
    auto grid = make_grid(w, h, [&](int x, int y) {
        double v = 0.001 * x - 0.002 * y + 0.05 * unit(rng);
        for (int i = std::max(x / cell - 1, 0); i <= std::min(x / cell + 1, columns - 1); ++i)
            for (int j = std::max(y / cell - 1, 0); j <= std::min(y / cell + 1, rows - 1); ++j) {
                const Bump& b = bumps[static_cast<std::size_t>(i) * rows + j];
                const double d2 = (x - b.x) * (x - b.x) + (y - b.y) * (y - b.y);
                if (d2 < 9 * b.r * b.r) v += b.height * std::exp(-d2 / (2 * b.r * b.r));
            }
        return v / scale;
    });
    grid->firstPlane()->scale = scale;
    return grid;
}

struct FormsCase {
    const char* name;
    int width, height, cell;
    double scale;
    int median_filter;
    float height_threshold, dilation, min_norm_volume, max_norm_volume;
};

void PrintTo(const FormsCase& c, std::ostream* os) { *os << c.name; }

class PipelineForms : public ::testing::TestWithParam<FormsCase> {};

// The whole chain in its fast and its plain forms on the same random image,
// run twice (the second run reuses every output plane): the same planes bit
// for bit and the same records. Planes of 256 K samples or more have their
// rows split over two threads: 512 x 512 is the smallest square that is, its
// bumps spaced out so that the plain growth (every object against every
// boundary sample) stays quick under the sanitizers.
TEST_P(PipelineForms, FastAndPlainChainsAgree)
{
    const FormsCase& c = GetParam();
    auto fast = random_bumps(c.width, c.height, 5, c.scale, c.cell);
    auto plain = random_bumps(c.width, c.height, 5, c.scale, c.cell);
    AnalysisState fast_state, plain_state;
    fast_state.substrate_points = plain_state.substrate_points = seed_substrate_points(c.width, c.height);
    plain_state.options.form = StepForm::plain;
    PipelineSettings settings;
    settings.substrate_fit = 0;
    settings.median_filter = c.median_filter;
    settings.height_threshold = c.height_threshold;
    settings.dilation = c.dilation;
    settings.min_norm_volume = c.min_norm_volume;
    settings.max_norm_volume = c.max_norm_volume;
    for (int run = 0; run < 2; ++run) {
        run_pipeline(fast.get(), settings, fast_state);
        run_pipeline(plain.get(), settings, plain_state);
        ASSERT_GT(fast_state.component_list.size(), 3u);
        expect_same_planes(*fast, *plain);
        expect_same_records(fast_state.component_list, plain_state.component_list);
        expect_same_records(fast_state.kept_components, plain_state.kept_components);
        if (run == 0 && c.min_norm_volume > 0.0f) {
            EXPECT_LT(fast_state.kept_components.size(), fast_state.component_list.size());
        }
        settings.height_threshold *= 0.9f;
        settings.min_norm_volume = 0.0f;
    }
}

INSTANTIATE_TEST_SUITE_P(RandomImages, PipelineForms,
                         ::testing::Values(FormsCase{"defaults", 96, 80, 16, 1.0, 1, 0.4f, 0.0f, 0.0f, 1.0f},
                                           FormsCase{"no_median_dilated", 90, 70, 16, 1.0, 0, 0.3f, 2.0f, 0.1f, 0.9f},
                                           FormsCase{"scaled_dilated", 70, 90, 16, 0.37, 1, 0.35f, 1.5f, 0.05f, 0.8f},
                                           FormsCase{"large_two_threads", 512, 512, 32, 1.0, 1, 0.3f, 2.0f, 0.1f,
                                                     0.9f}),
                         [](const ::testing::TestParamInfo<FormsCase>& info) { return std::string(info.param.name); });

// A child made by fork() has no copy of the thread that takes the second
// half of each row pass: it runs the chain on its own thread, to the same
// result, instead of waiting for a thread that is not there.
TEST(RunPipeline, AForkedChildRunsTheChainAlone)
{
    auto grid = random_bumps(640, 480, 3, 1.0);
    AnalysisState state;
    state.substrate_points = seed_substrate_points(640, 480);
    PipelineSettings settings;
    settings.substrate_fit = 0;
    run_pipeline(grid.get(), settings, state);  // the helper thread is running now
    const std::size_t kept = state.kept_components.size();
    ASSERT_GT(kept, 100u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);
        AnalysisState again;
        again.substrate_points = state.substrate_points;
        run_pipeline(grid.get(), settings, again);
        _exit(again.kept_components.size() == kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ORVISK_PLAIN=1 makes every plain form the default of a run (the test
// command runs these tests once with it).
TEST(RunPipeline, TheProcessDefaultFollowsOrviskPlain)
{
    const char* plain = std::getenv("ORVISK_PLAIN");
    const bool asked = plain != nullptr && std::string(plain) == "1";
    const AnalysisOptions options;
    EXPECT_EQ(options.form, asked ? StepForm::plain : StepForm::fast);
    EXPECT_EQ(options.row_threads, !asked);
}

// A run that turns the row helper off (a batch with a file on every
// processor) gets the planes and records of a two-thread run to the bit.
TEST(RunPipeline, RowPassesOnOneThreadGiveTheSamePlanes)
{
    auto two = random_bumps(640, 480, 3, 1.0);
    auto one = random_bumps(640, 480, 3, 1.0);
    AnalysisState two_state, one_state;
    two_state.substrate_points = one_state.substrate_points = seed_substrate_points(640, 480);
    PipelineSettings settings;
    settings.substrate_fit = 0;
    two_state.options.row_threads = true;
    one_state.options.row_threads = false;
    run_pipeline(two.get(), settings, two_state);
    run_pipeline(one.get(), settings, one_state);
    ASSERT_GT(one_state.kept_components.size(), 100u);
    expect_same_planes(*two, *one);
    expect_same_records(two_state.component_list, one_state.component_list);
}

struct LeanCase {
    const char* name;
    int median_filter, substrate_fit;
    std::vector<std::string> keep;
};

void PrintTo(const LeanCase& c, std::ostream* os) { *os << c.name; }

class LeanRun : public ::testing::TestWithParam<LeanCase> {};

// A lean run gives up each plane once the chain has read it, unless kept
// (the result, thresholded_components, always stays):
// the kept planes and the records are those of a full run to the bit, the
// others are gone. 320 x 240 planes (300 KiB) come from the kernel, so the
// retired blocks are handed on with their padding zeroed again.
TEST_P(LeanRun, KeepsWhatItIsAskedForBitForBit)
{
    const LeanCase& c = GetParam();
    auto full = random_bumps(320, 240, 9, 1.0);
    auto lean = random_bumps(320, 240, 9, 1.0);
    prepare_data_planes(*full);
    prepare_data_planes(*lean);
    AnalysisState full_state, lean_state;
    full_state.substrate_points = lean_state.substrate_points = seed_substrate_points(320, 240);
    lean_state.options.lean = true;
    lean_state.options.keep = c.keep;
    PipelineSettings settings;
    settings.median_filter = c.median_filter;
    settings.substrate_fit = c.substrate_fit;
    run_pipeline(full.get(), settings, full_state);
    run_pipeline(lean.get(), settings, lean_state);
    ASSERT_GT(full_state.kept_components.size(), 100u);
    expect_same_records(lean_state.component_list, full_state.component_list);
    expect_same_records(lean_state.kept_components, full_state.kept_components);
    EXPECT_EQ(lean_state.threshold_height, full_state.threshold_height);
    for (const std::string& name : kPipelinePlanes) {
        const BCPlane* kept = lean->getPlaneByName(name);
        const BCPlane* reference = full->getPlaneByName(name);
        const bool asked = std::find(c.keep.begin(), c.keep.end(), name) != c.keep.end() ||
                           name == "thresholded_components";  // the result stays
        if (!asked || reference == nullptr) {
            EXPECT_EQ(kept, nullptr) << name;
            continue;
        }
        ASSERT_NE(kept, nullptr) << name;
        EXPECT_EQ(kept->scale, reference->scale) << name;
        for (int y = 0; y < 240; ++y)
            ASSERT_EQ(0, std::memcmp(kept->values() + kept->index(0, y), reference->values() + reference->index(0, y),
                                     320 * sizeof(float)))
                << name << " row " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, LeanRun,
    ::testing::Values(LeanCase{"results_only", 1, 1, {"thresholded_components"}},
                      LeanCase{"flat_and_labels", 1, 1, {"flat", "thresholded_components"}},
                      LeanCase{"raw_data_levelled", 1, 0, {"substrate", "median_filter", "thresholded_components"}},
                      LeanCase{"no_median", 0, 1, {"data", "height_threshold", "connected_components"}},
                      LeanCase{"nothing_kept", 1, 1, {}}),
    [](const ::testing::TestParamInfo<LeanCase>& info) { return std::string(info.param.name); });

}  // namespace
