// Topo files: "#R<major>.<minor># <header length>" text header, binary header
// at byte 256, then 16-bit little-endian samples, top row first (see TopoFile.h).
#include <cstdio>

#include "../BCGrid.h"
#include "../ReaderKit.h"
#include "TopoFile.h"

int BCGrid::readTopoFile(TopoFile& topo, FILE* file, const char* name)
{
    // The header and the samples are read by absolute position; the stream
    // itself stays with the caller.
    if (file == nullptr) {
        messages().say("TopoHeader::readTopoFile(): Can't get descriptor");
        return -1;
    }
    topo.sendMessagesTo(&messages());
    topo.ParseHeader(file);
    topo.ParseData(file);
    const int copied = topo.copyToGrid(*this, name);
    topo.sendMessagesTo(nullptr);
    return copied == -1 ? -1 : 1;
}
