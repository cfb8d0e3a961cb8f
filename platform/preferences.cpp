/*
 * Supplies the plain form of edit(): the change runs against an adapter that passes its reads and
 * writes straight to the store, while one flag gathers the results of the writes.
 */
#include "platform/preferences.h"

namespace yorv::platform {

namespace {

// An edit that goes straight through the store's single reads and writes.
class DirectEdit final : public PreferencesEdit {
public:
    explicit DirectEdit(Preferences& store) : m_store(store) {}

    std::optional<QString> getString(const QString& key) const override { return m_store.getString(key); }
    std::optional<qint64> getInt(const QString& key) const override { return m_store.getInt(key); }
    std::optional<QStringList> getStringList(const QString& key) const override { return m_store.getStringList(key); }
    QStringList keys() const override { return m_store.keys(); }

    // The store call stands left of && so that it runs even after an earlier failure. Once false,
    // m_ok stays false: results true, false, true give false.
    void setString(const QString& key, const QString& value) override { m_ok = m_store.setString(key, value) && m_ok; }
    void setInt(const QString& key, qint64 value) override { m_ok = m_store.setInt(key, value) && m_ok; }
    void setStringList(const QString& key, const QStringList& value) override
    {
        m_ok = m_store.setStringList(key, value) && m_ok;
    }
    void remove(const QString& key) override { m_ok = m_store.remove(key) && m_ok; }

    bool ok() const { return m_ok; }

private:
    Preferences& m_store;
    bool m_ok = true;
};

} // namespace

bool Preferences::edit(const std::function<void(PreferencesEdit&)>& change)
{
    DirectEdit direct(*this);
    // Writes that succeeded stay in the store when a later one fails or the change throws. A
    // change that writes nothing gives true.
    change(direct);
    return direct.ok();
}

} // namespace yorv::platform
