/*
 * Gathers bursts of release requests into one delayed malloc_trim call on the application's event
 * loop, and does nothing where the C library is not glibc.
 */
#include "common/memory_release.h"

#include <QCoreApplication>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace yorv::local {

namespace {

constexpr int kReleaseDelayMs = 2000;

} // namespace

void releaseFreedMemorySoon()
{
#if defined(__GLIBC__)
    static bool pending = false;
    // Without an application no timer could clear the flag, so it must stay false.
    if (pending || !QCoreApplication::instance())
        return;
    pending = true;
    QTimer::singleShot(kReleaseDelayMs, QCoreApplication::instance(), [] {
        pending = false;
        malloc_trim(0);
    });
#endif
}

} // namespace yorv::local
