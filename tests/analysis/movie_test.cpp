// Drift between movie frames and the linking of objects into tracks.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fixtures.h"
#include "movie_drift.h"
#include "movie_tracks.h"

namespace {

struct AssignmentCase {
    const char* label;
    std::vector<std::vector<double>> cost;
    std::vector<int> expected;
};

// The optimum, not the greedy choice; more columns or more rows; forbidden
// pairs left unassigned.
TEST(OptimalAssignment, FindsTheLeastTotalCost)
{
    const double no = 1e15;
    const std::vector<AssignmentCase> cases = {
        {"greedy_would_fail", {{1, 2}, {1, 100}}, {1, 0}},
        {"three_by_three", {{4, 1, 3}, {2, 0, 5}, {3, 2, 2}}, {1, 0, 2}},
        {"more_columns", {{5, 1, 9}, {1, 5, 9}}, {1, 0}},
        {"more_rows", {{5, 1}, {1, 5}, {0, 0}}, {1, -1, 0}},
        {"forbidden_pair_stays_open", {{no, 3}, {no, 1}}, {-1, 1}},
        {"all_forbidden", {{no}}, {-1}},
    };
    for (const AssignmentCase& c : cases) EXPECT_EQ(optimal_assignment(c.cost, no), c.expected) << c.label;
}

TEST(MovieTracker, LinksByNearestTotalWithinTheStepAndAcrossGaps)
{
    MovieTracker tracker({5.0, 1});
    EXPECT_EQ(tracker.add_frame(1, {{0, 0}, {10, 0}}), (std::vector<long>{1, 2}));
    // Swapped order, small moves: the ids follow the objects.
    EXPECT_EQ(tracker.add_frame(2, {{11, 1}, {1, 0}}), (std::vector<long>{2, 1}));
    // Object 1 jumps beyond the step: a new track; object 2 missing.
    EXPECT_EQ(tracker.add_frame(3, {{30, 0}}), (std::vector<long>{3}));
    // Object 2 back after one missing frame (within the gap, 2 frames x 5 nm).
    EXPECT_EQ(tracker.add_frame(4, {{12, 3}, {31, 0}}), (std::vector<long>{2, 3}));
    // Track 1 has now missed two frames: gone.
    EXPECT_EQ(tracker.add_frame(5, {{1, 0}}), (std::vector<long>{4}));
    EXPECT_EQ(tracker.track_count(), 4);
}

// A track last seen at the border waits the edge gap, and then takes back only
// an object at the border within the step x the square root of the frames spanned.
TEST(MovieTracker, TracksAtTheBorderWaitTheEdgeGapForAnObjectAtTheBorder)
{
    MovieTracker tracker({5.0, 1, 20});
    EXPECT_EQ(tracker.add_frame(1, {{0, 0, true}, {50, 50}}), (std::vector<long>{1, 2}));
    // Nine frames later (beyond the gap of 1): the border track takes the
    // border object 14 nm away (reach 5 x 3 = 15 nm); the inner track is gone.
    EXPECT_EQ(tracker.add_frame(10, {{14, 0, true}, {51, 50}}), (std::vector<long>{1, 3}));
    // Beyond the gap an object off the border is never taken.
    EXPECT_EQ(tracker.add_frame(19, {{15, 0, false}}), (std::vector<long>{4}));
    // Nor one at the border beyond the reach (5 x sqrt(18) = 21.2 nm after 18 frames).
    EXPECT_EQ(tracker.add_frame(28, {{14, 22, true}}), (std::vector<long>{5}));
    // Within it, it is.
    EXPECT_EQ(tracker.add_frame(29, {{14, 21, true}, {14, 22, true}}), (std::vector<long>{1, 5}));
}

// A particle touching the border (a sighting, not kept) keeps its track: the
// track goes on through frames where only the sighting is seen and takes the
// particle back when it is kept again; sightings start no track.
TEST(MovieTracker, SightingsAtTheBorderCarryATrackAndStartNone)
{
    MovieTracker tracker({5.0, 1});
    EXPECT_EQ(tracker.add_frame(1, {{10, 10, true}}), (std::vector<long>{1}));
    for (long frame = 2; frame <= 10; ++frame)
        EXPECT_EQ(tracker.add_frame(frame, {}, {{10.0 - frame * 0.5, 10, true}, {90, 90, true}}), std::vector<long>{})
            << frame;
    // Eight frames beyond the gap, yet the track was seen at the border throughout.
    EXPECT_EQ(tracker.add_frame(11, {{6, 10, true}, {90, 91}}), (std::vector<long>{1, 2}));
    EXPECT_EQ(tracker.track_count(), 2);
}

// With a limit on the change of height, a particle that vanishes is not taken
// over by a taller one appearing beside it; one of its own height is linked,
// and a sighting (no height known) is not held to the limit.
TEST(MovieTracker, TheHeightLimitKeepsAnotherParticleOffTheTrack)
{
    for (const double limit : {0.0, 1.0}) {
        MovieTracker tracker({5.0, 1, 0, false, limit});
        EXPECT_EQ(tracker.add_frame(1, {{0, 0, false, 4.0}, {50, 0, false, 4.0}}), (std::vector<long>{1, 2}));
        EXPECT_EQ(tracker.add_frame(2, {{1, 0, false, 5.5}, {51, 0, false, 4.8}}),
                  (std::vector<long>{limit > 0 ? 3L : 1L, 2}))
            << limit;
        EXPECT_EQ(tracker.add_frame(3, {}, {{52, 0, true}}), std::vector<long>{});
        EXPECT_EQ(tracker.add_frame(4, {{53, 0, false, 4.2}}), (std::vector<long>{2})) << limit;
    }
}

// The pieces of the border region inside the outermost ring, each with its
// plain centre; a sample touching one by a corner joins it only with
// 8-connectivity. Labels: '#' the
// border region, '.' background, 'o' a kept object.
TEST(BorderPieces, FindsEachPieceInsideTheRingWithItsCentre)
{
    const std::vector<std::string> rows = {
        "##########",  //
        "#.##.....#",  //
        "#.##..o..#",  //
        "#.....o..#",  //
        "#.......##",  //
        "#........#",  //
        "##.......#",  //
        "#.#......#",  //
        "#........#",  //
        "##########",
    };
    auto grid = make_grid(10, 10, [&](int x, int y) {
        const char c = rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
        return c == '#' ? -1.0 : c == 'o' ? 0.0 : -3.0;
    });
    const BCPlane& labels = *grid->getPlaneByName("data");
    const std::vector<TrackPoint> four = border_pieces(labels, Connectivity::four);
    ASSERT_EQ(four.size(), 3u);
    EXPECT_DOUBLE_EQ(four[0].x, 2.5);  // the 2 x 2 block at the top
    EXPECT_DOUBLE_EQ(four[0].y, 1.5);
    EXPECT_DOUBLE_EQ(four[1].x, 8.0);  // the sample at the right
    EXPECT_DOUBLE_EQ(four[1].y, 4.0);
    EXPECT_DOUBLE_EQ(four[2].x, 1.0);  // at the left, without the sample at its corner
    EXPECT_DOUBLE_EQ(four[2].y, 6.0);
    for (const TrackPoint& p : four) EXPECT_TRUE(p.at_edge);
    const std::vector<TrackPoint> eight = border_pieces(labels, Connectivity::eight);
    ASSERT_EQ(eight.size(), 3u);
    EXPECT_DOUBLE_EQ(eight[2].x, 1.5);
    EXPECT_DOUBLE_EQ(eight[2].y, 6.5);
}

// Diffusive reach: a gap of 3 frames spans sqrt(4) = 2 steps, not 4.
TEST(MovieTracker, DiffusiveReachGrowsWithTheSquareRootOfTheFramesSpanned)
{
    for (const bool diffusive : {false, true}) {
        MovieTracker tracker({5.0, 3, 0, diffusive});
        tracker.add_frame(1, {{0, 0}});
        EXPECT_EQ(tracker.add_frame(5, {{15, 0}}), (std::vector<long>{diffusive ? 2L : 1L})) << diffusive;
    }
}

// A textured frame shifted by known sub-sample amounts, with noise.
TEST(FrameShift, RecoversAKnownShiftWithinATenthOfASampleWhateverTheParticlesDo)
{
    const int n = 128;
    std::mt19937 engine(7);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    struct Bump {
        double x, y, sigma, height;
    };
    std::vector<Bump> bumps;
    for (int i = 0; i < 250; ++i)
        bumps.push_back(
            {uniform(engine) * 160 - 16, uniform(engine) * 160 - 16, 2 + 3 * uniform(engine), uniform(engine) - 0.5});
    auto render = [&](double dx, double dy) {
        std::vector<float> frame(static_cast<std::size_t>(n) * n);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                double h = 0.02 * normal(engine) + 0.01 * x;
                for (const Bump& b : bumps) {
                    const double r2 = (x - b.x - dx) * (x - b.x - dx) + (y - b.y - dy) * (y - b.y - dy);
                    if (r2 < 9 * b.sigma * b.sigma) h += b.height * std::exp(-r2 / (2 * b.sigma * b.sigma));
                }
                frame[static_cast<std::size_t>(y) * n + x] = static_cast<float>(h);
            }
        return frame;
    };
    const std::vector<float> first = render(0, 0);
    for (const auto& shift : {std::pair<double, double>{0.0, 0.0}, {0.37, -0.21}, {1.6, 0.8}, {-2.3, 1.15}}) {
        const FrameShift found = estimate_frame_shift(first, render(shift.first, shift.second), n, n);
        EXPECT_NEAR(found.dx, shift.first, 0.1) << shift.first << ", " << shift.second;
        EXPECT_NEAR(found.dy, shift.second, 0.1) << shift.first << ", " << shift.second;
    }
    EXPECT_DOUBLE_EQ(estimate_frame_shift(first, first, 3, 3).dx, 0.0);  // too small: no shift

