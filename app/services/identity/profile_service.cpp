/*
 * Creates, finds and updates rows of the "profiles" table, keyed by the user's id.
 * ensureCurrentUserProfile is the path for a signed-in user: it reads the session, looks for the
 * row and, if none is found, derives the fields and hands them to createUserProfile. Both the
 * existence check and the handling of duplicate keys rest on findProfile, which keeps "no row"
 * apart from "could not tell". Backend errors and exceptions caught in these coroutines are logged
 * and returned as false or nullopt, so callers see only the outcome.
 */
#include "services/identity/profile_service.h"

#include "backend/supabase_client.h"
#include "utils/iso_time.h"
#include "utils/logger.h"

#include <QJsonDocument>
#include <QJsonObject>

using yorv::backend::SupabaseClient;

namespace {

// A missing value becomes an explicit JSON null, so the column is written as null rather than left
// out of the request; an empty string stays an empty string.
QJsonValue nullable(const std::optional<QString>& value) { return value ? QJsonValue(*value) : QJsonValue(); }

// The table API's code for a duplicate key, of the row's id or of its user name.
constexpr char kUniqueViolation[] = "23505";

void logCreationFailure(const QString& failure, const QString& userId, const QString& username, const QString& kind)
{
    Logger::error(QString::fromUtf8("❌ Error creating profile: ") + failure);
    Logger::error(QString::fromUtf8("   User ID: ") + userId);
    Logger::error(QString::fromUtf8("   Username: ") + username);
    Logger::error(QString::fromUtf8("   Error type: ") + kind);
}

} // namespace

ProfileService::ProfileService(SupabaseClient* client) : m_client(client) {}

// Resolved on every call: the client given to the constructor wins, and a null one means the
// shared instance.
SupabaseClient& ProfileService::client() const { return m_client ? *m_client : SupabaseClient::instance(); }

// Returns true when the row is there afterwards, whether this call inserted it or it already
// existed. The parameters are taken by value because the coroutine still reads them after it has
// been suspended.
QCoro::Task<bool> ProfileService::createUserProfile(QString userId, QString username,
                                                    std::optional<QString> displayName,
                                                    std::optional<QString> avatarUrl)
{
    Logger::info(QString::fromUtf8("🔄 Creating profile for user: ") + username + QString::fromUtf8(" (ID: ") + userId
                 + QString::fromUtf8(")"));
    Logger::info(QString::fromUtf8("   Display name: ") + displayName.value_or(QString()));
    try {
        // Backend times are UTC with "Z" so the server reads the instant right.
        const QString createdAt = IsoTime::nowUtcText();
        const QString updatedAt = IsoTime::nowUtcText();
        QJsonObject row;
        row.insert(QString::fromUtf8("id"), userId);
        row.insert(QString::fromUtf8("username"), username);
        row.insert(QString::fromUtf8("display_name"), nullable(displayName));
        row.insert(QString::fromUtf8("avatar_url"), nullable(avatarUrl));
        row.insert(QString::fromUtf8("created_at"), createdAt);
        row.insert(QString::fromUtf8("updated_at"), updatedAt);
        const auto result = co_await client().from(QString::fromUtf8("profiles")).insert(row).execute();
        if (result.ok()) {
            Logger::info(QString::fromUtf8("✅ Profile created successfully for user: ") + username);
            co_return true;
        }
        QString failure = result.error().toString();
        if (result.error().code == QLatin1String(kUniqueViolation)) {
            // A duplicate key is this account's own row only when that row
            // is there: else another account's row holds the user name, and
            // nobody could find this account by it.
            const std::optional<bool> own = co_await findProfile(userId);
            // The lookup has three outcomes. True means the id already has its row, so the call
            // counts as a success; false means the clash was over the user name; nullopt means the
            // lookup itself failed, and the backend's own error text is then logged unchanged.
            if (own == true) {
                Logger::info(QString::fromUtf8("ℹ️ Profile already exists for user: ") + username
                             + QString::fromUtf8(" - skipping creation"));
                co_return true;
            }
            // Comparing with false is not the same as !own: an empty optional equals neither true
            // nor false, so a failed lookup does not blame another account.
            if (own == false)
                failure = QString::fromUtf8("the user name \"") + username
                          + QString::fromUtf8("\" is held by another account's profile");
        }
        logCreationFailure(failure, userId, username, QString::fromUtf8("BackendError ") + result.error().code);
        co_return false;
    } catch (const std::exception& error) {
        logCreationFailure(QString::fromUtf8(error.what()), userId, username, QString::fromUtf8("exception"));
        co_return false;
    }
}

