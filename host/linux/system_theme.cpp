/*
 * Carries the desktop's light or dark setting over to a window's frame in two ways: as a text
 * property on the X11 window and as a property on the Qt widget. ApplySystemTheme reads the
 * setting and hands its name to both. The X11 path loads libxcb on first use and returns without
 * effect when the library, the connection or an atom is unavailable; the Qt property is set even
 * then.
 */
#include "host/linux/system_theme.h"

#include "engine/desktop_color_scheme.h"

#include <QGuiApplication>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

namespace yorv::host {

namespace {

// The few libxcb calls needed, resolved at run time so that the build needs
// no X11 development files.
struct XcbCookie {
    unsigned int sequence;
};
// libxcb fills this in, so widths and order must match its own reply: 1 + 1 + 2 + 4 bytes come
// first, which puts the atom at offset 8.
struct XcbAtomReply {
    std::uint8_t responseType;
    std::uint8_t pad0;
    std::uint16_t sequence;
    std::uint32_t length;
    std::uint32_t atom;
};
using InternAtom = XcbCookie (*)(void*, std::uint8_t, std::uint16_t, const char*);
using InternAtomReply = XcbAtomReply* (*)(void*, XcbCookie, void**);
using ChangeProperty = XcbCookie (*)(void*, std::uint8_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                     std::uint8_t, std::uint32_t, const void*);
using Flush = int (*)(void*);

struct Xcb {
    InternAtom internAtom = nullptr;
    InternAtomReply internAtomReply = nullptr;
    ChangeProperty changeProperty = nullptr;
    Flush flush = nullptr;

    // The first call's outcome is kept, so a failed load is not tried again. internAtom stands for
    // the whole set, since load() fills it last, after the other three were found.
    static const Xcb* get()
    {
        static const Xcb xcb = load();
        return xcb.internAtom ? &xcb : nullptr;
    }

private:
    static Xcb load()
    {
        Xcb xcb;
        // Stays open, because the stored pointers lead into it.
        void* library = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
        if (!library)
            return xcb;
        xcb.internAtomReply = reinterpret_cast<InternAtomReply>(dlsym(library, "xcb_intern_atom_reply"));
        xcb.changeProperty = reinterpret_cast<ChangeProperty>(dlsym(library, "xcb_change_property"));
        xcb.flush = reinterpret_cast<Flush>(dlsym(library, "xcb_flush"));
        if (xcb.internAtomReply && xcb.changeProperty && xcb.flush)
            xcb.internAtom = reinterpret_cast<InternAtom>(dlsym(library, "xcb_intern_atom"));
        return xcb;
    }
};

std::uint32_t atom(const Xcb& xcb, void* connection, const char* name)
{
    // The 0 asks the server to create an absent atom, so a result of 0 means failure.
    const XcbCookie cookie = xcb.internAtom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    XcbAtomReply* reply = xcb.internAtomReply(connection, cookie, nullptr);
    if (!reply)
        return 0;
    const std::uint32_t value = reply->atom;
    std::free(reply);
    return value;
}

void* x11Connection()
{
#if QT_CONFIG(xcb)
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
        return x11->connection();
#endif
    return nullptr;
}

// Window managers that draw server-side frames (mutter, KWin) read the GTK
// theme variant of the window.
void setX11ThemeVariant(QWidget* window, const char* variant)
{
    // On other platforms winId() is no X11 window id.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    const Xcb* xcb = Xcb::get();
    void* connection = x11Connection();
    if (!xcb || !connection)
        return;
    const std::uint32_t property = atom(*xcb, connection, "_GTK_THEME_VARIANT");
    const std::uint32_t type = atom(*xcb, connection, "UTF8_STRING");
    if (!property || !type)
        return;
    constexpr std::uint8_t kReplace = 0;
    // 8 is the bits per item, so the length counts bytes without the terminator: 4 for "dark".
    xcb->changeProperty(connection, kReplace, static_cast<std::uint32_t>(window->winId()), property, type, 8,
                        static_cast<std::uint32_t>(std::strlen(variant)), variant);
    xcb->flush(connection);
}

} // namespace

void ApplySystemTheme(QWidget* window)
{
    if (!window)
        return;
    const engine::DesktopColorScheme scheme = engine::readDesktopColorScheme();
    // An unknown setting leaves an earlier choice in place.
    if (scheme == engine::DesktopColorScheme::Unknown)
        return;
    const char* name = engine::colorSchemeName(scheme);
    setX11ThemeVariant(window, name);
    window->setProperty("yorvFrameColorScheme", QString::fromLatin1(name));
}

} // namespace yorv::host