    // Tall particles that ride the stage and wander on it: one vanishes, one
    // appears. Prepared frames, estimated jointly.
    std::vector<Bump> particles;
    for (int i = 0; i < 12; ++i)
        particles.push_back({8 + uniform(engine) * 112, 8 + uniform(engine) * 112, 2.5, 4 + 2 * uniform(engine)});
    auto with_particles = [&](std::vector<float> frame, std::size_t from, std::size_t to, double dx, double dy,
                              double wander) {
        for (std::size_t i = from; i < to; ++i) {
            const Bump& p = particles[i];
            const double px = p.x + dx + wander * normal(engine), py = p.y + dy + wander * normal(engine);
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    const double r2 = (x - px) * (x - px) + (y - py) * (y - py);
                    frame[static_cast<std::size_t>(y) * n + x] +=
                        static_cast<float>(p.height * std::exp(-r2 / (2 * p.sigma * p.sigma)));
                }
        }
        return frame;
    };
    const PreparedFrame earlier = prepare_frame(with_particles(first, 0, 11, 0.0, 0.0, 0.0), n, n);
    for (const auto& shift : {std::pair<double, double>{0.3, -0.2}, {-0.45, 0.35}}) {
        const PreparedFrame later = prepare_frame(
            with_particles(render(shift.first, shift.second), 1, 12, shift.first, shift.second, 1.0), n, n);
        const FrameShift found = estimate_frame_shift_jointly(earlier, later);
        EXPECT_NEAR(found.dx, shift.first, 0.1) << shift.first << ", " << shift.second;
        EXPECT_NEAR(found.dy, shift.second, 0.1) << shift.first << ", " << shift.second;
    }
}

}  // namespace
