/*
 * Decides from a window width and the platform which layout and which dialog limits apply. The
 * platform is the one compiled for unless an override is set, and that override is shared by the
 * whole process.
 */
#include "screens/home/responsive_helper.h"

#include <QWidget>

namespace {

std::optional<TargetPlatform>& platformOverride()
{
    static std::optional<TargetPlatform> value;
    return value;
}

constexpr TargetPlatform buildPlatform()
{
#if defined(Q_OS_WIN)
    return TargetPlatform::Windows;
#elif defined(Q_OS_MACOS)
    return TargetPlatform::MacOS;
#elif defined(Q_OS_ANDROID)
    return TargetPlatform::Android;
#elif defined(Q_OS_IOS)
    return TargetPlatform::IOS;
#else
    return TargetPlatform::Linux;
#endif
}

} // namespace

bool ResponsiveHelper::isDesktop(int width)
{
    return width >= kDesktopBreakpoint;
}

bool ResponsiveHelper::isDesktopPlatform()
{
    const TargetPlatform current = platform();
    return current == TargetPlatform::Windows || current == TargetPlatform::MacOS ||
           current == TargetPlatform::Linux;
}

// From 600 to 899 the platform decides, from 900 the width alone: 700 gives two panes on Windows
// but one on Android.
bool ResponsiveHelper::shouldShowDesktopLayout(int width)
{
    return (isDesktop(width) && isDesktopPlatform()) || width >= kWideBreakpoint;
}

ResponsiveHelper::DialogConstraints ResponsiveHelper::getDialogConstraints(int width)
{
    // The wider breakpoint is tested first, because a width of 950 passes both tests.
    if (width >= kWideBreakpoint)
        return {{0, 0}, QSize(600, 800)};
    if (width >= kDesktopBreakpoint)
        return {{0, 0}, QSize(500, 700)};
    return {};
}

int ResponsiveHelper::widthOf(const QWidget* context)
{
    // No context counts as width 0, which means the narrow layout and no dialog limit.
    if (!context)
        return 0;
    return context->window()->width();
}

TargetPlatform ResponsiveHelper::platform()
{
    return platformOverride().value_or(buildPlatform());
}

// An empty value brings back the build's platform. Layouts already shown are not told; MainScreen
// looks again on its next resize or show.
void ResponsiveHelper::setPlatformOverride(std::optional<TargetPlatform> platform)
{
    platformOverride() = platform;
}
