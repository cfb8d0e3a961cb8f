#pragma once

#include "database/table_support.h"

// The declaration of "settings" (see messages.h for the line form).
#define YORV_SETTINGS_COLUMNS(X)                                                                 \
    X(key, "key", Text, false, nullptr, -1, 100, "", false)                                      \
    X(value, "value", Text, false, nullptr, -1, -1, "", false)                                   \
    X(dataType, "data_type", Text, false, nullptr, -1, -1, "", false)                            \
    X(category, "category", Text, false, nullptr, -1, 50, "", false)                             \
    X(displayName, "display_name", Text, true, nullptr, -1, 100, "", false)                      \
    X(description, "description", Text, true, nullptr, -1, 500, "", false)                       \
    X(requiresRestart, "requires_restart", Boolean, false, "0", -1, -1, "", false)               \
    X(isUserConfigurable, "is_user_configurable", Boolean, false, "1", -1, -1, "", false)        \
    X(defaultValue, "default_value", Text, true, nullptr, -1, -1, "", false)                     \
    X(minValue, "min_value", Text, true, nullptr, -1, -1, "", false)                             \
    X(maxValue, "max_value", Text, true, nullptr, -1, -1, "", false)                             \
    X(validOptions, "valid_options", Text, true, nullptr, -1, -1, "", false)                     \
    X(createdAt, "created_at", DateTime, false, "(CURRENT_TIMESTAMP)", -1, -1, "", false)        \
    X(updatedAt, "updated_at", DateTime, false, "(CURRENT_TIMESTAMP)", -1, -1, "", false)

// Setting (row), SettingsCompanion (partial row), SettingsTable (table object).
YORV_DECLARE_TABLE(Setting, SettingsCompanion, SettingsTraits, SettingsTable, YORV_SETTINGS_COLUMNS, "settings")
