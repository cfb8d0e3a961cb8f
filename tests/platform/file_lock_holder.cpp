// A second process for the lock tests. With a file name: takes the lock on
// it, says "taken" or "held" on one line, and keeps the lock until it is
// killed or its standard input closes. With "--ask", a file name and a
// count: says "asking", asks that many times whether the lock is held, and
// says "asked N held" before it ends.

#include "platform/file_lock.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int ask(const char* path, long count)
{
    std::printf("asking\n");
    std::fflush(stdout);
    long held = 0;
    for (long i = 0; i < count; ++i)
        held += yorv::platform::FileLock::isHeldElsewhere(QString::fromLocal8Bit(path)) ? 1 : 0;
    std::printf("asked %ld held\n", held);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--ask") == 0)
        return ask(argv[2], std::strtol(argv[3], nullptr, 10));
    if (argc != 2)
        return 2;
    const auto attempt = yorv::platform::FileLock::tryTake(QString::fromLocal8Bit(argv[1]));
    const bool taken = attempt.outcome == yorv::platform::FileLock::Outcome::taken;
    std::printf("%s\n", taken ? "taken" : "held");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return taken ? 0 : 1;
}
