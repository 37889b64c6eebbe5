// Loads bytes through the real entry point: written to a file with the given
// base name in a temporary folder, then BCGrid::loadFile. The diagnostics of
// the load are kept for the tests to check.
#ifndef ORVISK_TESTS_FORMATS_A_LOADHELPER_H
#define ORVISK_TESTS_FORMATS_A_LOADHELPER_H

#include <gtest/gtest.h>


#include <memory>
#include <string>

#include "BCGrid.h"
#include "GridFormats.h"
#include "OpenFiles.h"
#include "TempDir.h"
#include "Topo/TopoFile.h"

struct LoadResult {
    BCGrid grid;
    TopoFile topo;
    BCGrid* returned = nullptr;
    const GridFormat* format = nullptr;
    std::string err;
    std::string out;
    bool ok() const { return returned == &grid; }
};

inline std::unique_ptr<LoadResult> loadBytes(const std::string& name, const std::string& bytes)
{
    TempDir dir;
    auto result = std::make_unique<LoadResult>();
    const std::string path = dir.write(name, bytes);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    result->returned = result->grid.loadFile(path.c_str(), result->topo, &result->format);
    result->out = ::testing::internal::GetCapturedStdout();
    result->err = ::testing::internal::GetCapturedStderr();
    return result;
}


inline int planeCount(const BCGrid& grid)
{
    int n = 0;
    for (BCPlane* p = grid.firstPlane(); p != nullptr; p = p->next) ++n;
    return n;
}

#endif
