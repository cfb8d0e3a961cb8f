/*
 * Hands out three process-wide objects that build on each other: the store, the notifier made over
 * it, and the display text taken from the notifier. Changing the store drops the notifier, and the
 * next read() makes another and announces it. References and connections to the old notifier end
 * with it.
 */
#include "theme/theme_providers.h"

#include "platform/preferences.h"

std::shared_ptr<yorv::platform::Preferences> SharedPreferencesProvider::read() const
{
    if (!m_preferences)
        throw UnimplementedError();
    return m_preferences;
}

void SharedPreferencesProvider::overrideWith(std::shared_ptr<yorv::platform::Preferences> preferences)
{
    // The store is set first, so that a notifier made after the reset is built over the new one.
    m_preferences = std::move(preferences);
    themeNotifierProvider().reset();
}

void SharedPreferencesProvider::reset()
{
    m_preferences.reset();
    themeNotifierProvider().reset();
}

SharedPreferencesProvider& sharedPreferencesProvider()
{
    static SharedPreferencesProvider provider;
    return provider;
}

ThemeNotifier& ThemeNotifierProvider::read()
{
    if (!m_notifier) {
        // If the store's read() throws, nothing has been assigned yet: m_notifier stays empty and
        // created is not emitted.
        m_notifier = std::make_unique<ThemeNotifier>(sharedPreferencesProvider().read());
        // Emitted after the assignment, so a slot that calls read() gets this notifier instead of
        // making a second one.
        emit created(m_notifier.get());
    }
    return *m_notifier;
}

void ThemeNotifierProvider::reset()
{
    m_notifier.reset();
}

ThemeNotifierProvider& themeNotifierProvider()
{
    static ThemeNotifierProvider provider;
    return provider;
}

QString ThemeModeStringProvider::read()
{
    ThemeNotifier& notifier = themeNotifierProvider().read();
    watch(&notifier);
    return notifier.themeModeString();
}

void ThemeModeStringProvider::watch(ThemeNotifier* notifier)
{
    // Repeated reads must not add connections. A destroyed notifier leaves m_watched null, so a
    // new one at the same address is still connected.
    if (m_watched == notifier)
        return;
    if (m_watched)
        disconnect(m_watched, nullptr, this, nullptr);
    m_watched = notifier;
    connect(notifier, &ThemeNotifier::stateChanged, this,
            [this] { emit changed(m_watched ? m_watched->themeModeString() : QString()); });
}

ThemeModeStringProvider& themeModeStringProvider()
{
    static ThemeModeStringProvider provider;
    return provider;
}
