// Hamburg height files ("\\*File list" headers, tried before Nanoscope).
#include <cstdio>

#include "BCGrid.h"

// TODO: the Hamburg reader arrives with the vendor-format work. Failing here
// quietly lets readFile try the Nanoscope reader, as it does for a foreign file.
int BCGrid::readHamburgFile(FILE*, const char*)
{
    return -1;
}
