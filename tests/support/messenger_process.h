#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace yorv::test {

// The real messenger program, started as a user starts it, from a folder
// of its own (its own data folder and .env naming the backend), offscreen,
// and driven through its UI automation socket. Ended by its id when this
// object goes; when the test has failed by then, the program's whole output
// (its developer log) is kept under the test artifacts, named after the test.
class MessengerProcess {
public:
    MessengerProcess();
    ~MessengerProcess();
    MessengerProcess(const MessengerProcess&) = delete;
    MessengerProcess& operator=(const MessengerProcess&) = delete;

    // Starts the program against the backend; false with errorText() when it
    // did not start or its automation socket did not answer.
    // Set before start(): variables added to (or, when empty, removed from)
    // the program's environment.
    void setEnvironment(const QString& key, const QString& value) { m_extraEnvironment.insert(key, value); }
    // Set before start(): the program's arguments (files to share).
    void setArguments(const QStringList& arguments) { m_arguments = arguments; }
    // Set before start(): run this installed program where it lies, with no
    // copy and no data/ beside it. It writes no .env either: the caller names
    // the backend in XDG_CONFIG_HOME's yorv_messenger/.env (setEnvironment).
    void setInstalledProgram(const QString& program) { m_installedProgram = program; }
    // The program this process runs (a copy unless an installed one was
    // set), for a second run on the same folders.
    QString programPath() const
    {
        return m_installedProgram.isEmpty() ? m_dir.filePath(QStringLiteral("yorv_messenger")) : m_installedProgram;
    }

    // Starting again after stop() keeps the data folder: a restart.
    bool start(const QString& backendUrl, const QString& anonKey, const QString& colorScheme = QStringLiteral("light"));
    // start() in two halves: the program runs, then its automation socket
    // answers (once its start-up is through).
    bool launch(const QString& backendUrl, const QString& anonKey, const QString& colorScheme = QStringLiteral("light"));
    bool attach() { return connectDriver(); }
    void stop();
    // Closes the main window as its user does; the program then ends by itself.
    bool closeWindow();
    // Until the program has ended; its exit code, or -1 when it still runs.
    int waitForExit(std::chrono::milliseconds deadline = std::chrono::seconds(60));
    // Ends the program with SIGKILL, as a crash or power loss would; a later
    // start() runs it again on the same data folder.
    void killAbruptly();
    bool isRunning() const;
    // The running program's process id, or 0.
    qint64 processId() const { return m_process ? m_process->processId() : 0; }
    // The file names (no folders) of the libraries the running program has
    // mapped now, from /proc/<pid>/maps; empty when it is not running.
    QStringList mappedLibraries() const;

    // One command; the answer, or {"ok": false, "error": …} on time-out.
    QJsonObject command(const QJsonObject& command);

    // Waits until a visible control has that name (and, when given, that text).
    bool waitForControl(const QString& name, std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // Waits until one of the controls is visible; its name, or empty when none came.
    QString waitForAnyControl(const QStringList& names, std::chrono::milliseconds deadline = std::chrono::seconds(30));
    bool waitForText(const QString& name, const QString& text, std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // Waits until a visible control has that name and takes input: a busy
    // form's button shows before it is enabled again.
    bool waitForEnabledControl(const QString& name, std::chrono::milliseconds deadline = std::chrono::seconds(30));
    bool click(const QString& name);
    // A held pointer on the control: "press", "move" or "release", dx/dy
    // from its centre.
    bool pointer(const QString& name, const QString& step, int dx = 0, int dy = 0);
    bool type(const QString& name, const QString& text);
    bool pressKey(const QString& name, const QString& key);
    bool trigger(const QString& actionText);
    QString text(const QString& name);
    QStringList rows(const QString& name);
    // A Qt property of the named control, as text.
    QString property(const QString& name, const QString& property);
    bool activateRow(const QString& name, int row);
    // The main window, or with a control's name the window holding it.
    bool grab(const QString& path, const QString& name = {});
    bool resize(int width, int height);
    QStringList visibleNames();
    // The texts of the controls so named, in the order they appeared since
    // the start: a notice that is gone again still counts.
    QStringList shown(const QString& name);
    // What the voice player reported since the start, in order: objects of
    // "message", "state", and "position" (ms) or "next" where they apply.
    QJsonArray voiceEvents();

    QString dataHome() const;
    QString errorText() const { return m_error; }
    // Everything the program wrote to its standard error so far.
    QString output();

private:
    bool connectDriver();
    // The program's copy with data/ beside it, and its .env naming the backend.
    bool prepareProgramCopy(const QString& backendUrl, const QString& anonKey);

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QLocalSocket> m_socket;
    QString m_socketName;
    QString m_error;
    QString m_output;
    QHash<QString, QString> m_extraEnvironment;
    QStringList m_arguments;
    QString m_installedProgram;
    int m_ordinalInTest;
};

// Of the program's mapped libraries, those the media module brings in:
// itself, libmpv, FFmpeg's libav*/libsw* and Qt Multimedia.
QStringList mappedMediaLibraries(const MessengerProcess& messenger);

} // namespace yorv::test
