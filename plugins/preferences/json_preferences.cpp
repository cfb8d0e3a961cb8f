#include "plugins/preferences/json_preferences.h"

#include "platform/app_folders.h"
#include "platform/file_lock.h"
#include "platform/file_replacement.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QScopedValueRollback>
#include <QSet>

#include <algorithm>

namespace yorv::plugins {

namespace {

const QString kType = QStringLiteral("type");
const QString kValue = QStringLiteral("value");
const QString kString = QStringLiteral("string");
const QString kInt = QStringLiteral("int");
const QString kBool = QStringLiteral("bool");
const QString kDouble = QStringLiteral("double");
const QString kStringList = QStringLiteral("string_list");

QJsonObject typed(const QString& type, const QJsonValue& value)
{
    return QJsonObject{{kType, type}, {kValue, value}};
}

// A stored value of that type, or undefined.
QJsonValue typedIn(const QJsonObject& values, const QString& key, const QString& type)
{
    const QJsonObject entry = values.value(key).toObject();
    if (entry.value(kType).toString() != type)
        return QJsonValue(QJsonValue::Undefined);
    return entry.value(kValue);
}

std::optional<QString> stringIn(const QJsonObject& values, const QString& key)
{
    const QJsonValue value = typedIn(values, key, kString);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// Kept as decimal text: JSON numbers lose 64-bit precision.
std::optional<qint64> intIn(const QJsonObject& values, const QString& key)
{
    const QJsonValue value = typedIn(values, key, kInt);
    bool ok = false;
    const qint64 number = value.toString().toLongLong(&ok);
    if (!value.isString() || !ok)
        return std::nullopt;
    return number;
}

std::optional<QStringList> stringListIn(const QJsonObject& values, const QString& key)
{
    const QJsonValue value = typedIn(values, key, kStringList);
    if (!value.isArray())
        return std::nullopt;
    QStringList list;
    for (const QJsonValue& item : value.toArray())
        list.append(item.toString());
    return list;
}

// One change's view of the file's values, taken under the lock.
class JsonEdit final : public platform::PreferencesEdit {
public:
    // Each key set or removed goes into touched.
    JsonEdit(QJsonObject& values, QSet<QString>& touched) : m_values(values), m_touched(touched) {}

    std::optional<QString> getString(const QString& key) const override { return stringIn(m_values, key); }
    std::optional<qint64> getInt(const QString& key) const override { return intIn(m_values, key); }
    std::optional<QStringList> getStringList(const QString& key) const override { return stringListIn(m_values, key); }
    QStringList keys() const override { return m_values.keys(); }

    void setString(const QString& key, const QString& value) override { set(key, typed(kString, value)); }
    void setInt(const QString& key, qint64 value) override { set(key, typed(kInt, QString::number(value))); }
    void setStringList(const QString& key, const QStringList& value) override
    {
        set(key, typed(kStringList, QJsonArray::fromStringList(value)));
    }
    void remove(const QString& key) override
    {
        m_values.remove(key);
        m_touched.insert(key);
    }
    void set(const QString& key, const QJsonValue& value)
    {
        m_values.insert(key, value);
        m_touched.insert(key);
    }

private:
    QJsonObject& m_values;
    QSet<QString>& m_touched;
};

constexpr std::chrono::milliseconds kLockWait{10000};

} // namespace

JsonPreferences::JsonPreferences(QString filePath) : m_filePath(std::move(filePath)) {}

QString JsonPreferences::lockPath() const { return m_filePath + QStringLiteral(".lock"); }

std::optional<QByteArray> JsonPreferences::readFile() const
{
    QFile file(m_filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        // Absent is an empty set; anything else that keeps it closed (a
        // descriptor limit, a folder in its place, no permission) is no
        // answer about what it holds.
        if (platform::FileStamp::of(m_filePath).isAbsent())
            return std::nullopt;
        throw platform::PlatformError("Preferences: the preferences file cannot be read: "
                                      + file.errorString().toStdString());
    }
    const qint64 size = file.size();
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError || bytes.size() != size)
        throw platform::PlatformError("Preferences: the preferences file could not be read whole: "
                                      + file.errorString().toStdString());
    return bytes;
}

bool JsonPreferences::keepDamagedCopy(const QByteArray& bytes, const platform::FileStamp& read) const
{
    // Under the lock every writer takes, so a file another process put in
    // place meanwhile is read, never moved aside.
    std::unique_ptr<platform::FileLock> held;
    if (!m_writing) {
        platform::FileLock::Attempt attempt = platform::FileLock::take(lockPath(), kLockWait);
        if (attempt.outcome != platform::FileLock::Outcome::taken)
            throw platform::PlatformError("Preferences: the preferences file stayed locked by another process");
        held = std::move(attempt.lock);
    }
    if (!(platform::FileStamp::of(m_filePath) == read))
        return false; // replaced meanwhile: read again
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString copy;
    platform::FileMove moved = platform::FileMove::nameTaken;
    for (int n = 0; moved == platform::FileMove::nameTaken && n < 100; ++n) {
        copy = m_filePath + QStringLiteral(".damaged-") + stamp + (n > 0 ? QStringLiteral("-%1").arg(n) : QString());
        moved = platform::moveWithoutReplacing(m_filePath, copy);
    }
    if (moved != platform::FileMove::moved)
        throw platform::PlatformError("Preferences: the damaged preferences file could not be kept aside");
    qWarning().noquote() << QStringLiteral(
                                "Preferences: %1 did not hold readable preferences (%2 bytes); it is kept as %3 "
                                "and the preferences start over empty")
                                .arg(m_filePath)
                                .arg(bytes.size())
                                .arg(copy);
    m_values = {};
    m_loadedStamp = platform::FileStamp{};
    return true;
}

void JsonPreferences::refreshLocked() const
{
    // A file another process replaces while a damaged one is moved aside is
    // read anew; that cannot go on for long.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (refreshOnce())
            return;
    throw platform::PlatformError("Preferences: the preferences file kept changing while it was read");
}

bool JsonPreferences::refreshOnce() const
{
    // Taken before the read: a file replaced meanwhile is read again next time.
    const platform::FileStamp stamp = platform::FileStamp::of(m_filePath);
    if (m_loadedStamp && *m_loadedStamp == stamp)
        return true;
    // A read that fails throws before anything is kept: the next call reads again.
    const std::optional<QByteArray> bytes = readFile();
    if (!bytes) {
        // Kept as "absent": a file written meanwhile is read next time.
        m_values = {};
        m_loadedStamp = platform::FileStamp{};
        return true;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return keepDamagedCopy(*bytes, stamp);
    m_values = doc.object();
    // A file that could not be looked at has no version to go by.
    m_loadedStamp = stamp.error == 0 ? std::optional(stamp) : std::nullopt;
    return true;
}

QJsonValue JsonPreferences::typedValue(const QString& key, const QString& type) const
{
    QMutexLocker lock(&m_mutex);
    refreshLocked();
    return typedIn(m_values, key, type);
}

bool JsonPreferences::change(const std::function<void(QJsonObject&)>& edit)
{
    QMutexLocker lock(&m_mutex);
    QDir().mkpath(QFileInfo(m_filePath).absolutePath());
    // The kernel holds it: a writer that dies leaves no lock behind.
    const platform::FileLock::Attempt fileLock = platform::FileLock::take(lockPath(), kLockWait);
    if (fileLock.outcome != platform::FileLock::Outcome::taken) {
        m_lastWriteError = platform::PlatformError("Preferences: the preferences file stayed locked by another process");
        return false;
    }
    const QScopedValueRollback writing(m_writing, true);
    try {
        // Start from what is on disk now, so that another process's writes
        // stay (read again only when another process replaced the file). A
        // file that cannot be read is never written over from a guess.
        refreshLocked();
    } catch (const platform::PlatformError& error) {
        m_lastWriteError = error;
        return false;
    }
    QJsonObject values = m_values;
    const QJsonObject before = values;
    m_touched.clear();
    edit(values);
    // Nothing changed (a clearing with nothing stored, an id forgotten
    // twice): the file stays as it is. Only the keys set or removed can
    // differ, whatever the size of the file.
    const bool changed = std::any_of(m_touched.cbegin(), m_touched.cend(), [&](const QString& key) {
        return values.value(key) != before.value(key);
    });
    if (changed) {
        try {
            // Whole or not at all: a failed write (a full disk) leaves the
            // file, and what this instance holds, as they were.
            // The text kept is of the values this instance wrote last: when
            // another process wrote since, it is made whole again.
            if (!m_textStamp || !m_loadedStamp || !(*m_textStamp == *m_loadedStamp))
                m_text.forget();
            // Until this write lands, the text kept is of no file.
            m_textStamp.reset();
            platform::replaceFileContents(m_filePath, m_text.text(values, m_touched));
        } catch (const platform::PlatformError& error) {
            m_lastWriteError = platform::PlatformError(
                error.kind(), std::string("Preferences: the preferences file cannot be written: ") + error.what(),
                error.code());
            return false;
        }
        ++m_writes;
    }
    m_lastWriteError.reset();
    m_values = values;
    m_loadedStamp = platform::FileStamp::of(m_filePath);
    m_textStamp = m_loadedStamp;
    return true;
}

bool JsonPreferences::setTyped(const QString& key, const QString& type, const QJsonValue& value)
{
    return change([&](QJsonObject& values) { JsonEdit(values, m_touched).set(key, typed(type, value)); });
}

std::optional<QString> JsonPreferences::getString(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    refreshLocked();
    return stringIn(m_values, key);
}

std::optional<qint64> JsonPreferences::getInt(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    refreshLocked();
    return intIn(m_values, key);
}

std::optional<bool> JsonPreferences::getBool(const QString& key) const
{
    const QJsonValue value = typedValue(key, kBool);
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}

std::optional<double> JsonPreferences::getDouble(const QString& key) const
{
    const QJsonValue value = typedValue(key, kDouble);
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

std::optional<QStringList> JsonPreferences::getStringList(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    refreshLocked();
    return stringListIn(m_values, key);
}

bool JsonPreferences::setString(const QString& key, const QString& value)
{
    return setTyped(key, kString, value);
}

bool JsonPreferences::setInt(const QString& key, qint64 value)
{
    return setTyped(key, kInt, QString::number(value));
}

bool JsonPreferences::setBool(const QString& key, bool value) { return setTyped(key, kBool, value); }

bool JsonPreferences::setDouble(const QString& key, double value)
{
    return setTyped(key, kDouble, value);
}

bool JsonPreferences::setStringList(const QString& key, const QStringList& value)
{
    return setTyped(key, kStringList, QJsonArray::fromStringList(value));
}

bool JsonPreferences::updateStringList(const QString& key, const std::function<QStringList(QStringList)>& change)
{
    return this->change([&](QJsonObject& values) {
        JsonEdit(values, m_touched).setStringList(key, change(stringListIn(values, key).value_or(QStringList())));
    });
}

bool JsonPreferences::edit(const std::function<void(platform::PreferencesEdit&)>& change)
{
    return this->change([&](QJsonObject& values) {
        JsonEdit edit(values, m_touched);
        change(edit);
    });
}

bool JsonPreferences::remove(const QString& key)
{
    return change([&](QJsonObject& values) { JsonEdit(values, m_touched).remove(key); });
}

bool JsonPreferences::containsKey(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    refreshLocked();
    return m_values.contains(key);
}

QStringList JsonPreferences::keys() const
{
    QMutexLocker lock(&m_mutex);
    refreshLocked();
    return m_values.keys();
}

std::optional<platform::PlatformError> JsonPreferences::lastWriteError() const
{
    QMutexLocker lock(&m_mutex);
    return m_lastWriteError;
}

std::shared_ptr<platform::Preferences> createSystemPreferences()
{
    return std::make_shared<JsonPreferences>(
        QDir(platform::AppFolders::documentsDir()).filePath(QStringLiteral("preferences.json")));
}

} // namespace yorv::plugins
