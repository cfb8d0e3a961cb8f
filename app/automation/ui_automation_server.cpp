/*
 * Answers commands that arrive as JSON lines on a local socket by looking up widgets in the
 * running application and sending them events. Data goes from acceptConnections to readCommands,
 * which parses each line, passes it to handle and writes back what handle returns. Work that may
 * start a nested event loop or end the program, such as a click, is only queued with a zero timer,
 * so its answer means the request was accepted, not that it has taken effect. Lookups, pointer
 * steps, typing and invoked methods run before their answer.
 */
#include "automation/ui_automation_server.h"

#include "automation/ui_history.h"
#include "automation/widget_lookup.h"
#include "widgets/avatar/avatar_pictures.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <utility>

namespace {

QJsonObject failure(const QString& why)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), why}};
}

QJsonObject success(QJsonObject fields = {})
{
    // Inserted last, so it replaces a field of the same name among the given ones.
    fields.insert(QStringLiteral("ok"), true);
    return fields;
}

// Both events go straight to the target with sendEvent, so no hit test picks another widget lying
// above it. The release names the left button as its cause but no longer lists it as held.
void sendClick(QWidget* target, QPoint at)
{
    const QPointF local(at);
    const QPointF global(target->mapToGlobal(at));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
}

// One step of a held pointer: "press", "move" or "release" at an offset from
// the control's centre, as a finger holds, slides and lifts.
bool sendPointerStep(QWidget* target, const QString& step, QPoint offset)
{
    // Offsets count from the centre: in a 100 by 40 control the centre is (49, 19), so an offset
    // of (30, 0) lands at (79, 19).
    const QPointF local(target->rect().center() + offset);
    const QPointF global(target->mapToGlobal(local));
    QEvent::Type type = QEvent::None;
    Qt::MouseButton button = Qt::LeftButton;
    // The defaults are those of a press. A move has no causing button but still holds the left
    // one, which is what makes it a drag; a release is the reverse.
    Qt::MouseButtons held = Qt::LeftButton;
    if (step == QLatin1String("press")) {
        type = QEvent::MouseButtonPress;
    } else if (step == QLatin1String("move")) {
        type = QEvent::MouseMove;
        button = Qt::NoButton;
    } else if (step == QLatin1String("release")) {
        type = QEvent::MouseButtonRelease;
        held = Qt::NoButton;
    } else {
        // Nothing has been sent yet; handle turns false into an error answer.
        return false;
    }
    QMouseEvent event(type, local, global, button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
    return true;
}

// Typing passes key 0 with the character as text, while a named key comes with empty text.
void sendKey(QWidget* target, int key, const QString& text = {})
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &release);
}

// Names match exactly, case included. 0 means no match, and handle refuses it before queueing
// anything.
int keyNamed(const QString& name)
{
    if (name == QLatin1String("Return"))
        return Qt::Key_Return;
    if (name == QLatin1String("Enter"))
        return Qt::Key_Enter;
    if (name == QLatin1String("Escape"))
        return Qt::Key_Escape;
    if (name == QLatin1String("Tab"))
        return Qt::Key_Tab;
    return 0;
}

QJsonObject describe(QWidget* widget)
{
    return success({{QStringLiteral("found"), true},
                    {QStringLiteral("visible"), widget->isVisible()},
                    {QStringLiteral("enabled"), widget->isEnabled()},
                    {QStringLiteral("className"), QString::fromLatin1(widget->metaObject()->className())},
                    {QStringLiteral("text"), automation::textOf(widget)}});
}

// Reads column 0 of the model's top level. A view without a model gives an empty list, not an
// error.
QJsonObject rowsOf(QAbstractItemView* view)
{
    QJsonArray rows;
    const QAbstractItemModel* model = view->model();
    for (int row = 0; model && row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        // The accessible text wins over the display text. A row with neither is still added as an
        // empty string, so that positions in the answer stay the row numbers activateRow takes.
        QString text = index.data(Qt::AccessibleTextRole).toString();
        if (text.isEmpty())
            text = index.data(Qt::DisplayRole).toString();
        rows.append(text);
    }
    return success({{QStringLiteral("rows"), rows}});
}

QJsonObject activateRow(QAbstractItemView* view, int row)
{
    const QAbstractItemModel* model = view->model();
    if (!model || row < 0 || row >= model->rowCount())
        return failure(QStringLiteral("no such row"));
    const QModelIndex index = model->index(row, 0);
    // Scrolling comes before measuring, since the rectangle depends on the scroll position and the
    // click must land inside the viewport.
    view->scrollTo(index);
    const QRect rect = view->visualRect(index);
    if (!rect.isValid())
        return failure(QStringLiteral("row is not laid out"));
    // visualRect is in viewport coordinates, so the viewport gets the click, not the view. It is
    // also the timer's context object: if it is destroyed first, the click is dropped.
    QPointer<QWidget> viewport(view->viewport());
    QTimer::singleShot(0, viewport, [viewport, at = rect.center()] { sendClick(viewport, at); });
    return success();
}

} // namespace

