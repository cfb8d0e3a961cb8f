/*
 * Turns the command line into a ServerConfig, starts the backend on it and runs the Qt event loop
 * until SIGTERM or SIGINT ends it. Option values are checked one after another and the first bad
 * one ends the process with status 2, before the Application exists; a failed start gives status
 * 1. The umask is set before anything can create a file, and the signal handlers go in before the
 * start. The line on stdout is printed after a successful start, so a parent process can wait for
 * it.
 */
#include "server/application.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A signal handler gets no context argument, so the pair has to be global. The event loop watches
// end 0 and the handler writes to end 1; both stay -1 until installSignalHandlers fills them.
int g_signalPipe[2] = {-1, -1};

// A day: the body time-out's timer counts milliseconds in an int.
constexpr int kMaxBodySecondsLimit = 24 * 60 * 60;

// "@" and a host name, as the client appends it to a user name.
bool isSignInDomain(const QString& text)
{
    // The host part must begin and end with a letter or digit: "@a" and "@a-b.org" pass, while
    // "@", "@-a" and "@a." do not. Being static, the pattern is compiled once.
    static const QRegularExpression pattern(QStringLiteral("^@[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?$"));
    return pattern.match(text).hasMatch();
}

// The client's own setting where it is given at run time, so that
// `scripts/run` and a client started beside it agree; else the built-in.
QString defaultSignInDomain(const QString& builtIn)
{
    // An unset variable and one set to nothing both read as empty here, so both fall back to the
    // built-in.
    const QString fromEnv = qEnvironmentVariable("YORV_SIGNIN_DOMAIN");
    return fromEnv.isEmpty() ? builtIn : fromEnv;
}

