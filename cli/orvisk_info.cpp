// orvisk-info FILE...: tells what is in height files, without any window.
// For each file: the recognised format, the lattice, the extents and every
// plane with its units, scale and value range. Exit status 1 when any file
// cannot be read; 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "BCGrid.h"
#include "GridFormats.h"
#include "Topo/TopoFile.h"
#include "orvisk_version.h"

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

int usage_error(const char* problem)
{
    fprintf(stderr, "orvisk-info: %s\nUsage: orvisk-info FILE...\n", problem);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Options come before the files; "--" ends them, so a file may begin with '-'.
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        if (std::strcmp(argv[first], "--") == 0) {
            ++first;
            break;
        }
        if (std::strcmp(argv[first], "--help") == 0) {
            printf("Usage: orvisk-info FILE...\n"
                   "Tells what is in height files of scanning probe microscopes: for each FILE\n"
                   "the recognised format, the lattice, the x and y extents, and every plane\n"
                   "with its units, scale and value range.\n"
                   "\n"
                   "  --help     print this text and exit\n"
                   "  --version  print the version and exit\n"
                   "  --         end of options (for a FILE that begins with '-')\n"
                   "\n"
                   "Exit status: 0 every file was read, 1 a file could not be read (one line\n"
                   "names it), 2 usage error.\n");
            return 0;
        }
        if (std::strcmp(argv[first], "--version") == 0) {
            printf("orvisk-info %s\n", ORVISK_VERSION);
            return 0;
        }
        return usage_error((std::string("unknown option ") + argv[first]).c_str());
    }
    if (first >= argc) return usage_error("no file given");
    int status = 0;
    for (int i = first; i < argc; ++i)
        if (!describe(argv[i])) status = 1;
    return status;
}
