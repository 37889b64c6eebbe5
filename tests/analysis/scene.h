// A synthetic data image with three known objects on a level substrate, run
// through the pipeline: a bar along x (label 0), a cone (label 1) and a bar
// along y (label 2). Heights are small integers, and each object is symmetric
// about its centre sample, so centroids and self-fits come out exact.
#ifndef ORVISK_TESTS_ANALYSIS_SCENE_H
#define ORVISK_TESTS_ANALYSIS_SCENE_H

#include <cstdlib>
#include <memory>

#include "fixtures.h"
#include "pipeline.h"

inline double scene_bar(int dx, int dy)
{
    if (std::abs(dx) > 4 || std::abs(dy) > 1) return 0.0;
    return (dy == 0 ? 4.0 : 2.0) + (4 - std::abs(dx));
}

inline double scene_cone(int dx, int dy)
{
    const int r = std::max(std::abs(dx), std::abs(dy));
    return r > 2 ? 0.0 : 3.0 - r;
}

constexpr int kSceneSize = 96;
constexpr int kBarX = 24, kBarY = 30;
constexpr int kConeX = 40, kConeY = 70;
constexpr int kTurnedX = 60, kTurnedY = 30;

inline double scene_height(int x, int y)
{
    return scene_bar(x - kBarX, y - kBarY) + scene_cone(x - kConeX, y - kConeY) + scene_bar(y - kTurnedY, x - kTurnedX);
}

struct Scene {
    std::unique_ptr<BCGrid> grid;
    AnalysisState state;
    PipelineSettings settings;

    Scene()
    {
        grid = make_grid(kSceneSize, kSceneSize, scene_height);
        settings.substrate_fit = 0;
        settings.height_threshold = 0.1f;
        state.substrate_points = seed_substrate_points(kSceneSize, kSceneSize);
        run_pipeline(grid.get(), settings, state);
    }
};

#endif
