#pragma once

#include <QString>

namespace yorv::test {

// A preference of a program's data folder as the program reads it (the
// preferences file with its journal), as text: a string as it is, a
// number or a truth value as its decimal or "true"/"false", a list as its
// compact JSON array; empty when absent.
QString storedPreference(const QString& dataHome, const QString& key);

} // namespace yorv::test
