// orvisk-info FILE...: tells what is in height files, without any window.
// For each file: the recognised format, the lattice, the extents and every
// plane with its units, scale and value range. Exit status 1 when any file
// cannot be read.
#include <cstdio>
#include <memory>

#include "BCGrid.h"
#include "GridFormats.h"
#include "Topo/TopoFile.h"

namespace {

bool describe(const char* path)
{
    TopoFile topo;
    auto grid = std::make_unique<BCGrid>();
    const GridFormat* format = nullptr;
    if (grid->loadFile(path, topo, &format) == nullptr) {
        fprintf(stderr, "orvisk-info: cannot read %s\n", path);
        return false;
    }
    printf("%s\n", path);
    printf("  format:  %s\n", format != nullptr ? format->name : "unknown");
    printf("  lattice: %d x %d samples\n", grid->num_x, grid->num_y);
    printf("  x:       %g .. %g nm\n", grid->min_x, grid->max_x);
    printf("  y:       %g .. %g nm\n", grid->min_y, grid->max_y);
    for (BCPlane* plane = grid->firstPlane(); plane != nullptr; plane = plane->next) {
        const double lo = plane->minValue(), hi = plane->maxValue();
        printf("  plane \"%s\": units %s, scale %g, stored %g .. %g, heights %g .. %g %s\n",
               plane->name().c_str(), plane->units().c_str(), plane->scale, lo, hi, lo * plane->scale,
               hi * plane->scale, plane->units().c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "Usage: %s FILE...\n", argv[0]);
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i)
        if (!describe(argv[i])) status = 1;
    return status;
}
