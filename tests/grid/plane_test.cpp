// The plane and grid data model: padded layout, changed rectangle, min/max
// caching, resizing and the plane list.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "BCGrid.h"
#include "ProgramRun.h"

namespace {

struct LayoutCase {
    int nx, ny;
    int stride, height, pad_x_low, pad_x_high, pad_y_low, pad_y_high;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.nx << 'x' << c.ny; }

class PaddedLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PaddedLayout, CentresTheDataBlockWithTheOddCellHigh)
{
    const LayoutCase c = GetParam();
    BCGrid grid(static_cast<int16_t>(c.nx), static_cast<int16_t>(c.ny), 0, 1, 0, 1, 1);
    BCPlane* plane = grid.addNewPlane("p", "nm", 0);
    EXPECT_EQ(plane->stride(), c.stride);
    EXPECT_EQ(plane->paddedHeight(), c.height);
    EXPECT_EQ(plane->pad_x_low, c.pad_x_low);
    EXPECT_EQ(plane->pad_x_high, c.pad_x_high);
    EXPECT_EQ(plane->pad_y_low, c.pad_y_low);
    EXPECT_EQ(plane->pad_y_high, c.pad_y_high);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PaddedLayout,
                         ::testing::Values(LayoutCase{5, 3, 8, 4, 1, 2, 0, 1}, LayoutCase{100, 1, 128, 1, 14, 14, 0, 0},
                                           LayoutCase{1, 2, 1, 2, 0, 0, 0, 0}, LayoutCase{0, 0, 1, 1, 0, 1, 0, 1},
                                           LayoutCase{64, 33, 64, 64, 0, 0, 15, 16}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             return std::to_string(info.param.nx) + "x" + std::to_string(info.param.ny);
                         });

TEST(Plane, SampleIndexFollowsThePaddedLayout)
{
    BCGrid grid(5, 3, 0, 1, 0, 1, 1);
    BCPlane* plane = grid.addNewPlane("p", "nm", 0);
    EXPECT_EQ(plane->index(4, 2), 21u);
    plane->setValue(4, 2, 7.5f);
    EXPECT_EQ(plane->values()[21], 7.5f);
    EXPECT_EQ(plane->value(4, 2), 7.5f);
    plane->scale = 2.0;
    EXPECT_EQ(plane->scaledValue(4, 2), 15.0);
}

TEST(Plane, ChangedRectangleGrowsWithWritesAndClearResetsIt)
{
    BCGrid grid(10, 10, 0, 1, 0, 1, 1);
    BCPlane* plane = grid.addNewPlane("p", "nm", 1);
    EXPECT_EQ(plane->changed_min_x, -1);
    plane->setValue(3, 7, 1.0f);
    EXPECT_EQ(plane->changed_min_x, 3);
    EXPECT_EQ(plane->changed_max_x, 3);
    EXPECT_EQ(plane->changed_min_y, 7);
    EXPECT_EQ(plane->changed_max_y, 7);
    plane->setValue(1, 9, 1.0f);
    EXPECT_EQ(plane->changed_min_x, 1);
    EXPECT_EQ(plane->changed_max_y, 9);
    plane->clear();
    EXPECT_EQ(plane->changed_min_x, -1);
    EXPECT_EQ(plane->changed_max_x, -1);
    EXPECT_EQ(plane->changed_min_y, -1);
    EXPECT_EQ(plane->changed_max_y, -1);
    EXPECT_EQ(plane->value(3, 7), 0.0f);
}

