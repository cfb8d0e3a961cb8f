/*
 * Runs the messenger as a child process in a temporary folder and drives it over a local socket
 * with one JSON object a line each way. start() goes through launch(), which prepares the folder
 * and environment, and connectDriver(), which waits for the socket; after that the UI methods go
 * through command() and read fields of its answer. The waiting methods repeat such commands until
 * a condition holds or the deadline passes. Output gathers in m_output and outlives the process
 * object, and the folder outlives both, so stop() or killAbruptly() followed by start() is a
 * restart.
 */
#include "tests/support/messenger_process.h"

#include "tests/support/build_paths.h"
#include "tests/support/kept_logs.h"
#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace yorv::test {

namespace {

// The how-manieth program of the running test this one is, from 1.
int nextOrdinalInTest()
{
    // Both statics last for the whole test run; a changed test name starts the count again. Two
    // messengers in one test get 1 and 2, and the first of the next test gets 1.
    static QString test;
    static int count = 0;
    const QString current = currentTestFileName();
    if (current != test) {
        test = current;
        count = 0;
    }
    return ++count;
}

} // namespace

// The number is taken when the object is made, not at start(), so a restarted program stays under
// the same number.
MessengerProcess::MessengerProcess() : m_ordinalInTest(nextOrdinalInTest()) {}

QStringList MessengerProcess::mappedLibraries() const
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(processId()));
    // Without a process the id is 0, and there is no such entry to read.
    if (processId() == 0 || !maps.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList names;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        // The mapped file's path ends the line. Lines without a slash, such as the heap, the stack
        // or anonymous memory, have no file.
        const qsizetype slash = line.lastIndexOf('/');
        if (slash < 0)
            continue;
        const QString name = QString::fromUtf8(line.mid(slash + 1)).trimmed();
        // One library has several mappings, for code and for data, so its name would repeat.
        // Looking for ".so" anywhere also takes versioned names such as libmpv.so.2.
        if (name.contains(QLatin1String(".so")) && !names.contains(name))
            names << name;
    }
    return names;
}

MessengerProcess::~MessengerProcess()
{
    // Stopping first brings the last of the program's output into m_output, which is what a failed
    // test keeps.
    stop();
    // One file a program of the test, numbered in the order they were made:
    // a test with two users leaves both logs.
    if (::testing::Test::HasFailure())
        keepForFailedTest(QStringLiteral(".messenger-%1.log").arg(m_ordinalInTest), m_output, "the messenger's whole output");
}

// Lies inside the temporary folder, so it stays through restarts and goes with this object.
QString MessengerProcess::dataHome() const { return m_dir.filePath(QStringLiteral("home")); }

bool MessengerProcess::start(const QString& backendUrl, const QString& anonKey, const QString& colorScheme)
{
    // The socket is tried only once the program runs; whichever half fails has left its reason in
    // m_error.
    return launch(backendUrl, anonKey, colorScheme) && connectDriver();
}

bool MessengerProcess::prepareProgramCopy(const QString& backendUrl, const QString& anonKey)
{
    const QString build = buildDir();
    // This is the copy's path, since launch() comes here only when no installed program is set;
    // the removal below therefore never touches an installed one.
    const QString program = programPath();
    QDir(m_dir.path()).mkpath(QStringLiteral("data"));
    // A restart keeps the data folder and copies the program afresh.
    QFile::remove(program);
    // QFile::copy does not overwrite, so it needs the old copy gone.
    if (!QFile::copy(build + QStringLiteral("/yorv_messenger"), program)) {
        m_error = QStringLiteral("cannot copy the program");
        return false;
    }
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The large parts are linked, not copied. On a restart the links are there already and link()
    // leaves them as they are, which is why its result is not looked at.
    QFile::link(build + QStringLiteral("/data/app.so"), m_dir.filePath(QStringLiteral("data/app.so")));
    QFile::link(build + QStringLiteral("/data/media.so"), m_dir.filePath(QStringLiteral("data/media.so")));
    QFile::link(build + QStringLiteral("/data/assets"), m_dir.filePath(QStringLiteral("data/assets")));
    QFile env(m_dir.filePath(QStringLiteral("data/.env")));
    // Opening for writing empties the file, so a restart may name another backend.
    if (!env.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write .env");
        return false;
    }
    env.write(QStringLiteral("SUPABASE_URL=%1\nSUPABASE_ANON_KEY=%2\n").arg(backendUrl, anonKey).toUtf8());
    env.close();
    return true;
}

