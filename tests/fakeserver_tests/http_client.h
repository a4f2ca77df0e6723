// A small HTTP client for the fake server's tests (cpp-httplib), speaking
// JSON to its automation and REST routes.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "fakeserver/fake_server.h"

namespace qmfake::testing {

inline std::string base_of(const QString& url)
{
    QString base = url;
    base.chop(1); // the trailing "/"
    return base.toStdString();
}

inline QJsonValue json_of(const std::string& body)
{
    const QByteArray bytes = QByteArray::fromStdString(body);
    // Scalars (true, null) are not JSON documents for Qt: read them wrapped.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + bytes + "]");
    return doc.isArray() ? doc.array().at(0) : QJsonValue(QJsonValue::Undefined);
}

class Http
{
public:
    explicit Http(const FakeServer& server, const std::string& user = "Administrator",
        const std::string& password = "Administrator")
        : m_client(base_of(server.url()))
    {
        m_client.set_keep_alive(true);
        if (!user.empty())
            m_client.set_basic_auth(user, password);
    }

    httplib::Client& client() { return m_client; }

    httplib::Result get(const std::string& path, const httplib::Headers& headers = {})
    {
        return m_client.Get(path, headers);
    }

    httplib::Result op(const std::string& id, const QJsonObject& params, const QString& input = {},
        const httplib::Headers& headers = {})
    {
        QJsonObject body { { "params", params } };
        if (!input.isEmpty())
            body.insert("input", input);
        return m_client.Post("/site/automation/" + id, headers,
            QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
    }

    // The decoded answer of a successful operation (the test fails otherwise).
    QJsonValue ok(const httplib::Result& result)
    {
        if (!result)
            ADD_FAILURE() << "no answer: " << httplib::to_string(result.error());
        else if (result->status >= 300)
            ADD_FAILURE() << "status " << result->status << ": " << result->body;
        return result ? json_of(result->body) : QJsonValue();
    }

private:
    httplib::Client m_client;
};

} // namespace qmfake::testing
