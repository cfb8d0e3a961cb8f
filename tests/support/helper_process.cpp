/*
 * Runs a named function in a second process of the same binary: the parent passes the name through
 * an environment variable, and the child looks it up in a table filled before main.
 */
#include "tests/support/helper_process.h"

#include <QCoreApplication>
#include <QHash>
#include <QProcess>

namespace yorv::test {

namespace {

constexpr const char* kHelperVariable = "YORV_TEST_HELPER";

QHash<QString, HelperMain>& helpers()
{
    // Built on first call, so static initialisers in other source files can register in whatever
    // order they run.
    static QHash<QString, HelperMain> registered;
    return registered;
}

} // namespace

bool registerHelper(const char* name, HelperMain main)
{
    // A name registered twice keeps the later function.
    helpers().insert(QString::fromUtf8(name), std::move(main));
    return true;
}

std::optional<int> runHelperIfAsked()
{
    const QString name = qEnvironmentVariable(kHelperVariable);
    if (name.isEmpty())
        return std::nullopt;
    const auto helper = helpers().constFind(name);
    // An unknown name must not give nullopt, or the child would run the tests itself.
    if (helper == helpers().constEnd())
        return 127;
    return (*helper)();
}

std::unique_ptr<QProcess> startHelper(const QString& name, const QProcessEnvironment& extra)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(extra);
    // Set last, so it replaces a value inherited or given in extra.
    environment.insert(QString::fromLatin1(kHelperVariable), name);
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // Needs a live QCoreApplication for the path, and returns without waiting for the child to
    // start.
    process->start(QCoreApplication::applicationFilePath(), {});
    return process;
}

} // namespace yorv::test