bool MessengerProcess::launch(const QString& backendUrl, const QString& anonKey, const QString& colorScheme)
{
    // With an installed program the backend URL and key are not used here.
    if (m_installedProgram.isEmpty() && !prepareProgramCopy(backendUrl, anonKey))
        return false;
    const QString program = programPath();

    // The automation socket and the program's temporary files stay inside this test's folder, so
    // a terminated program leaves nothing behind.
    m_socketName = m_dir.filePath(QStringLiteral("ui"));
    QDir(m_dir.path()).mkpath(QStringLiteral("tmp"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), m_dir.filePath(QStringLiteral("tmp")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("YORV_DATA_HOME"), dataHome());
    environment.insert(QStringLiteral("YORV_UI_DRIVER"), m_socketName);
    environment.insert(QStringLiteral("YORV_COLOR_SCHEME"), colorScheme);
    environment.insert(QStringLiteral("YORV_DEVELOPER_LOG"), QStringLiteral("1"));
    // Applied last, so a test can replace or remove the variables set above as well, for example
    // YORV_COLOR_SCHEME. An empty value means removal, so a variable cannot be passed on as empty.
    for (auto it = m_extraEnvironment.cbegin(); it != m_extraEnvironment.cend(); ++it) {
        if (it.value().isEmpty())
            environment.remove(it.key());
        else
            environment.insert(it.key(), it.value());
    }
    // This destroys an earlier process object and what was unread in it; stop() or killAbruptly()
    // comes before a second launch.
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(environment);
    m_process->setWorkingDirectory(m_dir.path());
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->start(program, m_arguments);
    // This tells only that the program was executed. Its socket may open much later, which
    // connectDriver() waits for.
    if (!m_process->waitForStarted(30000)) {
        m_error = QStringLiteral("the program did not start");
        return false;
    }
    return true;
}

bool MessengerProcess::connectDriver()
{
    m_socket = std::make_unique<QLocalSocket>();
    const bool connected = waitUntil(
        [&] {
            // A program that has ended will not answer, so the wait stops at once instead of
            // lasting the full minute. The check of the socket's state below then tells this case
            // from a real connection.
            if (!isRunning())
                return true;
            m_socket->connectToServer(m_socketName);
            return m_socket->waitForConnected(200);
        },
        std::chrono::seconds(60));
    if (!connected || m_socket->state() != QLocalSocket::ConnectedState) {
        m_error = QStringLiteral("the automation socket did not answer: ") + output();
        return false;
    }
    return true;
}

QString MessengerProcess::output()
{
    // After stop() the text gathered so far is still handed out.
    if (!m_process)
        return m_output;
    // The program logs before it answers, but QProcess reads its pipes only
    // when the event loop runs, and a condition met at its first look runs
    // none: read what the pipes hold now, so that a line logged before the
    // last answer is always here.
    if (m_process->state() == QProcess::Running)
        m_process->waitForReadyRead(0);
    // Reading empties the process's buffers, so each piece is added once. Within one call standard
    // error comes before standard output, whatever order the program wrote them in.
    m_output += QString::fromUtf8(m_process->readAllStandardError()) + QString::fromUtf8(m_process->readAllStandardOutput());
    return m_output;
}

void MessengerProcess::stop()
{
    m_socket.reset();
    if (!m_process)
        return;
    // The program gets 10 seconds to end by itself after SIGTERM and is killed after that, so a
    // hanging one holds the test up for 20 seconds at the most.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(10000);
        }
    }
    // Must come before the reset, which would throw away what is still unread.
    output();
    m_process.reset();
}

bool MessengerProcess::closeWindow()
{
    // True means that the program accepted the command, not that it has ended; waitForExit() tells
    // that.
    return command({{QStringLiteral("cmd"), QStringLiteral("close")}}).value(QStringLiteral("ok")).toBool();
}