TEST(Plane, BulkWritesLeaveTheSameStateAsSetValue)
{
    // Per sample (setValue and a zero time), through the array and a mark,
    // and by rows; the timed planes carry times inside and outside the rows.
    BCGrid grid(8, 8, 0, 1, 0, 1, 1);
    BCPlane* a = grid.addNewPlane("a", "nm", 1);
    BCPlane* b = grid.addNewPlane("b", "nm", 0);
    BCPlane* c = grid.addNewPlane("c", "nm", 1);
    for (BCPlane* p : {a, c}) {
        p->setTime(3, 2, 4, 5);
        p->setTime(7, 7, 6, 8);
    }
    for (BCPlane* p : {a, b, c}) p->minValue();
    const std::vector<float> row{1.0f, 2.0f, 3.0f, 4.0f};
    for (int y = 1; y <= 3; ++y) {
        for (int x = 2; x <= 5; ++x) {
            a->setValue(x, y, row[static_cast<std::size_t>(x - 2)]);
            a->setTime(x, y, 0, 0);
            b->values()[b->index(x, y)] = row[static_cast<std::size_t>(x - 2)];
        }
        c->setRow(2, y, row.data(), 4, true);
    }
    b->markWritten(2, 1, 5, 3);
    for (BCPlane* p : {a, b, c}) EXPECT_EQ(p->minmax_stale, 1);
    for (BCPlane* p : {b, c}) {
        EXPECT_EQ(a->changed_min_x, p->changed_min_x);
        EXPECT_EQ(a->changed_max_x, p->changed_max_x);
        EXPECT_EQ(a->changed_min_y, p->changed_min_y);
        EXPECT_EQ(a->changed_max_y, p->changed_max_y);
        EXPECT_EQ(a->maxValue(), p->maxValue());
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) EXPECT_EQ(a->value(x, y), p->value(x, y)) << x << ',' << y;
    }
    EXPECT_EQ(a->sec, c->sec);
    EXPECT_EQ(a->usec, c->usec);
    EXPECT_EQ(c->sec[7][7], 6);
    // Without zero_times, and with nothing to store, the times and state stay.
    c->setTime(3, 2, 4, 5);
    c->resetChangedRect();
    c->setRow(2, 2, row.data(), 4);
    c->setRow(0, 4, row.data(), 0);
    EXPECT_EQ(c->usec[3][2], 5);
    EXPECT_EQ(c->changed_min_y, 2);
    EXPECT_EQ(c->changed_max_y, 2);
}

TEST(Plane, MinMaxIsCachedUntilTheNextWrite)
{
    BCGrid grid(3, 2, 0, 1, 0, 1, 1);
    BCPlane* plane = grid.addNewPlane("p", "nm", 0);
    plane->setValue(0, 0, -2.0f);
    plane->setValue(2, 1, 5.0f);
    EXPECT_EQ(plane->minValue(), -2.0);
    EXPECT_EQ(plane->maxValue(), 5.0);
    EXPECT_EQ(plane->minmax_stale, 0);
    // A write behind the plane's back is not seen until a setValue marks it stale.
    plane->values()[plane->index(1, 1)] = 9.0f;
    EXPECT_EQ(plane->maxValue(), 5.0);
    plane->setValue(1, 0, 0.0f);
    EXPECT_EQ(plane->maxValue(), 9.0);
}

TEST(Plane, EmptyLatticeGivesTheSentinelRange)
{
    BCGrid grid(0, 4, 0, 1, 0, 1, 1);
    BCPlane* plane = grid.addNewPlane("p", "nm", 0);
    EXPECT_EQ(plane->minValue(), 1e33);
    EXPECT_EQ(plane->maxValue(), -1e33);
    EXPECT_EQ(plane->clear(), 0);
}

TEST(Plane, TimedComputeMinMaxSkipsUntimedSamplesButMinValueDoesNot)
{
    BCGrid grid(2, 2, 0, 1, 0, 1, 1);
    BCPlane* plane = grid.addNewPlane("p", "nm", 1);
    plane->setValue(0, 0, 3.0f);
    plane->setValue(1, 1, -1.0f);
    plane->computeMinMax();
    EXPECT_EQ(plane->min_value, 1e33);
    EXPECT_EQ(plane->max_value, -1e33);
    EXPECT_EQ(plane->minValue(), -1.0);
    plane->setTime(0, 0, 5, 6);
    plane->computeMinMax();
    EXPECT_EQ(plane->min_value, 3.0);
    EXPECT_EQ(plane->max_value, 3.0);
}

