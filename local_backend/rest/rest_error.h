/*
 * Carries a failed table request as a value and turns it into an HTTP answer. Code that meets a
 * problem builds one, directly or through the factories, and response() writes the JSON body and
 * the headers that go with the status.
 */
#pragma once

#include "server/http_types.h"

#include <QJsonValue>
#include <QString>

namespace yorv::local {

// A table error answer: {"code","details","hint","message"}.
struct RestError {
    int status = 400;
    QString code;
    QString message;
    QJsonValue details = QJsonValue::Null;
    QJsonValue hint = QJsonValue::Null;

    HttpResponse response() const
    {
        HttpResponse r = HttpResponse::json(status, QJsonObject{{QStringLiteral("code"), code},
                                                                {QStringLiteral("details"), details},
                                                                {QStringLiteral("hint"), hint},
                                                                {QStringLiteral("message"), message}});
        r.header("Proxy-Status", "PostgREST; error=" + code.toUtf8());
        // A token fault is described in the challenge; another 401, such as the one rowSecurity
        // gives an anonymous caller, gets a bare Bearer.
        if (status == 401) {
            if (code == QStringLiteral("PGRST303") || code == QStringLiteral("PGRST301"))
                r.header("WWW-Authenticate",
                         "Bearer error=\"invalid_token\", error_description=\"" + message.toUtf8() + '"');
            else
                r.header("WWW-Authenticate", "Bearer");
        }
        return r;
    }

    static RestError parse(const QString& message, const QString& details = {})
    {
        RestError e{400, QStringLiteral("PGRST100"), message};
        // Without a text, details stays JSON null instead of becoming an empty string.
        if (!details.isEmpty())
            e.details = details;
        return e;
    }
    static RestError rowSecurity(const QString& table, bool anon)
    {
        return RestError{anon ? 401 : 403, QStringLiteral("42501"),
                         QStringLiteral("new row violates row-level security policy for table \"%1\"").arg(table)};
    }
};

} // namespace yorv::local