// The result -1 covers three cases: no process, one still running at the deadline, and one that
// crashed or was killed by a signal. The process object stays, so stop() can follow.
int MessengerProcess::waitForExit(std::chrono::milliseconds deadline)
{
    if (!m_process)
        return -1;
    // The event loop runs meanwhile, for what the test serves the program.
    if (!waitUntil([&] { return m_process->state() == QProcess::NotRunning; }, deadline))
        return -1;
    output();
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

void MessengerProcess::killAbruptly()
{
    m_socket.reset();
    if (!m_process)
        return;
    m_process->kill();  // SIGKILL: nothing of the program runs after it
    // Once the program is gone, output() can still collect what it had written to its pipes before
    // the kill.
    m_process->waitForFinished(10000);
    output();
    m_process.reset();
}

// A process that is still starting does not count; launch() returns true only after that stage.
bool MessengerProcess::isRunning() const { return m_process && m_process->state() == QProcess::Running; }

// Blocks until one answer line has come. A lost connection or a missing answer becomes an object
// with "ok" false, so callers need no separate error path.
QJsonObject MessengerProcess::command(const QJsonObject& command)
{
    if (!m_socket || m_socket->state() != QLocalSocket::ConnectedState)
        return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("not connected")}};
    // Compact JSON has no line breaks of its own, as those inside strings are escaped; the added
    // one therefore marks the end of the command.
    m_socket->write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    m_socket->flush();
    QElapsedTimer timer;
    timer.start();
    // Waiting in steps of 100 ms lets a program that dies be noticed soon, instead of after the
    // full 30 seconds.
    while (!m_socket->canReadLine() && timer.elapsed() < 30000 && isRunning())
        m_socket->waitForReadyRead(100);
    // The line is looked for again, not the process: an answer that came just before the program
    // ended still counts.
    if (!m_socket->canReadLine())
        return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("no answer")}};
    // A line that is not a JSON object gives an empty object, which callers read as not ok and not
    // found.
    return QJsonDocument::fromJson(m_socket->readLine().trimmed()).object();
}

bool MessengerProcess::waitForControl(const QString& name, std::chrono::milliseconds deadline)
{
    return !waitForAnyControl({name}, deadline).isEmpty();
}

QString MessengerProcess::waitForAnyControl(const QStringList& names, std::chrono::milliseconds deadline)
{
    QString found;
    waitUntil(
        [&] {
            // Names are asked for in the order given, one command each, so when several are
            // visible the earlier one wins. An error answer has no "found" and counts as not
            // visible.
            for (const QString& name : names) {
                const QJsonObject answer = command({{QStringLiteral("cmd"), QStringLiteral("find")}, {QStringLiteral("name"), name}});
                if (answer.value(QStringLiteral("found")).toBool()) {
                    found = name;
                    return true;
                }
            }
            return false;
        },
        deadline);
    return found;
}

bool MessengerProcess::waitForEnabledControl(const QString& name, std::chrono::milliseconds deadline)
{
    return waitUntil(
        [&] {
            const QJsonObject answer = command({{QStringLiteral("cmd"), QStringLiteral("find")}, {QStringLiteral("name"), name}});
            // Both values come from the same answer, so they describe one moment.
            return answer.value(QStringLiteral("found")).toBool() && answer.value(QStringLiteral("enabled")).toBool();
        },
        deadline);
}

bool MessengerProcess::waitForText(const QString& name, const QString& text, std::chrono::milliseconds deadline)
{
    // Compares the whole text, not a part of it. Waiting for an empty text is also met by an
    // answer that brings no text, as after a lost connection.
    return waitUntil([&] { return this->text(name) == text; }, deadline);
}

// An answer without "ok", or with one that is not a boolean, counts as refused.
static bool ok(const QJsonObject& answer) { return answer.value(QStringLiteral("ok")).toBool(); }

bool MessengerProcess::click(const QString& name)
{
    return ok(command({{QStringLiteral("cmd"), QStringLiteral("click")}, {QStringLiteral("name"), name}}));
}

bool MessengerProcess::pointer(const QString& name, const QString& step, int dx, int dy)
{
    // Each step is a command of its own, so a test can look at the window between press and
    // release.
    return ok(command({{QStringLiteral("cmd"), QStringLiteral("pointer")},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("step"), step},
                       {QStringLiteral("dx"), dx},
                       {QStringLiteral("dy"), dy}}));
}

