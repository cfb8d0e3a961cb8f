#pragma once

#include <QSize>

#include <optional>

class QWidget;

// The kind of system the interface is laid out for.
enum class TargetPlatform { Windows, MacOS, Linux, Android, IOS, Fuchsia };

// Breakpoints of the two-pane layout and the size limits of secondary
// screens shown as dialogs. Widths are logical pixels.
class ResponsiveHelper {
public:
    ResponsiveHelper() = delete;

    static constexpr int kDesktopBreakpoint = 600;
    static constexpr int kWideBreakpoint = 900;

    struct DialogConstraints {
        QSize minimum{0, 0};
        std::optional<QSize> maximum; // none: no limit
    };

    static bool isDesktop(int width);
    static bool isDesktopPlatform();
    static bool shouldShowDesktopLayout(int width);
    static DialogConstraints getDialogConstraints(int width);

    // The width a view is laid out for: its window's width.
    static int widthOf(const QWidget* context);
    static bool isDesktop(const QWidget* context) { return isDesktop(widthOf(context)); }
    static bool shouldShowDesktopLayout(const QWidget* context) { return shouldShowDesktopLayout(widthOf(context)); }
    static DialogConstraints getDialogConstraints(const QWidget* context)
    {
        return getDialogConstraints(widthOf(context));
    }

    // The platform of this build, unless overridden (tests).
    static TargetPlatform platform();
    static void setPlatformOverride(std::optional<TargetPlatform> platform);
};
