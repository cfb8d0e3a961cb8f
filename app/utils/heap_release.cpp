/*
 * Steers glibc's allocator towards giving freed memory back to the system; with another C library
 * both functions do nothing.
 */
#include "utils/heap_release.h"

#include <cstdlib> // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

bool releaseFreeHeap()
{
#if defined(__GLIBC__)
    // malloc_trim() returns 1 only if some memory was really given back.
    return malloc_trim(0) == 1;
#else
    return false;
#endif
}

void mapLargeBlocksApart()
{
#if defined(__GLIBC__)
    constexpr int kLargeBlockBytes = 512 * 1024;
    // Blocks from 512 KiB up then get a mapping of their own, which goes back to the system when
    // freed. Setting the threshold also stops glibc from adjusting it by itself.
    mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
#endif
}
