// Nanoscope height files (with a text header, and the headerless type-7 file).
#include <cstdio>

#include "BCGrid.h"

// TODO: the Nanoscope readers arrive with the vendor-format work; until then
// such files are refused with one line.
int BCGrid::readBinaryNanoscopeFile(FILE*, const char* name, int)
{
    fprintf(stderr, "BCGrid::readBinaryNanoscopeFile: Nanoscope files are not supported yet (%s)\n", name);
    return -1;
}

int BCGrid::readNanoscopeFileWithoutHeader(FILE*, const char* name)
{
    fprintf(stderr, "BCGrid::readNanoscopeFileWithoutHeader: Nanoscope files are not supported yet (%s)\n", name);
    return -1;
}