TEST(Plane, SetGridSizeKeepsValuesOnlyWhenTheSizeIsUnchanged)
{
    BCGrid grid(4, 4, 0, 1, 0, 1, 1);
    BCPlane* plane = grid.addNewPlane("p", "nm", 1);
    plane->setValue(1, 1, 2.0f);
    plane->setTime(1, 1, 3, 4);
    EXPECT_EQ(grid.setGridSize(4, 4), 0);
    EXPECT_EQ(plane->value(1, 1), 2.0f);
    EXPECT_EQ(grid.setGridSize(6, 5), 0);
    EXPECT_EQ(plane->num_x, 6);
    EXPECT_EQ(plane->stride(), 8);
    EXPECT_EQ(plane->changed_min_x, -1);
    for (int x = 0; x < 6; ++x)
        for (int y = 0; y < 5; ++y) {
            EXPECT_EQ(plane->value(x, y), 0.0f);
            EXPECT_EQ(plane->sec[x][y], 0);
            EXPECT_EQ(plane->usec[x][y], 0);
        }
}

TEST(Plane, CopyKeepsClassValuesTimestampsAndChangedRectangle)
{
    BCGrid grid(3, 3, 0, 1, 0, 1, 1);
    BCPlane* timed = grid.addNewPlane("t", "nA", 1);
    timed->setValue(2, 1, 4.0f);
    timed->setTime(2, 1, 10, 20);
    timed->scale = 0.5;
    BCPlane* copy = grid.addPlaneCopy(timed);
    EXPECT_EQ(copy->is_timed, 1);
    EXPECT_EQ(copy->name(), "t");
    EXPECT_EQ(copy->units(), "nA");
    EXPECT_EQ(copy->scale, 0.5);
    EXPECT_EQ(copy->value(2, 1), 4.0f);
    EXPECT_EQ(copy->sec[2][1], 10);
    EXPECT_EQ(copy->usec[2][1], 20);
    EXPECT_EQ(copy->changed_min_x, 2);
    EXPECT_EQ(copy->changed_max_y, 1);

    BCPlane* untouched = grid.addNewPlane("u", "nm", 0);
    BCPlane* plain_copy = grid.addPlaneCopy(untouched);
    EXPECT_EQ(plain_copy->is_timed, 0);
    EXPECT_EQ(plain_copy->changed_min_x, -1);  // the copy's own writes leave no trace
}

TEST(Plane, TimestampsTakeMemoryOnlyOnceANonZeroTimeIsSet)
{
    BCGrid grid(4, 3, 0, 1, 0, 1, 1);
    BCPlane* timed = grid.addNewPlane("t", "nm", 1);
    timed->setTime(1, 1, 0, 0);
    EXPECT_FALSE(timed->sec.stored());
    EXPECT_EQ(timed->usec[3][2], 0);
    timed->setTime(3, 2, 0, 7);
    ASSERT_TRUE(timed->sec.stored());
    EXPECT_EQ(timed->usec[3][2], 7);
    EXPECT_EQ(timed->sec[3][2], 0);
    EXPECT_EQ(timed->usec[1][1], 0);
    BCPlane* copy = grid.addPlaneCopy(timed);
    EXPECT_EQ(copy->usec[3][2], 7);
    EXPECT_EQ(copy->usec, timed->usec);
    timed->clear();
    EXPECT_EQ(timed->usec[3][2], 0);
    EXPECT_NE(copy->usec, timed->usec);
    // A table that was never stored equals one stored with zeros only.
    BCPlane* zeros = grid.addNewPlane("z", "nm", 1);
    zeros->setTime(0, 0, 5, 5);
    zeros->setTime(0, 0, 0, 0);
    EXPECT_EQ(zeros->sec, timed->sec);
}

