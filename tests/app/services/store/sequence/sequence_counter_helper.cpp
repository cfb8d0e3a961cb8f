// Takes message sequence numbers over the preferences file named by its
// argument and prints each one as soon as it is handed out, until killed.
#include "plugins/preferences/json_preferences.h"
#include "services/store/message_sequence_counter.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    yorv::plugins::JsonPreferences preferences(QString::fromLocal8Bit(argv[1]));
    MessageSequenceCounter counter;
    for (;;) {
        std::printf("%lld\n", static_cast<long long>(counter.next(&preferences)));
        std::fflush(stdout);
    }
}
