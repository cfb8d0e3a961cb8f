#pragma once

#include "platform/platform_error.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace yorv::platform {

// The entries one change reads and writes as a single step (see
// Preferences::edit). Reads see what the change itself wrote before.
class PreferencesEdit {
public:
    virtual ~PreferencesEdit() = default;

    virtual std::optional<QString> getString(const QString& key) const = 0;
    virtual std::optional<qint64> getInt(const QString& key) const = 0;
    virtual std::optional<QStringList> getStringList(const QString& key) const = 0;
    virtual QStringList keys() const = 0;

    virtual void setString(const QString& key, const QString& value) = 0;
    virtual void setInt(const QString& key, qint64 value) = 0;
    virtual void setStringList(const QString& key, const QStringList& value) = 0;
    virtual void remove(const QString& key) = 0;
};

// Typed key-value preferences. Reads are synchronous; every write is kept
// durably before it returns true. A store that is there but cannot be read
// is no empty store: its reads throw PlatformError and its writes return
// false (lastWriteError() saying why), nothing is kept from the failed read,
// and the next call reads again.
class Preferences {
public:
    static constexpr const char* kServiceName = "preferences";
    virtual ~Preferences() = default;

    virtual std::optional<QString> getString(const QString& key) const = 0;
    virtual std::optional<qint64> getInt(const QString& key) const = 0;
    virtual std::optional<bool> getBool(const QString& key) const = 0;
    virtual std::optional<double> getDouble(const QString& key) const = 0;
    virtual std::optional<QStringList> getStringList(const QString& key) const = 0;

    virtual bool setString(const QString& key, const QString& value) = 0;
    virtual bool setInt(const QString& key, qint64 value) = 0;
    virtual bool setBool(const QString& key, bool value) = 0;
    virtual bool setDouble(const QString& key, double value) = 0;
    virtual bool setStringList(const QString& key, const QStringList& value) = 0;

    // Reads, changes and writes a string list as one step, so that another
    // process of the application that changes the same list loses nothing.
    // The plain form reads and writes; a store shared between processes
    // does it under its lock.
    virtual bool updateStringList(const QString& key, const std::function<QStringList(QStringList)>& change)
    {
        return setStringList(key, change(getStringList(key).value_or(QStringList())));
    }

    // Several entries read, changed and written as one step: a store shared
    // between processes writes them once, under its lock, so that another
    // process's changes in between are kept and none of this change is half
    // seen. The plain form reads and writes entry by entry.
    virtual bool edit(const std::function<void(PreferencesEdit&)>& change);

    virtual bool remove(const QString& key) = 0;
    virtual bool containsKey(const QString& key) const = 0;
    virtual QStringList keys() const = 0;

    // Why the last write that returned false failed (Kind::DiskFull: the
    // disk is full, the same write can succeed once there is room); none
    // once a later write succeeded, and none for a store that cannot fail.
    virtual std::optional<PlatformError> lastWriteError() const { return std::nullopt; }
};

} // namespace yorv::platform
