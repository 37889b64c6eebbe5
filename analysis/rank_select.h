// Exact selection: the value a sort would place at a given rank, found by
// counting into bins rather than by ordering everything.
#ifndef ORVISK_ANALYSIS_RANK_SELECT_H
#define ORVISK_ANALYSIS_RANK_SELECT_H

#include <cstddef>
#include <vector>

// The value of rank k (0 the least, k < count) among the `count` values at
// `from`, all finite and within least .. greatest, as a sort would place it
// (percentiles, medians). `kept` is working memory, best kept from
// call to call.
float value_of_rank(const float* from, std::size_t count, float least, float greatest, std::size_t k,
                    std::vector<float>& kept);

#endif