// Folds "could not tell" into false. ensureCurrentUserProfile may therefore try to create a row
// that exists; createUserProfile copes by looking again after the duplicate key error.
QCoro::Task<bool> ProfileService::profileExists(QString userId)
{
    co_return (co_await findProfile(userId)).value_or(false);
}

// True or false only when the backend answered; nullopt when the request failed or threw. Callers
// that treat these differently must use this method and not profileExists.
QCoro::Task<std::optional<bool>> ProfileService::findProfile(QString userId)
{
    try {
        const auto result = co_await client()
                                .from(QString::fromUtf8("profiles"))
                                .select(QString::fromUtf8("id"))
                                .eq(QString::fromUtf8("id"), userId)
                                .maybeSingle()
                                .execute();
        if (!result.ok()) {
            Logger::error(QString::fromUtf8("Error checking profile existence: ") + result.error().toString());
            co_return std::nullopt;
        }
        // With maybeSingle, a query that matches nothing still succeeds and yields null, so null
        // here means there is no such row.
        co_return !result->isNull();
    } catch (const std::exception& error) {
        Logger::error(QString::fromUtf8("Error checking profile existence: ") + QString::fromUtf8(error.what()));
        co_return std::nullopt;
    }
}

QCoro::Task<bool> ProfileService::ensureCurrentUserProfile()
{
    try {
        const auto session = client().auth().currentSession();
        if (!session || session->user.id.isEmpty())
            co_return false;
        const auto user = session->user;
        if (co_await profileExists(user.id))
            co_return true;
        // The user name comes from the first source that is not empty: the metadata, the part of
        // the email before "@", then "user_" with the first 8 characters of the id. An id starting
        // "1234567890" gives "user_12345678". The last test stands apart from the email step
        // because an email that begins with "@" also leaves the name empty.
        QString username = user.userMetadata.value(QString::fromUtf8("username")).toString();
        if (username.isEmpty() && !user.email.isEmpty())
            username = user.email.section(QLatin1Char('@'), 0, 0);
        if (username.isEmpty())
            username = QString::fromUtf8("user_") + user.id.left(8);
        // toString gives an empty string for a missing or non-string value, so both cases fall
        // back to the user name chosen above, which is never empty here.
        QString displayName = user.userMetadata.value(QString::fromUtf8("name")).toString();
        if (displayName.isEmpty())
            displayName = username;
        std::optional<QString> avatar;
        // Only a JSON string is taken; anything else leaves the avatar unset, and it is stored as
        // null.
        if (const QJsonValue value = user.userMetadata.value(QString::fromUtf8("avatar_url")); value.isString())
            avatar = value.toString();
        co_return co_await createUserProfile(user.id, username, displayName, avatar);
    } catch (const std::exception& error) {
        Logger::error(QString::fromUtf8("Error ensuring user profile: ") + QString::fromUtf8(error.what()));
        co_return false;
    }
}

// Writes the avatar on every call, so passing nullopt clears the stored one instead of keeping it.
QCoro::Task<bool> ProfileService::updateUserProfile(std::optional<QString> avatarUrl, QString userId)
{
    try {
        QJsonObject values;
        values.insert(QString::fromUtf8("updated_at"), IsoTime::nowUtcText());
        values.insert(QString::fromUtf8("avatar_url"), nullable(avatarUrl));
        Logger::info(QString::fromUtf8("🔄 Updating profile of user ") + userId + QString::fromUtf8(": ")
                     + QString::fromUtf8(QJsonDocument(values).toJson(QJsonDocument::Compact)));
        // An update whose filter matches no row is not an error to the table API. Asking for the
        // changed rows back is what lets the check below tell a real change from none; without it
        // a successful update would look empty too.
        const auto result = co_await client()
                                .from(QString::fromUtf8("profiles"))
                                .update(values)
                                .eq(QString::fromUtf8("id"), userId)
                                .returnRepresentation()
                                .execute();
        if (!result.ok()) {
            Logger::error(QString::fromUtf8("❌ Error updating profile: ") + result.error().toString());
            co_return false;
        }
        // No row changed (no profile, or not ours) is not a success.
        if (result->rows().isEmpty()) {
            Logger::error(QString::fromUtf8("❌ Error updating profile: no profile row was changed"));
            co_return false;
        }
        Logger::info(QString::fromUtf8("✅ Profile updated successfully"));
        co_return true;
    } catch (const std::exception& error) {
        Logger::error(QString::fromUtf8("❌ Error updating profile: ") + QString::fromUtf8(error.what()));
        co_return false;
    }
}