TEST(Plane, LargePlanesReadZeroPaddingIncludedAndKeepTheirSamples)
{
    // 1500 x 700 pads to 2048 x 1024: a block from the kernel, mostly padding.
    for (int timed = 0; timed < 2; ++timed) {
        BCGrid grid(1500, 700, 0, 1, 0, 1, 1);
        BCPlane* plane = grid.addNewPlane("big", "nm", timed);
        const float* values = plane->values();
        for (std::size_t i = 0; i < std::size_t{2048} * 1024; i += 4093) ASSERT_EQ(values[i], 0.0f) << i;
        EXPECT_EQ(values[std::size_t{2048} * 1024 - 1], 0.0f);
        plane->setValue(1499, 699, 3.5f);
        BCPlane* copy = grid.addPlaneCopy(plane);
        EXPECT_EQ(copy->value(1499, 699), 3.5f);
        EXPECT_EQ(copy->value(0, 0), 0.0f);
        ASSERT_EQ(grid.setGridSize(2100, 5), 0);
        EXPECT_EQ(plane->value(2099, 4), 0.0f);
    }
}

TEST(Grid, PlaneLikeACopyButForTheSamples)
{
    BCGrid grid(5, 4, 0, 1, 0, 1, 1);
    for (int timed = 0; timed < 2; ++timed) {
        BCPlane* source = grid.addNewPlane("src", "pA", timed);
        source->setValue(4, 3, 2.0f);
        source->scale = 0.5;
        source->recorded_min = -3.0;
        BCPlane* like = grid.addPlaneLike(source);
        BCPlane* copy = grid.addPlaneCopy(source);
        EXPECT_EQ(like->next, copy);
        EXPECT_EQ(like->name(), copy->name());
        EXPECT_EQ(like->units(), copy->units());
        EXPECT_EQ(like->is_timed, copy->is_timed);
        EXPECT_EQ(like->scale, copy->scale);
        EXPECT_EQ(like->recorded_min, copy->recorded_min);
        EXPECT_EQ(like->changed_max_x, copy->changed_max_x);
        EXPECT_EQ(like->minmax_stale, copy->minmax_stale);
        EXPECT_EQ(like->value(4, 3), 0.0f);  // left for the caller to write
        EXPECT_EQ(copy->value(4, 3), 2.0f);
    }
    // Set timestamps or another lattice: copied in full.
    BCPlane* timed = grid.addNewPlane("timed", "nm", 1);
    timed->setValue(1, 1, 6.0f);
    timed->setTime(1, 1, 9, 9);
    BCPlane* like = grid.addPlaneLike(timed);
    EXPECT_EQ(like->value(1, 1), 6.0f);
    EXPECT_EQ(like->sec[1][1], 9);
}

// A retired plane's block serves the next plane made like one: the samples
// it wrote stay until the new owner writes them, its padding reads zero again
// even where the old owner wrote it. 40 x 30 lives on the heap; 2049 x 70
// pads to 4096 x 128, a block from the kernel whose padding holds whole pages.
TEST(Grid, RetiredPlaneLendsItsBlockWithZeroPadding)
{
    for (const auto& size : {std::pair<int, int>{40, 30}, std::pair<int, int>{2049, 70}}) {
        BCGrid grid(size.first, size.second, 0, 1, 0, 1, 1);
        BCPlane* old = grid.addNewPlane("old", "nm", 1);
        const std::size_t count = static_cast<std::size_t>(old->stride()) * old->paddedHeight();
        std::fill(old->values(), old->values() + count, 7.0f);  // padding too
        const float* block = old->values();
        grid.retirePlane("old");
        EXPECT_EQ(grid.getPlaneByName("old"), nullptr);

        BCPlane* source = grid.addNewPlane("src", "pA", 0);
        source->scale = 0.5;
        BCPlane* like = grid.addPlaneLike(source);
        ASSERT_EQ(like->values(), block) << size.first;
        EXPECT_EQ(like->scale, 0.5);
        std::size_t stale = 0, nonzero_padding = 0;
        for (int y = 0; y < like->paddedHeight(); ++y)
            for (int x = 0; x < like->stride(); ++x) {
                const bool data = x >= like->pad_x_low && x < like->pad_x_low + like->num_x &&
                                  y >= like->pad_y_low && y < like->pad_y_low + like->num_y;
                const float v = like->values()[static_cast<std::size_t>(y) * like->stride() + x];
                if (data) stale += v == 7.0f;
                if (!data) nonzero_padding += v != 0.0f;
            }
        EXPECT_EQ(stale, static_cast<std::size_t>(size.first) * size.second);
        EXPECT_EQ(nonzero_padding, 0u);
        // Lent once only: the next plane gets a fresh block.
        EXPECT_EQ(grid.addPlaneLike(source)->value(0, 0), 0.0f);
    }
}

