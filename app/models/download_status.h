#pragma once

#include <QString>

#include <optional>

// The download state of a message's attachment, stored by its name in the
// "download_status" column.
class DownloadStatus {
public:
    enum Value { downloading, completed, failed, cancelled, paused };

    constexpr DownloadStatus(Value value) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    // The value of that exact name, or none for any other text.
    static std::optional<DownloadStatus> fromName(const QString& name);

    QString name() const;

private:
    Value m_value;
};
