// Counts the open descriptors of this process, to show that no load leaves a
// file open.
#ifndef ORVISK_TESTS_OPENFILES_H
#define ORVISK_TESTS_OPENFILES_H

#include <dirent.h>

inline int openDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

#endif