// A plane's block from the kernel, given back when the plane goes, serves the
// next plane of that size: it reads zero everywhere, and the pages the new
// plane does not write densely are given back (they hold no memory, as in a
// fresh block). 300 x 200 pads to 512 x 256 and is written densely over its
// rows; 2049 x 70 pads to 4096 x 128 with padding columns of whole pages.
TEST(Grid, AFreedPlanesBlockServesTheNextReadingZeroWithoutItsPadding)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "planes live on the checked heap under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "planes live on the checked heap under AddressSanitizer";
#endif
#endif
    const long page = sysconf(_SC_PAGESIZE);
    for (const auto& size : {std::pair<int, int>{300, 200}, std::pair<int, int>{2049, 70}}) {
        BCGrid grid(size.first, size.second, 0, 1, 0, 1, 1);
        BCPlane* old = grid.addNewPlane("old", "nm", 0);
        const std::size_t count = static_cast<std::size_t>(old->stride()) * old->paddedHeight();
        std::fill(old->values(), old->values() + count, 7.0f);  // padding too
        const float* block = old->values();
        grid.deletePlane("old");
        BCPlane* next = grid.addNewPlane("next", "nm", 0);
        ASSERT_EQ(next->values(), block) << size.first;
        // Whole pages outside the rows of samples (for 2049 x 70, outside
        // every sample) are not resident; looked at before anything reads
        // them (a read maps the kernel's zero page).
        const auto begin = reinterpret_cast<std::uintptr_t>(next->values());
        const std::size_t pages = count * sizeof(float) / static_cast<std::size_t>(page);
        std::vector<unsigned char> resident(pages);
        ASSERT_EQ(mincore(next->values(), pages * page, resident.data()), 0);
        const bool dense_rows = size.first == 300;
        const std::uintptr_t rows_begin = begin + static_cast<std::size_t>(next->pad_y_low) * next->stride() * 4;
        const std::uintptr_t rows_end = rows_begin + static_cast<std::size_t>(next->num_y) * next->stride() * 4;
        std::size_t held = 0;
        for (std::size_t i = 0; i < pages; ++i) {
            const std::uintptr_t at = begin + i * page;
            const bool inside = dense_rows && at + page > rows_begin && at < rows_end;
            if (!inside) held += resident[i] & 1;
        }
        EXPECT_EQ(held, 0u) << size.first;
        EXPECT_EQ(std::count(next->values(), next->values() + count, 0.0f), static_cast<long>(count));
    }
}

// Every data member of BCPlane in declaration order. A new member makes the
// sizes differ: give it its place in BCPlane::copyStateFrom (or say why a copy
// does not take it), then here and in the comparison below.
struct PlaneMembers {
    virtual ~PlaneMembers() = default;
    BCGrid* grid;
    int is_timed;
    double min_value, max_value, recorded_min, recorded_max, scale, display_scale;
    std::string channel_title;
    BCPlane* next;
    int num_x, num_y, pad_x_low, pad_x_high, pad_y_low, pad_y_high;
    int16_t changed_min_x, changed_max_x, changed_min_y, changed_max_y;
    SampleTimes sec, usec;
    int minmax_stale, modified;
    std::string name, units;
    ValueBlock values;
};
static_assert(sizeof(PlaneMembers) == sizeof(BCPlane), "BCPlane gained or lost a member");

