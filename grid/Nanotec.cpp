// Nanotec WSxM text-header files and "STM_IMG" binary-header files.
#include <cstdio>

#include "BCGrid.h"

// TODO: the Nanotec reader arrives with the vendor-format work.
int BCGrid::readNanotecFile(const char*, const char* name, int)
{
    fprintf(stderr, "BCGrid::readNanotecFile: Nanotec files are not supported yet (%s)\n", name);
    return -1;
}
