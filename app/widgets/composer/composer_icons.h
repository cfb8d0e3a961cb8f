#pragma once

#include <QColor>
#include <QIcon>

// Small line icons drawn in one colour, so they follow the theme without
// image files: the composer's and the conversation menu's.
class ComposerIcons {
public:
    ComposerIcons() = delete;

    enum class Kind { Add, Send, Microphone, Delete, Chat };

    static QIcon icon(Kind kind, const QColor& color, int size = 24);
};
