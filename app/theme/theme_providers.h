#pragma once

#include "theme/theme_notifier.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <stdexcept>

namespace yorv::platform {
class Preferences;
}

// The preferences store as a state holder. It has no value of its own:
// start-up overrides it with the loaded store.
class SharedPreferencesProvider {
public:
    struct UnimplementedError : std::logic_error {
        UnimplementedError() : std::logic_error("sharedPreferencesProvider was read without an override") {}
    };

    // Throws UnimplementedError without an override.
    std::shared_ptr<yorv::platform::Preferences> read() const;
    void overrideWith(std::shared_ptr<yorv::platform::Preferences> preferences);
    bool isOverridden() const { return m_preferences != nullptr; }
    void reset();

private:
    std::shared_ptr<yorv::platform::Preferences> m_preferences;
};
SharedPreferencesProvider& sharedPreferencesProvider();

// The one ThemeNotifier of the process, made on first read over the store of
// sharedPreferencesProvider; a new override makes a new notifier.
class ThemeNotifierProvider final : public QObject {
    Q_OBJECT
public:
    // Throws SharedPreferencesProvider::UnimplementedError without a store.
    ThemeNotifier& read();
    // Drops the notifier (a new store, or tests).
    void reset();

signals:
    // A notifier was made; watchers connect to it.
    void created(ThemeNotifier* notifier);

private:
    std::unique_ptr<ThemeNotifier> m_notifier;
};
ThemeNotifierProvider& themeNotifierProvider();

// ThemeNotifier::themeModeString of the current notifier, kept current.
class ThemeModeStringProvider final : public QObject {
    Q_OBJECT
public:
    QString read();

signals:
    void changed(const QString& text);

private:
    void watch(ThemeNotifier* notifier);
    QPointer<ThemeNotifier> m_watched;
};
ThemeModeStringProvider& themeModeStringProvider();
