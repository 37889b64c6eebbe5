// Watershed splitting on generated scenes: touching pairs of particles come
// apart, single particles (round or elongated, with noise) stay whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "BCGrid.h"
#include "segmentation.h"
#include "splitting.h"

namespace {

constexpr double kProminence = 0.3;  // nm, the setting's default

struct Particle {
    double x, y, height, sigma_x, sigma_y, angle;
};

struct Scene {
    std::unique_ptr<BCGrid> grid;
    // The particle groups: one or two particles each, and the sample at the
    // top of each particle.
    std::vector<std::vector<std::pair<int, int>>> groups;
};

// Groups of particles on a grid of cells 48 samples wide: in every cell one
// particle (up to twice as long as wide) or a touching pair of one kind
// (heights within 10 % of each other, 3 .. 3.6 sigma apart, so that they
// meet well above the 0.5 nm threshold), heights 1.6 .. 2.4 nm, widths
// (Gaussian sigma) 3 .. 4.5 samples, and 0.12 nm of noise on everything.
Scene draw(int groups_across, bool pairs, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.12);
    const int side = groups_across * 48;
    Scene scene;
    scene.grid = std::make_unique<BCGrid>(side, side, 0.0, side - 1.0, 0.0, side - 1.0, 1);
    std::vector<Particle> particles;
    for (int gy = 0; gy < groups_across; ++gy) {
        for (int gx = 0; gx < groups_across; ++gx) {
            const double cx = gx * 48 + 24 + unit(rng) * 4 - 2, cy = gy * 48 + 24 + unit(rng) * 4 - 2;
            const double sigma = 3.0 + 1.5 * unit(rng);
            std::vector<std::pair<int, int>> tops;
            if (pairs) {
                const double apart = sigma * (3.0 + 0.6 * unit(rng)), turn = unit(rng) * 3.14159265;
                const double kind_height = 1.7 + 0.6 * unit(rng);
                for (const double side_sign : {-0.5, 0.5}) {
                    const double px = cx + side_sign * apart * std::cos(turn), py = cy + side_sign * apart * std::sin(turn);
                    particles.push_back({px, py, kind_height * (0.95 + 0.1 * unit(rng)), sigma, sigma, 0});
                    tops.push_back({static_cast<int>(std::lround(px)), static_cast<int>(std::lround(py))});
                }
            } else {
                const double elongation = 1.0 + unit(rng);  // up to twice as long as wide
                particles.push_back({cx, cy, 1.6 + 0.8 * unit(rng), sigma * elongation, sigma, unit(rng) * 3.14159265});
                tops.push_back({static_cast<int>(std::lround(cx)), static_cast<int>(std::lround(cy))});
            }
            scene.groups.push_back(tops);
        }
    }
    std::vector<double> heights(static_cast<std::size_t>(side) * side);
    for (double& h : heights) h = noise(rng);
    for (const Particle& p : particles) {
        const int reach = static_cast<int>(5 * std::max(p.sigma_x, p.sigma_y)) + 1;
        for (int y = std::max(0, static_cast<int>(p.y) - reach); y <= std::min(side - 1, static_cast<int>(p.y) + reach); ++y)
            for (int x = std::max(0, static_cast<int>(p.x) - reach); x <= std::min(side - 1, static_cast<int>(p.x) + reach);
                 ++x) {
                const double dx = x - p.x, dy = y - p.y;
                const double u = dx * std::cos(p.angle) + dy * std::sin(p.angle);
                const double v = -dx * std::sin(p.angle) + dy * std::cos(p.angle);
                heights[static_cast<std::size_t>(y) * side + x] +=
                    p.height * std::exp(-0.5 * (u * u / (p.sigma_x * p.sigma_x) + v * v / (p.sigma_y * p.sigma_y)));
            }
    }
    BCPlane* flat = scene.grid->addNewPlane("flat", "nm", 0);
    BCPlane* mask = scene.grid->addNewPlane("height_threshold", "", 0);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double h = heights[static_cast<std::size_t>(y) * side + x];
            flat->setValue(x, y, static_cast<float>(h));
            mask->setValue(x, y, h >= 0.5 ? 1.0f : 0.0f);
        }
    }
    calculate_connected_components(scene.grid.get(), "height_threshold", "connected_components", 0.0f);
    return scene;
}

float label_at(const Scene& scene, std::pair<int, int> at)
{
    return scene.grid->getPlaneByName("connected_components")->value(at.first, at.second);
}

// How many groups the split leaves in two parts (pairs) or in more than one
// (singles): every group is one object before the split.
int split_groups(Scene& scene)
{
    for (const auto& tops : scene.groups) {
        std::set<float> before;
        for (const auto& top : tops) before.insert(label_at(scene, top));
        EXPECT_EQ(before.size(), 1u);
    }
    BCPlane* labels = scene.grid->getPlaneByName("connected_components");
    std::map<float, int> samples_before;
    const int side = scene.grid->num_x;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) ++samples_before[labels->value(x, y)];
    split_touching_objects(scene.grid.get(), "flat", "connected_components", kProminence, Connectivity::four);
    int parts_total = 0, split = 0;
    std::map<float, int> samples_after;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) ++samples_after[labels->value(x, y)];
    for (const auto& tops : scene.groups) {
        std::set<float> after;
        for (const auto& top : tops) after.insert(label_at(scene, top));
        if (after.size() == tops.size() && tops.size() > 1) ++split;
        parts_total += static_cast<int>(after.size());
    }
    // Object samples stay object samples; the rest keep their labels.
    int objects_before = 0, objects_after = 0;
    for (const auto& [label, count] : samples_before)
        if (label >= 0) objects_before += count;
        else EXPECT_EQ(samples_after[label], count);
    for (const auto& [label, count] : samples_after)
        if (label >= 0) objects_after += count;
    EXPECT_EQ(objects_before, objects_after);
    (void)parts_total;
    return split;
}

TEST(Splitting, TouchingPairsComeApart)
{
    Scene pairs = draw(10, true, 7);  // 100 pairs: 200 particles
    const int split = split_groups(pairs);
    EXPECT_GE(split, 95) << split << " of 100 touching pairs split";
    RecordProperty("pairs_split", split);
}

TEST(Splitting, SingleParticlesStayWhole)
{
    Scene singles = draw(10, false, 8);  // 100 single particles, up to 2:1 long
    BCPlane* labels = singles.grid->getPlaneByName("connected_components");
    std::set<float> before;
    const int side = singles.grid->num_x;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (labels->value(x, y) >= 0) before.insert(labels->value(x, y));
    split_groups(singles);
    std::set<float> after;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (labels->value(x, y) >= 0) after.insert(labels->value(x, y));
    EXPECT_LE(after.size(), before.size() + 2) << after.size() - before.size() << " singles split";
}

// Without a second peak nothing changes, to the labels' numbers.
TEST(Splitting, ObjectsWithOnePeakKeepTheirLabels)
{
    Scene singles = draw(3, false, 9);
    BCPlane* labels = singles.grid->getPlaneByName("connected_components");
    std::vector<float> before;
    const int side = singles.grid->num_x;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) before.push_back(labels->value(x, y));
    split_touching_objects(singles.grid.get(), "flat", "connected_components", kProminence, Connectivity::four);
    std::size_t n = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) ASSERT_EQ(labels->value(x, y), before[n++]) << x << "," << y;
}

}  // namespace
