// Exact selection by counting into bins, against a full sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "rank_select.h"

namespace {

// The selection gives what a sort gives, at the ranks the report's colour
// scale and the drift's median ask for and at the ends: values spread evenly, skewed, with spikes
// that crowd the rest into one bin, many ties, all alike, and few. One
// working vector throughout, as a worker keeps it from call to call.
TEST(RankSelect, ValueOfRankIsTheSortedValue)
{
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(1.0f, 0.3f);
    std::exponential_distribution<float> exponential(2.0f);
    const auto values = [&](std::size_t count, auto draw) {
        std::vector<float> v(count);
        for (float& x : v) x = draw();
        return v;
    };
    std::vector<float> spiked = values(65536, [&] { return normal(rng); });
    for (std::size_t i = 0; i < 200; ++i) spiked[rng() % spiked.size()] = i % 2 ? 1e30f : -3e29f;
    const struct {
        const char* name;
        std::vector<float> values;
    } cases[] = {
        {"normal", values(65536, [&] { return normal(rng); })},
        {"exponential", values(65537, [&] { return exponential(rng); })},
        {"spikes", spiked},
        {"three values", values(40000, [&] { return static_cast<float>(rng() % 3); })},
        {"all alike", std::vector<float>(3000, -2.5f)},
        {"few", values(7, [&] { return normal(rng); })},
        {"one", {4.0f}},
    };
    std::vector<float> kept;
    for (const auto& c : cases) {
        std::vector<float> sorted = c.values;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        for (const std::size_t k : {std::size_t{0}, static_cast<std::size_t>(0.005 * (n - 1)),
                                    static_cast<std::size_t>(0.995 * (n - 1)), n / 2, n - 1})
            EXPECT_EQ(value_of_rank(c.values.data(), n, sorted.front(), sorted.back(), k, kept), sorted[k])
                << c.name << ", rank " << k;
    }
}

}  // namespace