TEST(Grid, RecycledPlaneIsWhatAFreshCopyWouldBe)
{
    BCGrid grid;
    BCPlane* source = grid.addNewPlane("labels", "nm", 0);
    source->setValue(1, 2, 5.0f);
    source->minValue();  // extremes cached, flags cleared
    source->modified = 0;
    source->scale = 0.25;
    source->recorded_min = -7.0;
    source->recorded_max = 9.0;
    source->display_scale = 30.0;
    source->channel_title = "Phase";
    BCPlane* recycled = grid.addNewPlane("out", "pA", 0);
    recycled->setValue(0, 0, 3.0f);
    recycled->scale = 4.0;
    recycled->channel_title = "Current";
    grid.addNewPlane("later", "nm", 0);
    ASSERT_TRUE(grid.isPlainLatticePlane(recycled));
    grid.recyclePlaneAsCopy(recycled, source);
    BCPlane* fresh = grid.addPlaneCopy(source);

    // The recycled plane sits at the tail, before the copy added after it.
    EXPECT_EQ(grid.getPlaneByName("later")->next, recycled);
    EXPECT_EQ(recycled->next, fresh);
    EXPECT_EQ(recycled->name(), "out");
    EXPECT_EQ(recycled->grid, fresh->grid);
    EXPECT_EQ(recycled->is_timed, fresh->is_timed);
    EXPECT_EQ(recycled->units(), fresh->units());
    EXPECT_EQ(recycled->min_value, fresh->min_value);
    EXPECT_EQ(recycled->max_value, fresh->max_value);
    EXPECT_EQ(recycled->recorded_min, fresh->recorded_min);
    EXPECT_EQ(recycled->recorded_max, fresh->recorded_max);
    EXPECT_EQ(recycled->scale, fresh->scale);
    EXPECT_EQ(recycled->display_scale, 30.0);
    EXPECT_EQ(fresh->display_scale, 30.0);
    EXPECT_EQ(recycled->channel_title, "");
    EXPECT_EQ(fresh->channel_title, "");
    EXPECT_EQ(recycled->num_x, fresh->num_x);
    EXPECT_EQ(recycled->num_y, fresh->num_y);
    EXPECT_EQ(recycled->pad_x_low, fresh->pad_x_low);
    EXPECT_EQ(recycled->pad_x_high, fresh->pad_x_high);
    EXPECT_EQ(recycled->pad_y_low, fresh->pad_y_low);
    EXPECT_EQ(recycled->pad_y_high, fresh->pad_y_high);
    EXPECT_EQ(recycled->changed_min_x, fresh->changed_min_x);
    EXPECT_EQ(recycled->changed_max_x, fresh->changed_max_x);
    EXPECT_EQ(recycled->changed_min_y, fresh->changed_min_y);
    EXPECT_EQ(recycled->changed_max_y, fresh->changed_max_y);
    EXPECT_EQ(recycled->sec, fresh->sec);
    EXPECT_EQ(recycled->usec, fresh->usec);
    EXPECT_EQ(recycled->minmax_stale, fresh->minmax_stale);
    EXPECT_EQ(recycled->modified, fresh->modified);
    EXPECT_EQ(fresh->changed_min_x, 1);  // the source's rectangle, not the copy's writes

    BCPlane* timed = grid.addNewPlane("timed", "nm", 1);
    EXPECT_FALSE(grid.isPlainLatticePlane(timed));
}

TEST(Grid, PlaneListOperationsActOnTheFirstMatch)
{
    BCGrid grid;
    EXPECT_EQ(grid.num_x, 3);
    EXPECT_EQ(grid.min_x, -1.0);
    EXPECT_EQ(grid.firstPlane(), nullptr);
    BCPlane* first = grid.addNewPlane("data", "nm", 0);
    BCPlane* second = grid.addNewPlane("data", "nm", 0);
    grid.addNewPlane("data2", "nm", 0);
    EXPECT_EQ(grid.getPlaneByName("data"), first);
    EXPECT_EQ(grid.getPlaneByName("Data"), nullptr);
    EXPECT_EQ(grid.findUniquePlaneName("data"), "data3");
    EXPECT_EQ(grid.findUniquePlaneName("flat"), "flat");
    grid.deletePlane("nothing");
    EXPECT_EQ(grid.firstPlane(), first);
    grid.deletePlane("data");
    EXPECT_EQ(grid.firstPlane(), second);
    grid.deletePlane("data2");
    EXPECT_EQ(second->next, nullptr);
}

