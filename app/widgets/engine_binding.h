#pragma once

#include <QString>

#include <memory>

class QWidget;

// What the application code needs of the engine that loaded it: the root
// view to draw into, the asset folder, and the desktop's colour scheme.
class EngineBinding {
public:
    EngineBinding() = delete;

    // The engine's root view; null when the code runs without an engine
    // (tests that build views on their own).
    static QWidget* rootView();
    // Shows the content in the root view, replacing what it showed before.
    // Without an engine the content is shown as a top-level window. Returns
    // the widget shown.
    static QWidget* runApp(std::unique_ptr<QWidget> content);
    // Ends the process (status 0) without ever showing its window: a start
    // that handed its work to the messenger already running.
    static void endWithoutShowing();
    // Brings the window that holds the root view to the front.
    static void raiseWindow();

    // The file behind an asset key such as "assets/yorvblack512.png" or ".env".
    static QString assetPath(const QString& key);
};