void onSignal(int)
{
    const char byte = 1;
    // write() is among the few calls allowed inside a signal handler; Qt calls, locks and
    // allocation are not. The byte's value carries no meaning, its arrival wakes the notifier.
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop through a self-pipe, so shutdown runs
// on the normal path (store closed, sockets released).
void installSignalHandlers(QCoreApplication& app)
{
    // Without the pair no handler is installed, and the two signals keep their default action of
    // ending the process at once.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte = 0;
        // This runs in the event loop, outside the signal handler, so calling quit() is allowed.
        // The byte must be read, or the socket would stay readable and the notifier would fire
        // again.
        [[maybe_unused]] const auto got = ::read(g_signalPipe[0], &byte, 1);
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // System calls that a signal interrupts are resumed where the system allows it, instead of
    // failing with EINTR in code that does not expect it.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

// The mask takes away the group's and others' bits at creation: a file asked for with mode 0666
// ends as 0600, a folder with 0777 as 0700. It does not change files that already exist.
int main(int argc, char** argv)
{
    // Refresh tokens, password hashes, stored objects and the keys: every
    // file this server makes is its owner's alone, whatever the umask.
    ::umask(S_IRWXG | S_IRWXO);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("yorv_local_backend"));

    // The initial field values double as defaults for many options below, so the help text and the
    // struct cannot drift apart. Host, port, token lifetime and reuse interval carry their
    // defaults as text here.
    yorv::local::ServerConfig config;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Loopback stand-in for the hosted backend"));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Address to bind."), QStringLiteral("address"),
                                  QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port (0 = any free one)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption data(QStringLiteral("data"), QStringLiteral("Data folder."), QStringLiteral("dir"));
    const QCommandLineOption lifetime(QStringLiteral("access-token-lifetime"),
                                      QStringLiteral("Access-token lifetime in seconds."), QStringLiteral("seconds"),
                                      QStringLiteral("3600"));
    const QCommandLineOption reuse(QStringLiteral("refresh-reuse-interval"),
                                   QStringLiteral("Refresh-token reuse interval in seconds."),
                                   QStringLiteral("seconds"), QStringLiteral("10"));
    const QCommandLineOption strict(QStringLiteral("strict-times"), QStringLiteral("Refuse time text without a zone."));
    const QCommandLineOption signInLimit(
        QStringLiteral("sign-in-limit"),
        QStringLiteral("Failed password sign-ins per client address and e-mail before further attempts are slowed "
                       "(three times as many per address)."),
        QStringLiteral("failures"), QString::number(config.signInFreeFailures));
    // The variable replaces the default only, so an option on the command line still wins. Unlike
    // the sign-in domain, a variable set to nothing does not fall back: its empty text fails the
    // number check below.
    const QCommandLineOption signUpLimit(
        QStringLiteral("sign-up-limit"),
        QStringLiteral("Sign-ups per client address in five minutes (YORV_SIGN_UP_LIMIT when set)."),
        QStringLiteral("count"), qEnvironmentVariable("YORV_SIGN_UP_LIMIT", QString::number(config.signUpsPerAddress)));
    const QCommandLineOption maxConnections(QStringLiteral("max-connections"),
                                            QStringLiteral("Open connections served at once."),
                                            QStringLiteral("count"), QString::number(config.maxConnections));
    const QCommandLineOption maxConnectionsPerAddress(
        QStringLiteral("max-connections-per-address"),
        QStringLiteral("Of those, the connections one client address may have open (at most --max-connections)."),
        QStringLiteral("count"), QString::number(config.maxConnectionsPerAddress));
    const QCommandLineOption maxBodyBytes(
        QStringLiteral("max-body-bytes-in-flight"),
        QStringLiteral("Bytes of request bodies over 64 KiB received at once, all connections together."),
        QStringLiteral("bytes"), QString::number(config.maxBodyBytesInFlight));
    // The older name, from when the share was the address's, still works.
    const QCommandLineOption maxBodyBytesPerClient(
        QStringList{QStringLiteral("max-body-bytes-per-client"), QStringLiteral("max-body-bytes-per-address")},
        QStringLiteral("Of those, the bytes one user may have on their way."),
        QStringLiteral("bytes"), QString::number(config.maxBodyBytesPerClient));
    const QCommandLineOption maxBodySeconds(QStringLiteral("max-body-seconds"),
                                            QStringLiteral("Seconds a request body may take from its head on."),
                                            QStringLiteral("seconds"), QString::number(config.maxBodySeconds));
    const QCommandLineOption maxRows(QStringLiteral("max-rows"),
                                     QStringLiteral("Rows one table read answers at most, whatever its limit asks."),
                                     QStringLiteral("count"), QString::number(config.maxRows));
    const QCommandLineOption statementTimeout(
        QStringLiteral("statement-timeout-ms"),
        QStringLiteral("Milliseconds one SQL statement may run before it is stopped (its request answered 500)."),
        QStringLiteral("milliseconds"), QString::number(config.statementTimeoutMs));
    const QCommandLineOption idleSeconds(QStringLiteral("idle-seconds"),
                                         QStringLiteral("Seconds an HTTP connection may stay without traffic."),
                                         QStringLiteral("seconds"), QString::number(config.idleSeconds));
    const QCommandLineOption signInDomain(
        QStringLiteral("sign-in-domain"),
        QStringLiteral("What the client appends to a user name to form its e-mail (YORV_SIGNIN_DOMAIN when set)."),
        QStringLiteral("@host"), defaultSignInDomain(config.signInDomain));
    parser.addOptions({host, port, data, lifetime, reuse, strict, signInLimit, signUpLimit, maxConnections,
                       maxConnectionsPerAddress, maxBodyBytes, maxBodyBytesPerClient, maxBodySeconds, maxRows,
                       statementTimeout, idleSeconds, signInDomain});
    // Prints the help or reports an unknown option and then exits the process by itself, so the
    // code below sees well-formed options.
    parser.process(app);

    config.host = parser.value(host);
    bool ok = false;
    // Text such as "-1" or "80x" clears ok. The range is tested before the cast, because a quint16
    // would turn 65536 into 0, which means any free port.
    const uint portValue = parser.value(port).toUInt(&ok);
    if (!ok || portValue > 65535) {
        std::fprintf(stderr, "yorv_local_backend: invalid --port\n");
        return 2;
    }
    config.port = static_cast<quint16>(portValue);
    config.dataDir = parser.value(data);
    if (config.dataDir.isEmpty()) {
        std::fprintf(stderr, "yorv_local_backend: --data DIR is required\n");
        return 2;
    }
    config.accessTokenLifetime = parser.value(lifetime).toInt(&ok);
    if (!ok || config.accessTokenLifetime < 1) {
        std::fprintf(stderr, "yorv_local_backend: invalid --access-token-lifetime\n");
        return 2;
    }
    // Zero is accepted here, unlike for the lifetime above, which must be at least one second.
    config.refreshReuseInterval = parser.value(reuse).toInt(&ok);
    if (!ok || config.refreshReuseInterval < 0) {
        std::fprintf(stderr, "yorv_local_backend: invalid --refresh-reuse-interval\n");
        return 2;
    }
    config.strictTimes = parser.isSet(strict);
    config.signInFreeFailures = parser.value(signInLimit).toInt(&ok);
    if (!ok || config.signInFreeFailures < 1) {
        std::fprintf(stderr, "yorv_local_backend: invalid --sign-in-limit\n");
        return 2;
    }
    config.signUpsPerAddress = parser.value(signUpLimit).toInt(&ok);
    if (!ok || config.signUpsPerAddress < 1) {
        std::fprintf(stderr, "yorv_local_backend: invalid --sign-up-limit\n");
        return 2;
    }
    config.maxConnections = parser.value(maxConnections).toInt(&ok);
    if (!ok || config.maxConnections < 1) {
        std::fprintf(stderr, "yorv_local_backend: invalid --max-connections\n");
        return 2;
    }
    config.maxConnectionsPerAddress = parser.value(maxConnectionsPerAddress).toInt(&ok);
    if (!ok || config.maxConnectionsPerAddress < 1) {
        std::fprintf(stderr, "yorv_local_backend: invalid --max-connections-per-address\n");
        return 2;
    }
    // Byte counts are read as 64-bit numbers, so limits of 2 GiB and more can be given.
    config.maxBodyBytesInFlight = parser.value(maxBodyBytes).toLongLong(&ok);
    if (!ok || config.maxBodyBytesInFlight < 1) {
        std::fprintf(stderr, "yorv_local_backend: invalid --max-body-bytes-in-flight\n");
        return 2;
    }
    // Both names belong to one option, so this reads the value whichever was used; the message
    // names the newer one.
    config.maxBodyBytesPerClient = parser.value(maxBodyBytesPerClient).toLongLong(&ok);
    if (!ok || config.maxBodyBytesPerClient < 1) {
        std::fprintf(stderr, "yorv_local_backend: invalid --max-body-bytes-per-client\n");
        return 2;
    }
    config.maxBodySeconds = parser.value(maxBodySeconds).toInt(&ok);
    // The upper limit of 86400 seconds is 86,400,000 milliseconds, well inside an int's
    // 2,147,483,647. The idle time below shares the limit.
    if (!ok || config.maxBodySeconds < 1 || config.maxBodySeconds > kMaxBodySecondsLimit) {
        std::fprintf(stderr, "yorv_local_backend: invalid --max-body-seconds\n");
        return 2;
    }

    config.maxRows = parser.value(maxRows).toInt(&ok);
    if (!ok || config.maxRows < 1) {
        std::fprintf(stderr, "yorv_local_backend: invalid --max-rows\n");
        return 2;
    }
    config.statementTimeoutMs = parser.value(statementTimeout).toInt(&ok);
    if (!ok || config.statementTimeoutMs < 1) {
        std::fprintf(stderr, "yorv_local_backend: invalid --statement-timeout-ms\n");
        return 2;
    }
    config.idleSeconds = parser.value(idleSeconds).toInt(&ok);
    if (!ok || config.idleSeconds < 1 || config.idleSeconds > kMaxBodySecondsLimit) {
        std::fprintf(stderr, "yorv_local_backend: invalid --idle-seconds\n");
        return 2;
    }
    // Lowered before the check, so "@Example.ORG" is kept as "@example.org". The default passes
    // through the same check, so a malformed YORV_SIGNIN_DOMAIN stops the program as a malformed
    // option does.
    config.signInDomain = parser.value(signInDomain).toLower();
    if (!isSignInDomain(config.signInDomain)) {
        std::fprintf(stderr, "yorv_local_backend: invalid --sign-in-domain: \"@\" and a host name, as \"@yorv.chat\"\n");
        return 2;
    }

    // A signal that arrives before the loop runs is not lost: its byte waits in the socket pair
    // until the notifier sees it.
    installSignalHandlers(app);
    // Declared after app and therefore destroyed before it, while the Qt application object still
    // exists.
    yorv::local::Application backend(config);
    QString error;
    if (!backend.start(&error)) {
        std::fprintf(stderr, "yorv_local_backend: %s\n", qPrintable(error));
        return 1;
    }
    // The service key stays in its file; the path, last, may hold spaces.
    std::printf("yorv_local_backend listening url=%s anon_key=%s service_key_file=%s\n", qPrintable(backend.url()),
                backend.anonKey().constData(), qPrintable(backend.serviceKeyFile()));
    // Standard output is block-buffered when it goes to a pipe, so without the flush a waiting
    // parent would not see the line while the server runs.
    std::fflush(stdout);
    return app.exec();
}
