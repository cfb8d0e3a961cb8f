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
#include <QJsonObject>
#include <QMutexLocker>
#include <QScopedValueRollback>
#include <QtEndian>

#include <algorithm>
#include <array>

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
QJsonValue typedIn(const QJsonValue& entry, const QString& type)
{
    const QJsonObject object = entry.toObject();
    if (object.value(kType).toString() != type)
        return QJsonValue(QJsonValue::Undefined);
    return object.value(kValue);
}

std::optional<QString> stringIn(const QJsonValue& entry)
{
    const QJsonValue value = typedIn(entry, kString);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// Kept as decimal text: JSON numbers lose 64-bit precision.
std::optional<qint64> intIn(const QJsonValue& entry)
{
    const QJsonValue value = typedIn(entry, kInt);
    bool ok = false;
    const qint64 number = value.toString().toLongLong(&ok);
    if (!value.isString() || !ok)
        return std::nullopt;
    return number;
}

std::optional<QStringList> stringListIn(const QJsonValue& entry)
{
    const QJsonValue value = typedIn(entry, kStringList);
    if (!value.isArray())
        return std::nullopt;
    QStringList list;
    for (const QJsonValue& item : value.toArray())
        list.append(item.toString());
    return list;
}

QJsonObject typedStringList(const QStringList& list)
{
    return typed(kStringList, QJsonArray::fromStringList(list));
}

// One change's view of the file's values, taken under the lock: what it
// sets and removes, over the values stored.
class JsonEdit final : public platform::PreferencesEdit {
public:
    explicit JsonEdit(const IndentedJson& stored) : m_stored(stored) {}

    std::optional<QString> getString(const QString& key) const override { return stringIn(value(key)); }
    std::optional<qint64> getInt(const QString& key) const override { return intIn(value(key)); }
    std::optional<QStringList> getStringList(const QString& key) const override { return stringListIn(value(key)); }
    QStringList keys() const override;

    void setString(const QString& key, const QString& value) override { m_changes[key] = typed(kString, value); }
    void setInt(const QString& key, qint64 value) override { m_changes[key] = typed(kInt, QString::number(value)); }
    void setStringList(const QString& key, const QStringList& value) override
    {
        m_changes[key] = typedStringList(value);
    }
    void remove(const QString& key) override { m_changes[key] = std::nullopt; }

    IndentedJson::Changes takeChanges() { return std::move(m_changes); }

private:
    QJsonValue value(const QString& key) const
    {
        if (const auto found = m_changes.find(key); found != m_changes.end())
            return found->second.value_or(QJsonValue(QJsonValue::Undefined));
        return m_stored.value(key);
    }

    const IndentedJson& m_stored;
    IndentedJson::Changes m_changes;
};

// The keys stored and those set, without those removed, in order.
QStringList JsonEdit::keys() const
{
    const QStringList stored = m_stored.keys();
    QStringList keys;
    keys.reserve(stored.size() + qsizetype(m_changes.size()));
    auto change = m_changes.cbegin();
    const auto takeChangesBefore = [&](const QString* key) {
        for (; change != m_changes.cend() && (!key || IndentedJson::KeyOrder()(change->first, *key)); ++change)
            if (change->second)
                keys.append(change->first);
    };
    for (const QString& key : stored) {
        takeChangesBefore(&key);
        if (change != m_changes.cend() && change->first == key) {
            if (change->second)
                keys.append(key);
            ++change;
        } else {
            keys.append(key);
        }
    }
    takeChangesBefore(nullptr);
    return keys;
}

constexpr std::chrono::milliseconds kLockWait{10000};

// A record of the journal: its payload's length and CRC-32, four bytes
// each, little-endian, then the payload, a compact JSON object of the keys
// changed, each set to its typed value or, where removed, to null. A record
// cut short or garbled (a write a kill or a full disk cut off) ends the
// journal; the next write cuts it off.
constexpr qsizetype kRecordHeader = 8;
constexpr quint32 kLargestRecord = 256u << 20;
// Below this the file is not written whole again however small it is.
constexpr qint64 kJournalFloor = 64 * 1024;

quint32 crc32Of(QByteArrayView bytes)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> made{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 value = i;
            for (int bit = 0; bit < 8; ++bit)
                value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
            made[i] = value;
        }
        return made;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes)
        crc = table[(crc ^ quint8(byte)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void appendLittleEndian(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

QByteArray journalRecord(const IndentedJson::Changes& changes)
{
    QJsonObject object;
    for (const auto& [key, value] : changes)
        object.insert(key, value ? *value : QJsonValue(QJsonValue::Null));
    const QByteArray payload = QJsonDocument(object).toJson(QJsonDocument::Compact);
    QByteArray record;
    record.reserve(kRecordHeader + payload.size());
    appendLittleEndian(record, quint32(payload.size()));
    appendLittleEndian(record, crc32Of(payload));
    return record + payload;
}

// The changes of the whole records at the start of `bytes`, a later one's
// over an earlier one's; answers how many bytes those records take.
qsizetype takeRecords(const QByteArray& bytes, IndentedJson::Changes& into)
{
    qsizetype at = 0;
    while (bytes.size() - at >= kRecordHeader) {
        const quint32 length = qFromLittleEndian<quint32>(bytes.constData() + at);
        const quint32 crc = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
        if (length > kLargestRecord || bytes.size() - at - kRecordHeader < qsizetype(length))
            break;
        const QByteArray payload = bytes.mid(at + kRecordHeader, length);
        if (crc32Of(payload) != crc)
            break;
        const QJsonDocument document = QJsonDocument::fromJson(payload);
        if (!document.isObject())
            break;
        const QJsonObject object = document.object();
        for (auto it = object.begin(); it != object.end(); ++it)
            into[it.key()] = it.value().isNull() ? std::nullopt : std::optional(it.value());
        at += kRecordHeader + length;
    }
    return at;
}

bool sameFile(const platform::FileStamp& a, const platform::FileStamp& b)
{
    return a.exists && b.exists && a.device == b.device && a.file == b.file;
}

} // namespace

JsonPreferences::JsonPreferences(QString filePath) : m_filePath(std::move(filePath)) {}

QString JsonPreferences::lockPath() const { return m_filePath + QStringLiteral(".lock"); }

QString JsonPreferences::journalPath() const { return m_filePath + QStringLiteral(".journal"); }

void JsonPreferences::readJournal() const
{
    QFile file(journalPath());
    if (!file.open(QIODevice::ReadOnly)) {
        if (platform::FileStamp::of(journalPath()).isAbsent()) {
            m_journalEnd = 0;
            return;
        }
        throw platform::PlatformError("Preferences: the preferences journal cannot be read: "
                                      + file.errorString().toStdString());
    }
    if (!file.seek(m_journalEnd))
        throw platform::PlatformError("Preferences: the preferences journal cannot be read: "
                                      + file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw platform::PlatformError("Preferences: the preferences journal could not be read whole: "
                                      + file.errorString().toStdString());
    IndentedJson::Changes changes;
    m_journalEnd += takeRecords(bytes, changes);
    if (changes.empty())
        return;
    settleLayout();
    if (std::optional<IndentedJson> changed = m_values.changedBy(changes))
        m_values = std::move(*changed);
}

void JsonPreferences::settleLayout() const
{
    const char* const textBefore = m_values.text().constData();
    m_values.settleLayout();
    if (m_values.text().constData() != textBefore)
        m_fileInOurLayout = false;
}

void JsonPreferences::writeChange(const IndentedJson::Changes& changes, const IndentedJson& changed, bool whole)
{
    const QByteArray record = journalRecord(changes);
    platform::writeFileTail(journalPath(), m_journalEnd, record);
    m_journalEnd += record.size();
    // Written whole once the journal outgrows the file (each byte of a
    // record is written again a bounded number of times), and when there
    // is no file yet.
    const bool noFile = !m_loadedStamp || !m_loadedStamp->exists;
    if (whole || noFile || m_journalEnd > std::max<qint64>(kJournalFloor, changed.text().size())) {
        try {
            platform::replaceFileContents(m_filePath, changed.text());
            m_fileInOurLayout = true;
            // The file holds every record now; a journal that could not be
            // cut holds nothing the file does not.
            platform::writeFileTail(journalPath(), 0, {});
            m_journalEnd = 0;
        } catch (const platform::PlatformError& error) {
            // The change stands in the journal; a later one writes the file whole.
            qWarning().noquote() << QStringLiteral("Preferences: the preferences file was not written whole: %1")
                                        .arg(QString::fromUtf8(error.what()));
        }
    }
    const platform::FileStamp file = platform::FileStamp::of(m_filePath);
    m_loadedStamp = file.error == 0 ? std::optional(file) : std::nullopt;
    const platform::FileStamp journal = platform::FileStamp::of(journalPath());
    m_journalStamp = journal.error == 0 ? std::optional(journal) : std::nullopt;
}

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
    m_values = IndentedJson();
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
    // Taken before the reads: files changed meanwhile are read again next time.
    const platform::FileStamp stamp = platform::FileStamp::of(m_filePath);
    const platform::FileStamp journal = platform::FileStamp::of(journalPath());
    if (m_loadedStamp && *m_loadedStamp == stamp && m_journalStamp) {
        if (*m_journalStamp == journal)
            return true;
        // The same journal, grown: only its new records are read.
        const bool grown = journal.error == 0 && journal.size >= m_journalEnd
                           && (sameFile(*m_journalStamp, journal) || (!m_journalStamp->exists && m_journalEnd == 0));
        if (grown) {
            readJournal();
            m_journalStamp = journal;
            return true;
        }
    }
    // A read that fails throws before anything is kept: the next call reads again.
    const std::optional<QByteArray> bytes = readFile();
    m_journalStamp.reset();
    m_journalEnd = 0;
    if (!bytes) {
        // Kept as "absent": a file written meanwhile is read next time.
        m_values = IndentedJson();
        m_loadedStamp = platform::FileStamp{};
    } else if (std::optional<IndentedJson> values = IndentedJson::fromJson(*bytes)) {
        m_values = std::move(*values);
        // Kept as the file's own text, or laid out anew from it.
        m_fileInOurLayout = m_values.text().isSharedWith(*bytes);
        // A file that could not be looked at has no version to go by.
        m_loadedStamp = stamp.error == 0 ? std::optional(stamp) : std::nullopt;
    } else if (!keepDamagedCopy(*bytes, stamp)) {
        return false;
    }
    readJournal();
    // The file written whole by another process while its journal was
    // read: the records read may be those of the new file's journal.
    if (!(platform::FileStamp::of(m_filePath) == stamp) && bytes)
        return false;
    m_journalStamp = journal.error == 0 ? std::optional(journal) : std::nullopt;
    return true;
}

QJsonValue JsonPreferences::typedValue(const QString& key, const QString& type) const
{
    QMutexLocker lock(&m_mutex);
    refreshLocked();
    return typedIn(m_values.value(key), type);
}

bool JsonPreferences::change(const std::function<IndentedJson::Changes(const IndentedJson&)>& changesOf)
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
    // The file is written as the whole document writes it, whoever wrote
    // what it held before: a text laid out anew is written whole.
    settleLayout();
    // Nothing changed (a clearing with nothing stored, an id forgotten
    // twice): the file stays as it is.
    const IndentedJson::Changes changes = changesOf(m_values);
    std::optional<IndentedJson> changed = m_values.changedBy(changes);
    if (changed) {
        // A key removed that was there: written whole, so that its value leaves the disk.
        const bool removes = std::any_of(changes.cbegin(), changes.cend(), [this](const auto& change) {
            return !change.second && m_values.contains(change.first);
        });
        try {
            // Whole or not at all: a failed write (a full disk) leaves the
            // files, and what this instance holds, as they were.
            writeChange(changes, *changed, removes || !m_fileInOurLayout);
        } catch (const platform::PlatformError& error) {
            m_lastWriteError = platform::PlatformError(
                error.kind(), std::string("Preferences: the preferences file cannot be written: ") + error.what(),
                error.code());
            return false;
        }
        ++m_writes;
        m_values = std::move(*changed);
    }
    m_lastWriteError.reset();
    return true;
}

bool JsonPreferences::setTyped(const QString& key, const QString& type, const QJsonValue& value)
{
    return change([&](const IndentedJson&) { return IndentedJson::Changes{{key, typed(type, value)}}; });
}

std::optional<QString> JsonPreferences::getString(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    refreshLocked();
    return stringIn(m_values.value(key));
}

std::optional<qint64> JsonPreferences::getInt(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    refreshLocked();
    return intIn(m_values.value(key));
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
    return stringListIn(m_values.value(key));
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
    return this->change([&](const IndentedJson& stored) {
        const QStringList list = change(stringListIn(stored.value(key)).value_or(QStringList()));
        return IndentedJson::Changes{{key, typedStringList(list)}};
    });
}

bool JsonPreferences::edit(const std::function<void(platform::PreferencesEdit&)>& change)
{
    return this->change([&](const IndentedJson& stored) {
        JsonEdit edit(stored);
        change(edit);
        return edit.takeChanges();
    });
}

bool JsonPreferences::remove(const QString& key)
{
    return change([&](const IndentedJson&) { return IndentedJson::Changes{{key, std::nullopt}}; });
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
