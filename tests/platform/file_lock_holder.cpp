// A second process for the lock tests: takes the lock on the file named by
// its argument, says "taken" or "held" on one line, and keeps the lock
// until it is killed or its standard input closes.

#include "platform/file_lock.h"

#include <QString>

#include <cstdio>

int main(int argc, char** argv)
{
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
