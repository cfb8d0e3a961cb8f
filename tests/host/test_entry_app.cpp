// A stand-in for app.so: records what reached its entry and what the window
// looks like once shown, into the JSON file named by YORV_TEST_ENTRY_RECORD,
// and closes the window when YORV_TEST_CLOSE_WINDOW is set.

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QVariant>
#include <QWidget>

namespace {

// One object for the whole library, filled first by main and later by the watcher. Because it is
// kept, the second write still contains the fields of the first.
QJsonObject& record()
{
    static QJsonObject object;
    return object;
}

// Rewrites the whole file each time, so a reader sees the latest full state and not appended
// pieces. With no path set it does nothing.
void writeRecord()
{
    const QString path = qEnvironmentVariable("YORV_TEST_ENTRY_RECORD");
    if (path.isEmpty())
        return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(record()).toJson());
}

// Notes the window's look at its first show, then closes it when asked.
class ShowWatcher final : public QObject {
public:
    using QObject::QObject;

protected:
    // Returns false on every path, so the window still handles each event itself. Shows after the
    // first are ignored and the record keeps the look of the first one.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Show || m_seen)
            return false;
        m_seen = true;
        auto* window = static_cast<QWidget*>(watched);
        QJsonObject shown;
        shown["title"] = window->windowTitle();
        shown["x"] = window->x();
        shown["y"] = window->y();
        shown["width"] = window->width();
        shown["height"] = window->height();
        shown["frameColorScheme"] = window->property("yorvFrameColorScheme").toString();
        shown["devicePixelRatio"] = window->devicePixelRatioF();
        record()["shown"] = shown;
        writeRecord();
        if (qEnvironmentVariableIsSet("YORV_TEST_CLOSE_WINDOW")) {
            QPointer<QWidget> target(window);
            // Queued so that the close happens from the event loop, after the show event has been
            // delivered in full. The QPointer covers a window destroyed before that turn comes.
            QMetaObject::invokeMethod(qApp, [target] {
                if (target)
                    target->close();
            }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool m_seen = false;
};

} // namespace

// Exported by name, so it can be found even when the library is built with hidden symbols. It sets
// things up and returns; it runs no event loop of its own.
__attribute__((visibility("default"))) int main(int argc, char** argv)
{
    QJsonArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromUtf8(argv[i]));
    record()["arguments"] = arguments;
    // C and C++ promise a null pointer after the last argument. Whoever builds this argv by hand
    // has to keep that promise, so it is recorded.
    record()["argvTerminated"] = argv[argc] == nullptr;

    auto* root = qobject_cast<QWidget*>(qApp->property("yorvRootView").value<QObject*>());
    record()["hasRootView"] = root != nullptr;
    if (root) {
        record()["windowVisibleAtEntry"] = root->window()->isVisible();
        root->layout()->addWidget(new QLabel(QStringLiteral("test entry"), root));
        // The watcher is a child of the root view and is deleted with it; Qt drops an event filter
        // when the filter object is destroyed.
        root->window()->installEventFilter(new ShowWatcher(root));
    }
    // Written before the window is shown, so a reader finds the entry's fields even if no show
    // ever follows.
    writeRecord();
    return 0;
}
