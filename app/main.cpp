// The application's entry, which the engine calls once the host window and
// the engine exist and the host has registered its plugins. The arguments
// (argv[0] names the library, then the host's arguments as UTF-8 texts) are
// not read.

#include "shell/startup_sequence.h"

__attribute__((visibility("default"))) int main(int argc, char** argv)
{
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    StartupSequence::run();
    return 0;
}
