/*
 * Declares the table of users' public keys, one row a key, with version, algorithm, expiry and
 * active flag. The .cpp expands the same column list, which keeps both sides in step.
 */
#pragma once

#include "database/table_support.h"

// The declaration of "user_public_keys" (see messages.h for the line form).
#define YORV_USER_PUBLIC_KEYS_COLUMNS(X)                                                   \
    X(keyId, "key_id", Text, false, nullptr, 36, 36, "", false)                            \
    X(userId, "user_id", Text, false, nullptr, 36, 36, "", false)                          \
    X(publicKey, "public_key", Text, false, nullptr, -1, -1, "", false)                    \
    X(keyVersion, "key_version", Integer, false, nullptr, -1, -1, "", false)               \
    X(algorithm, "algorithm", Text, false, "'ECDH_P256'", -1, -1, "", false)               \
    X(createdAt, "created_at", DateTime, false, "(CURRENT_TIMESTAMP)", -1, -1, "", false)  \
    X(expiresAt, "expires_at", DateTime, true, nullptr, -1, -1, "", false)                 \
    X(isActive, "is_active", Boolean, false, "1", -1, -1, "", false)                       \
    X(keyType, "key_type", Text, false, "'master'", -1, -1, "", false)

// user_id is not marked UNIQUE, so the column itself lets one user have several keys. key_version
// has no default and must be given, while algorithm, key_type and is_active may be left out.
YORV_DECLARE_TABLE(UserPublicKey, UserPublicKeysCompanion, UserPublicKeysTraits, UserPublicKeysTable,
                   YORV_USER_PUBLIC_KEYS_COLUMNS, "user_public_keys")
