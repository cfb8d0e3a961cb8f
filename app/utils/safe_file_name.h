#pragma once

#include <QString>

// File names that came from elsewhere (a peer, a picked file) made safe to
// show and to put on disk.
class SafeFileName {
public:
    SafeFileName() = delete;

    // Without control, format (direction overrides among them) and other
    // invisible characters, so an extension cannot be disguised.
    static QString forDisplay(const QString& name);
    // The last path component, cleaned for display, without leading dots or
    // spaces, trailing dots or spaces and reserved device names, at most 200
    // characters. Empty when nothing usable is left.
    static QString baseName(const QString& name);
};
