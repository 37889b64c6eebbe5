// SPIP "fileformat" height files and RHK text exports.
#include <cstdio>

#include "BCGrid.h"
#include "Topo/TopoFile.h"

// TODO: the SPIP and RHK readers arrive with the vendor-format work.
int BCGrid::ReadSPIPFile(FILE*, const char* name)
{
    fprintf(stderr, "BCGrid::ReadSPIPFile: SPIP files are not supported yet (%s)\n", name);
    return -1;
}

int BCGrid::readAsciiRHKFile(TopoFile&, FILE*, const char* name)
{
    fprintf(stderr, "BCGrid::readAsciiRHKFile: RHK text files are not supported yet (%s)\n", name);
    return -1;
}