bool MessengerProcess::type(const QString& name, const QString& text)
{
    return ok(command({{QStringLiteral("cmd"), QStringLiteral("type")}, {QStringLiteral("name"), name}, {QStringLiteral("text"), text}}));
}

bool MessengerProcess::pressKey(const QString& name, const QString& key)
{
    return ok(command({{QStringLiteral("cmd"), QStringLiteral("key")}, {QStringLiteral("name"), name}, {QStringLiteral("key"), key}}));
}

bool MessengerProcess::trigger(const QString& actionText)
{
    return ok(command({{QStringLiteral("cmd"), QStringLiteral("action")}, {QStringLiteral("name"), actionText}}));
}

QString MessengerProcess::text(const QString& name)
{
    return command({{QStringLiteral("cmd"), QStringLiteral("find")}, {QStringLiteral("name"), name}}).value(QStringLiteral("text")).toString();
}

QString MessengerProcess::property(const QString& name, const QString& property)
{
    // Going through QVariant turns numbers and booleans into text too: true becomes "true" and 5
    // becomes "5". A missing value becomes an empty string.
    return command({{QStringLiteral("cmd"), QStringLiteral("property")}, {QStringLiteral("name"), name},
                    {QStringLiteral("property"), property}})
        .value(QStringLiteral("value"))
        .toVariant()
        .toString();
}

QStringList MessengerProcess::rows(const QString& name)
{
    QStringList rows;
    const QJsonArray array =
        command({{QStringLiteral("cmd"), QStringLiteral("rows")}, {QStringLiteral("name"), name}}).value(QStringLiteral("rows")).toArray();
    // An entry that is not a string becomes an empty one, so the others keep their positions.
    for (const QJsonValue& value : array)
        rows << value.toString();
    return rows;
}

QStringList MessengerProcess::shown(const QString& name)
{
    QStringList texts;
    const QJsonArray array =
        command({{QStringLiteral("cmd"), QStringLiteral("shown")}, {QStringLiteral("name"), name}}).value(QStringLiteral("texts")).toArray();
    for (const QJsonValue& value : array)
        texts << value.toString();
    return texts;
}

QJsonArray MessengerProcess::voiceEvents()
{
    return command({{QStringLiteral("cmd"), QStringLiteral("voiceEvents")}}).value(QStringLiteral("events")).toArray();
}

bool MessengerProcess::activateRow(const QString& name, int row)
{
    return ok(command({{QStringLiteral("cmd"), QStringLiteral("activateRow")}, {QStringLiteral("name"), name}, {QStringLiteral("row"), row}}));
}

bool MessengerProcess::grab(const QString& path, const QString& name)
{
    // The path is passed on unchanged, and the program is started with the temporary folder as its
    // working directory. An absolute path avoids any doubt about where the picture lands.
    return ok(command({{QStringLiteral("cmd"), QStringLiteral("grab")}, {QStringLiteral("path"), path}, {QStringLiteral("name"), name}}));
}

bool MessengerProcess::resize(int width, int height)
{
    return ok(command({{QStringLiteral("cmd"), QStringLiteral("resize")}, {QStringLiteral("width"), width}, {QStringLiteral("height"), height}}));
}

QStringList MessengerProcess::visibleNames()
{
    QStringList names;
    for (const QJsonValue& value : command({{QStringLiteral("cmd"), QStringLiteral("names")}}).value(QStringLiteral("names")).toArray())
        names << value.toString();
    return names;
}

QStringList mappedMediaLibraries(const MessengerProcess& messenger)
{
    // Matches from the start of the name. The dot after the letters lets libavcodec.so.61 in but
    // keeps out libavahi-client.so.3, while libQt6Multimedia without a dot also takes
    // libQt6MultimediaWidgets.
    static const QRegularExpression media(QStringLiteral("^(media\\.so|libmpv\\.|libav[a-z]*\\.|libsw[a-z]*\\.|libQt6Multimedia)"));
    return messenger.mappedLibraries().filter(media);
}

} // namespace yorv::test
