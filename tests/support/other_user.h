// Another user of the fake server, changing documents the way that user's
// own client or the server's web pages do: through the server's operations
// over HTTP, under that user's name (moves, renames, the trash, new content
// sent in an upload batch). Paths are server paths.
//     OtherUser bob(server, "bob");            // one of the server's users
//     bob.share(WS);                           // ReadWrite, and one of bob's roots
//     bob.update(WS + "/a.txt", "bob's");
//     bob.move(WS + "/dir", WS + "/elsewhere");
// Tests that use it link qmfake and PkgConfig::HTTPLIB.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include "fakeserver/fake_server.h"

namespace qferrow::testing {

class OtherUser
{
public:
    // `user` must be one of the server's users, its password its name.
    OtherUser(qmfake::FakeServer& server, const QString& user)
        : m_server(server)
        , m_user(user)
        , m_client(base_of(server.url()))
    {
        m_client.set_keep_alive(true);
        m_client.set_basic_auth(user.toStdString(), user.toStdString());
    }

    const QString& name() const { return m_user; }

    // The folder may be written by the user and is one of its synchronisation roots.
    void share(const QString& folder)
    {
        m_server.set_permission(folder, m_user, QStringLiteral("ReadWrite"));
        op("QuarmoFerrow.SetSynchronization", { { "enable", true } },
            QStringLiteral("doc:") + uid(folder));
    }

    void update(const QString& path, const QByteArray& content)
    {
        const QString batch = new_batch();
        const std::string name
            = QUrl::toPercentEncoding(path.section(QLatin1Char('/'), -1)).toStdString();
        const httplib::Headers headers { { "X-File-Name", name },
            { "X-File-Size", std::to_string(content.size()) },
            { "X-File-Type", "application/octet-stream" } };
        check(m_client.Post(("/site/api/v1/upload/" + batch + "/0").toStdString(), headers,
                  content.toStdString(), "application/octet-stream"),
            "upload");
        check(m_client.Post(("/site/api/v1/upload/" + batch + "/complete").toStdString(), "",
                  "application/json"),
            "the completion of the batch");
        const QJsonObject body { { "params", QJsonObject { { "document", uid(path) } } } };
        check(
            m_client.Post(
                ("/site/api/v1/upload/" + batch + "/0/execute/Blob.AttachOnDocument").toStdString(),
                QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                "application/json"),
            "Blob.AttachOnDocument");
    }
    void move(const QString& path, const QString& folder)
    {
        op("QuarmoFerrow.Move", { { "srcId", item_id(path) }, { "destId", item_id(folder) } });
    }
    void rename(const QString& path, const QString& name)
    {
        op("QuarmoFerrow.Rename", { { "id", item_id(path) }, { "name", name } });
    }
    void trash(const QString& path)
    {
        op("Document.Trash", {}, QStringLiteral("doc:") + uid(path));
    }

    QString item_id(const QString& path) const { return m_server.fs_item_id(path, m_user); }

private:
    static std::string base_of(const QString& url)
    {
        QString base = url;
        base.chop(1); // the trailing "/"
        return base.toStdString();
    }
    QString uid(const QString& path) const
    {
        const auto found = m_server.uid_of(path);
        EXPECT_TRUE(found) << "no document at " << path.toStdString();
        return found.value_or(QString());
    }
    QString new_batch()
    {
        const auto answer
            = m_client.Post("/site/api/v1/upload/new/default", "", "application/json");
        check(answer, "a new batch");
        return answer ? QJsonDocument::fromJson(QByteArray::fromStdString(answer->body))
                            .object()
                            .value("batchId")
                            .toString()
                      : QString();
    }
    void op(const char* id, const QJsonObject& params, const QString& input = {})
    {
        QJsonObject body { { "params", params } };
        if (!input.isEmpty())
            body.insert("input", input);
        check(m_client.Post((std::string("/site/automation/") + id).c_str(),
                  QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                  "application/json"),
            id);
    }
    static void check(const httplib::Result& result, const std::string& what)
    {
        if (!result)
            ADD_FAILURE() << what << ": no answer: " << httplib::to_string(result.error());
        else if (result->status >= 300)
            ADD_FAILURE() << what << ": status " << result->status << ": " << result->body;
    }

    qmfake::FakeServer& m_server;
    QString m_user;
    httplib::Client m_client;
};

} // namespace qferrow::testing
