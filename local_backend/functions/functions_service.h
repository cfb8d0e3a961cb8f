#pragma once

#include "server/http_types.h"
#include "server/request_auth.h"
#include "store/row_change.h"

#include <QJsonObject>

namespace yorv::local {

class Store;
struct ServerConfig;

// /functions/v1: "update-message-status" and "sync-messages". Both act as
// the server after their own membership checks.
class FunctionsService {
public:
    FunctionsService(Store& store, const ServerConfig& config, RowChangeListener listener)
        : m_store(store), m_config(config), m_listener(std::move(listener)) {}

    // `path` is the part after "/functions/v1".
    HttpResponse handle(const HttpRequest& request, const QString& path, const Caller& caller);

    static constexpr qint64 kMaxBodyBytes = 64 * 1024;
    static constexpr int kMaxUpdates = 100;
    static constexpr int kMaxConversations = 100;
    static constexpr int kMaxMessagesPerConversation = 1000;

private:
    HttpResponse updateMessageStatus(const QJsonObject& body, const QString& userId);
    HttpResponse syncMessages(const QJsonObject& body, const QString& userId);
    // Applies one update, its row kept for the announcement once the batch
    // is committed; returns the failure text or an empty string.
    QString applyUpdate(const QJsonValue& update, const QString& userId, QList<Row>* changed);

    Store& m_store;
    const ServerConfig& m_config;
    RowChangeListener m_listener;
};

} // namespace yorv::local
