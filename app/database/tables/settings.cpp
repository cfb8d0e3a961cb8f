/*
 * Expands the settings definition, whose rows are identified by "key", not "id".
 */
#include "database/tables/settings.h"

YORV_DEFINE_TABLE(Setting, SettingsCompanion, SettingsTraits, YORV_SETTINGS_COLUMNS, QStringLiteral("key"))
