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
    // Room left for the counters a saved copy may gain ("_1_2").
    static constexpr int kDefaultMaxBytes = 200;

    // The last path component, cleaned for display, without characters the
    // file systems refuse, leading dots or spaces, trailing dots or spaces
    // and reserved device names, at most maxBytes bytes as the file system
    // counts them (UTF-8), cut before the extension so that it stays. Empty
    // when nothing usable is left.
    static QString baseName(const QString& name, int maxBytes = kDefaultMaxBytes);
    // A peer's file name as every process stores and shows it: its base
    // name as above, or "file" when nothing usable is left.
    static QString receivedName(const QString& name);
    // The text cut to at most maxBytes bytes of UTF-8, never inside a
    // character.
    static QString cutToBytes(const QString& text, int maxBytes);
};
