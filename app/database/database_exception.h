#pragma once

#include <QString>

#include <stdexcept>

// A failed store operation: an SQLite error, a refused value or a failed
// opening. Carries SQLite's result codes when SQLite raised it.
class DatabaseException : public std::runtime_error {
public:
    explicit DatabaseException(const QString& message, int sqliteCode = 0, int extendedCode = 0);

    QString message() const { return m_message; }
    int sqliteCode() const { return m_sqliteCode; }
    int extendedCode() const { return m_extendedCode; }
    // A primary-key or UNIQUE clash ("UNIQUE constraint failed: ...").
    bool isUniqueViolation() const;
    // Why, in words for the user ("the database is in use by another
    // program"); the message itself where SQLite's code says nothing plainer.
    QString reasonForUser() const;

private:
    QString m_message;
    int m_sqliteCode;
    int m_extendedCode;
};

// A partial row refused by the integrity check before anything was written.
class InvalidDataException : public DatabaseException {
public:
    explicit InvalidDataException(const QString& message) : DatabaseException(message) {}
};
