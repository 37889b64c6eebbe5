// Topo files: "#R<major>.<minor># <header length>" text header, binary header at 256.
#include <cstdio>

#include "../BCGrid.h"
#include "TopoFile.h"

// TODO: the Topo reader arrives with the vendor-format work.
int BCGrid::readTopoFile(TopoFile&, FILE*, const char* name)
{
    fprintf(stderr, "TopoHeader::readTopoFile(): Topo files are not supported yet (%s)\n", name);
    return -1;
}
