// A library whose loading waits for the test: its initialiser reads one byte
// from the pipe named in YORV_HELD_MODULE_FIFO before the load can finish,
// and gives up after 30 s, so that a loader that waits for it fails the test
// instead of hanging it. It has no module entry: once let go, its load fails
// with that reason.
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

__attribute__((constructor)) static void waitForTheTest()
{
    const char* fifo = std::getenv("YORV_HELD_MODULE_FIFO");
    if (!fifo)
        return;
    const int reader = open(fifo, O_RDONLY); // returns once the test opens the pipe to write
    if (reader < 0)
        return;
    pollfd byte{reader, POLLIN, 0};
    if (poll(&byte, 1, 30000) == 1) {
        char ignored = 0;
        (void)!read(reader, &ignored, 1);
    }
    close(reader);
}
