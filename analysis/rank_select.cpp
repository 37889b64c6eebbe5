#include "rank_select.h"

#include <algorithm>
#include <array>
#include <cstdint>

// The values are counted into bins evenly over their range and only the bin
// holding rank k is kept (in `kept`), again until few are left; each round
// drops at least the least or the greatest value, and costs two passes where
// a selection by comparisons costs several.
float value_of_rank(const float* from, std::size_t count, float least, float greatest, std::size_t k,
                    std::vector<float>& kept)
{
    constexpr std::size_t kBins = 2048, kFew = 512;
    std::array<std::uint32_t, kBins> counts;
    for (;;) {
        if (!(greatest > least)) return least;
        if (count <= kFew) {
            if (from != kept.data()) {
                if (kept.size() < count) kept.resize(count);
                std::copy(from, from + count, kept.begin());
            }
            std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k),
                             kept.begin() + static_cast<std::ptrdiff_t>(count));
            return kept[k];
        }
        // Monotone in the value: the least lands in bin 0, the greatest in the last.
        const double low = least, per_bin = kBins / (static_cast<double>(greatest) - low);
        const auto bin = [&](float v) {
            return std::min(kBins - 1, static_cast<std::size_t>((static_cast<double>(v) - low) * per_bin));
        };
        counts.fill(0);
        for (std::size_t i = 0; i < count; ++i) ++counts[bin(from[i])];
        std::size_t chosen = 0;
        while (k >= counts[chosen]) k -= counts[chosen++];
        // The chosen bin's values, written over the front of `kept` (when
        // they are read from it, never ahead of the reading). Its storage
        // only grows, so it is not cleared afresh for each file.
        if (from != kept.data() && kept.size() < counts[chosen]) kept.resize(counts[chosen]);
        float* to = kept.data();
        least = greatest;
        greatest = static_cast<float>(low);
        for (std::size_t i = 0; i < count; ++i) {
            const float v = from[i];
            if (bin(v) != chosen) continue;
            *to++ = v;
            least = std::min(least, v);
            greatest = std::max(greatest, v);
        }
        count = static_cast<std::size_t>(to - kept.data());
        from = kept.data();
    }
}