void UiAutomationServer::startIfRequested()
{
    const QString name = qEnvironmentVariable(kEnvironmentKey);
    // Once: a start that waited (for the keychain) asks again when it ends.
    static bool started = false;
    // The name is tested first, so a call without the variable set does not use up the single
    // start.
    if (name.isEmpty() || std::exchange(started, true))
        return;
    // Lives as long as the application.
    new UiAutomationServer(name, qApp);
}

UiAutomationServer::UiAutomationServer(const QString& socketName, QObject* parent)
    : QObject(parent), m_server(std::make_unique<QLocalServer>()), m_history(std::make_unique<UiHistory>())
{
    // Has to be set before listen, which creates the socket with these access rights.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left by a run that crashed would make listen fail on Unix.
    QLocalServer::removeServer(socketName);
    // A failure is only logged: the object lives on, and isListening tells the difference.
    if (!m_server->listen(socketName))
        qWarning("UI automation: cannot listen on the requested socket");
    connect(m_server.get(), &QLocalServer::newConnection, this, &UiAutomationServer::acceptConnections);
}

// Defined here because the header only forward-declares the types held by unique_ptr, and deleting
// them needs their full definitions.
UiAutomationServer::~UiAutomationServer() = default;

bool UiAutomationServer::isListening() const { return m_server->isListening(); }

