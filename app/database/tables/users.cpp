/*
 * Defines the users table and builds its smallest complete partial row.
 */
#include "database/tables/users.h"

YORV_DEFINE_TABLE(User, UsersCompanion, UsersTraits, YORV_USERS_COLUMNS, QStringLiteral("id"))

UsersCompanion usersInsert(const QString& id, const QString& username, const QString& displayName,
                           const QString& preferredTheme)
{
    // preferred_theme is included because it has neither a default nor NULL.
    UsersCompanion c;
    c.id = id;
    c.username = username;
    c.displayName = displayName;
    c.preferredTheme = preferredTheme;
    return c;
}
