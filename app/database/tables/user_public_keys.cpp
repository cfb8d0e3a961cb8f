/*
 * Expands the user_public_keys definition from the column list in its header.
 */
#include "database/tables/user_public_keys.h"

// The last argument is the SQL name key_id, not the field name keyId.
YORV_DEFINE_TABLE(UserPublicKey, UserPublicKeysCompanion, UserPublicKeysTraits, YORV_USER_PUBLIC_KEYS_COLUMNS,
                  QStringLiteral("key_id"))