void UiAutomationServer::acceptConnections()
{
    // Takes every waiting connection, as one signal may find several pending.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readCommands(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void UiAutomationServer::readCommands(QLocalSocket* socket)
{
    // A partial line stays in the socket's buffer until a later readyRead brings its newline.
    // Lines that arrived together are handled in this one loop, so a "find" sent along with a
    // "click" is normally answered before the click runs.
    while (socket->canReadLine()) {
        const QJsonDocument document = QJsonDocument::fromJson(socket->readLine().trimmed());
        const QJsonObject answer =
            document.isObject() ? handle(document.object()) : failure(QStringLiteral("not a JSON object"));
        // Compact JSON contains no raw newline, so the one added here marks the end of the answer.
        socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
        // Pushes the answer out before control returns to the event loop, where queued work may
        // open a dialog or close the program.
        socket->flush();
    }
}

// The order of the checks matters: verbs that need no control come before the widget lookup. One
// added after it would fail with "no visible control named so" whenever its name finds nothing.
QJsonObject UiAutomationServer::handle(const QJsonObject& command)
{
    const QString name = command.value(QStringLiteral("name")).toString();
    const QString verb = command.value(QStringLiteral("cmd")).toString();
    if (verb == QLatin1String("names"))
        return success({{QStringLiteral("names"), QJsonArray::fromStringList(automation::visibleNames())}});
    if (verb == QLatin1String("action")) {
        QPointer<QAction> action = automation::findAction(name);
        if (!action)
            return failure(QStringLiteral("no such action"));
        // The action may be destroyed between the answer and the timer, hence the second check.
        QTimer::singleShot(0, this, [action] {
            if (action)
                action->trigger();
        });
        return success();
    }
    if (verb == QLatin1String("shown"))
        return success({{QStringLiteral("texts"), m_history->shown(name)}});
    if (verb == QLatin1String("voiceEvents"))
        return success({{QStringLiteral("events"), m_history->voiceEvents()}});
    if (verb == QLatin1String("avatars")) {
        // What each avatar place last drew: place → user id → picture address.
        QJsonObject places;
        const auto& painted = AvatarPictures::instance().painted();
        for (auto place = painted.begin(); place != painted.end(); ++place) {
            QJsonObject users;
            for (auto user = place->begin(); user != place->end(); ++user)
                users.insert(user.key(), user.value());
            places.insert(place.key(), users);
        }
        return success({{QStringLiteral("places"), places}});
    }
    if (verb == QLatin1String("grab")) {
        // With a name: the window that holds that control (a dialog, say).
        QWidget* named = name.isEmpty() ? nullptr : automation::findWidget(name);
        // An empty name is never looked up, as it would equal the empty name of some unnamed
        // control. A name that finds nothing falls back to the main window too.
        QWidget* window = named ? named->window() : automation::mainWindow();
        if (!window)
            return failure(QStringLiteral("no window"));
        // The image format follows from the path's suffix, so an unknown suffix fails here like an
        // unwritable path.
        const bool saved = window->grab().save(command.value(QStringLiteral("path")).toString());
        return saved ? success() : failure(QStringLiteral("could not save the picture"));
    }
    if (verb == QLatin1String("close")) {
        // As the user closes the main window; after answering, as it ends the program.
        QPointer<QWidget> window = automation::mainWindow();
        if (!window)
            return failure(QStringLiteral("no window"));
        QTimer::singleShot(0, this, [window] {
            if (window)
                window->close();
        });
        return success();
    }
    if (verb == QLatin1String("resize")) {
        QWidget* window = automation::mainWindow();
        if (!window)
            return failure(QStringLiteral("no window"));
        // A width or height that is absent or not a number counts as 0.
        window->resize(command.value(QStringLiteral("width")).toInt(), command.value(QStringLiteral("height")).toInt());
        return success();
    }

    QWidget* widget = automation::findWidget(name);
    // Finding nothing is a valid result for "find", so a test can poll for a control; the verbs
    // below treat it as an error.
    if (verb == QLatin1String("find"))
        return widget ? describe(widget) : success({{QStringLiteral("found"), false}});
    if (!widget)
        return failure(QStringLiteral("no visible control named so"));
    if (verb == QLatin1String("property")) {
        // An unknown property yields an invalid QVariant, which separates it from a property whose
        // value is empty.
        const QVariant value = widget->property(command.value(QStringLiteral("property")).toString().toUtf8().constData());
        if (!value.isValid())
            return failure(QStringLiteral("no such property"));
        return success({{QStringLiteral("value"), QJsonValue::fromVariant(value)}});
    }
    if (verb == QLatin1String("click")) {
        if (!widget->isEnabled())
            return failure(QStringLiteral("control is disabled"));
        // After answering: a click may open a dialog with a loop of its own.
        QPointer<QWidget> target(widget);
        QTimer::singleShot(0, this, [target] {
            if (!target)
                return;
            // click() activates a button without needing a position; other widgets get a press and
            // release at their centre.
            if (auto* button = qobject_cast<QAbstractButton*>(target.data()))
                button->click();
            else
                sendClick(target, target->rect().center());
        });
        return success();
    }
    if (verb == QLatin1String("pointer")) {
        if (!widget->isEnabled())
            return failure(QStringLiteral("control is disabled"));
        // Absent offsets are 0, which is the centre. The step runs before the answer, so press,
        // move and release take effect in the order sent.
        const QPoint offset(command.value(QStringLiteral("dx")).toInt(), command.value(QStringLiteral("dy")).toInt());
        return sendPointerStep(widget, command.value(QStringLiteral("step")).toString(), offset)
                   ? success()
                   : failure(QStringLiteral("unknown pointer step"));
    }
    if (verb == QLatin1String("type")) {
        widget->setFocus();
        // One key event a character, surrogate pairs kept whole.
        const QString text = command.value(QStringLiteral("text")).toString();
        // An emoji such as U+1F600 is two UTF-16 units but one code point, so it arrives as one
        // key event.
        for (const char32_t codePoint : text.toUcs4())
            sendKey(widget, 0, QString::fromUcs4(&codePoint, 1));
        return success();
    }
    if (verb == QLatin1String("key")) {
        const int key = keyNamed(command.value(QStringLiteral("key")).toString());
        if (!key)
            return failure(QStringLiteral("unknown key"));
        // Queued like a click, since Return or Escape may open or close a dialog; the target may
        // be gone by then.
        QPointer<QWidget> target(widget);
        QTimer::singleShot(0, this, [target, key] {
            if (!target)
                return;
            target->setFocus();
            sendKey(target, key);
        });
        return success();
    }
    if (verb == QLatin1String("invoke")) {
        // A control's own action by name: Q_INVOKABLE bool method(int row, QString text).
        bool done = false;
        const QByteArray method = command.value(QStringLiteral("method")).toString().toLatin1();
        // The call runs directly, so done is filled in on return. A false result means no method
        // matches this name and signature; done itself is the method's own verdict.
        const bool called = QMetaObject::invokeMethod(widget, method.constData(), Qt::DirectConnection,
                                                      Q_RETURN_ARG(bool, done),
                                                      Q_ARG(int, command.value(QStringLiteral("row")).toInt()),
                                                      Q_ARG(QString, command.value(QStringLiteral("text")).toString()));
        if (!called)
            return failure(QStringLiteral("no such method"));
        return done ? success() : failure(QStringLiteral("the control refused"));
    }
    // Null for a control that is not an item view, which both verbs below report as "not a list".
    auto* view = qobject_cast<QAbstractItemView*>(widget);
    if (verb == QLatin1String("rows"))
        return view ? rowsOf(view) : failure(QStringLiteral("not a list"));
    if (verb == QLatin1String("activateRow"))
        return view ? activateRow(view, command.value(QStringLiteral("row")).toInt()) : failure(QStringLiteral("not a list"));
    return failure(QStringLiteral("unknown command"));
}