TEST(Grid, SamplesPerUnitUseNodeCentres)
{
    BCGrid grid(11, 6, 0.0, 100.0, -5.0, 5.0, 1);
    EXPECT_DOUBLE_EQ(grid.samplesPerUnitX(), 0.1);
    EXPECT_DOUBLE_EQ(grid.samplesPerUnitY(), 0.5);
}


// Out of memory: a plane that cannot have its samples throws, so that the
// caller fails one file and goes on; a lattice whose planes cannot fit under
// a reserve is refused before any of them is allocated. Each case runs in a
// child with a bounded address space.
int in_bounded_child(rlim_t room, const std::function<int()>& body)
{
    const pid_t child = fork();
    if (child == 0) {
        std::size_t used_pages = 0;
        std::ifstream("/proc/self/statm") >> used_pages;
        const rlim_t limit = used_pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
        const struct rlimit bound = {limit, limit};
        if (setrlimit(RLIMIT_AS, &bound) != 0) _exit(90);
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(OutOfMemory, PlanesThrowAndReservesRefuseUpFront)
{
    if (!kAddressSpaceBounded) GTEST_SKIP() << "a sanitizer build cannot bound its address space";
    constexpr rlim_t kRoom = rlim_t{256} << 20;
    // A new plane and a copy of one, 1 GiB each.
    EXPECT_EQ(in_bounded_child(kRoom,
                               [] {
                                   BCGrid grid(16384, 16384, 0, 1, 0, 1, 1);
                                   try {
                                       grid.addNewPlane("p", "nm", 0);
                                   } catch (const std::bad_alloc&) {
                                       return 0;
                                   }
                                   return 1;
                               }),
              0);
    EXPECT_EQ(in_bounded_child(kRoom,
                               [] {
                                   BCGrid grid(4096, 4096, 0, 1, 0, 1, 1);
                                   const BCPlane* plane = grid.addNewPlane("p", "nm", 0);
                                   try {
                                       for (int copy = 0; copy < 8; ++copy) grid.addPlaneCopy(plane);
                                   } catch (const std::bad_alloc&) {
                                       return 0;
                                   }
                                   return 1;
                               }),
              0);
    // 4096 x 4096 samples: one plane (64 MiB) fits, nine do not; the refusal
    // names the size before anything is allocated.
    EXPECT_EQ(in_bounded_child(kRoom,
                               [] {
                                   BCGrid grid(4096, 4096, 0, 1, 0, 1, 1);
                                   if (grid.addNewPlane("alone", "nm", 0) == nullptr) return 1;
                                   LatticeReserve reserve(9);
                                   try {
                                       grid.addNewPlane("p", "nm", 0);
                                   } catch (const LatticeTooLarge& refused) {
                                       const std::string text = refused.what();
                                       return text.rfind("4096 x 4096 samples need 0.6 GiB for 9 planes, more than the ",
                                                         0) == 0 &&
                                                      text.find(" GiB available") != std::string::npos
                                                  ? 0
                                                  : 2;
                                   }
                                   return 3;
                               }),
              0);
}

TEST(OutOfMemory, LatticeProblemsCountSamplesAndPaddedPlanes)
{
    MemoryRoom room;
    EXPECT_EQ(latticeMemoryProblem(32767, 32767, 9, room), "");  // nothing known
    room.resident = std::size_t{8} << 30;
    EXPECT_EQ(latticeMemoryProblem(32767, 32767, 9, room),
              "32767 x 32767 samples need 36.0 GiB for 9 planes, more than the 8.0 GiB available");
    EXPECT_EQ(latticeMemoryProblem(20000, 20000, 1, room), "");
    // Padding costs address space, not memory: 4097 samples take 8192 of it.
    room.address = std::size_t{1} << 30;
    EXPECT_EQ(latticeMemoryProblem(4097, 4097, 6, room),
              "4097 x 4097 samples need 1.5 GiB for 6 planes, more than the 1.0 GiB available");
    EXPECT_EQ(latticeMemoryProblem(4096, 4096, 6, room), "");
}

}  // namespace
