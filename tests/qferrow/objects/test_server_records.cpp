// Server records read from the JSON answers: file-system items, documents,
// blobs and document types.
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "qferrow/exceptions.h"
#include "qferrow/objects.h"

using namespace qferrow;
using qferrow::testing::read_fixture;

namespace {

// An unset text becomes JSON null, which keeps it apart from an empty text.
QJsonValue text_or_null(const std::optional<QString>& text)
{
    return text ? QJsonValue(*text) : QJsonValue();
}

// Local date-times without zone, as Unix seconds.
QJsonValue local_seconds(const std::optional<QDateTime>& date)
{
    if (!date)
        return QJsonValue();
    // The seconds alone cannot show which zone the date carries, so the time specification is
    // checked separately.
    EXPECT_EQ(date->timeSpec(), Qt::LocalTime);
    return QJsonValue(date->toSecsSinceEpoch());
}

// Turns a record into an object that can be compared with the expected one of the fixture. The
// order of the keys does not matter, since QJsonObject keeps them sorted.
QJsonObject to_json(const RemoteFileInfo& info)
{
    return {
        { "name", info.name },
        { "uid", info.uid },
        { "parent_uid", text_or_null(info.parent_uid) },
        { "path", info.path },
        { "folderish", info.folderish },
        { "last_modification_time", local_seconds(info.last_modification_time) },
        { "creation_time", local_seconds(info.creation_time) },
        { "last_contributor", text_or_null(info.last_contributor) },
        { "digest", text_or_null(info.digest) },
        { "digest_algorithm", text_or_null(info.digest_algorithm) },
        { "download_url", text_or_null(info.download_url) },
        { "can_rename", info.can_rename },
        { "can_delete", info.can_delete },
        { "can_update", info.can_update },
        { "can_create_child", info.can_create_child },
        { "lock_owner", text_or_null(info.lock_owner) },
        { "lock_created", local_seconds(info.lock_created) },
        { "can_scroll_descendants", info.can_scroll_descendants },
    };
}

// The date is converted to UTC first, so the text does not depend on the zone of the machine.
// Milliseconds are written out, so a lost fraction shows up.
QJsonValue utc_text(const std::optional<QDateTime>& date)
{
    return date ? QJsonValue(date->toUTC().toString(Qt::ISODateWithMs)) : QJsonValue();
}

// The properties are not part of this object. The fixture test compares them separately with those
// of the input document.
QJsonObject to_json(const QuarmoDocumentInfo& doc)
{
    return {
        { "root", text_or_null(doc.root) },
        { "name", doc.name },
        { "uid", doc.uid },
        { "parent_uid", text_or_null(doc.parent_uid) },
        { "path", doc.path },
        { "folderish", doc.folderish },
        { "last_modification_time", utc_text(doc.last_modification_time) },
        { "last_contributor", text_or_null(doc.last_contributor) },
        { "repository", doc.repository },
        { "doc_type", text_or_null(doc.doc_type) },
        { "version", text_or_null(doc.version) },
        { "state", text_or_null(doc.state) },
        { "is_trashed", doc.is_trashed },
        { "is_proxy", doc.is_proxy },
        { "is_version", doc.is_version },
        { "lock_owner", text_or_null(doc.lock_owner) },
        { "lock_created", utc_text(doc.lock_created) },
        { "permissions",
            doc.permissions ? QJsonValue(QJsonArray::fromStringList(*doc.permissions))
                            : QJsonValue() },
    };
}

// No blob at all is written as null, which lets a fixture state that none is expected.
QJsonValue to_json(const std::optional<Blob>& blob)
{
    if (!blob)
        return QJsonValue();
    return QJsonObject {
        { "name", blob->name },
        { "digest", blob->digest },
        { "digest_algorithm", blob->digest_algorithm },
        { "size", blob->size },
        { "mimetype", blob->mimetype },
        { "data", blob->data },
    };
}

// A QJsonDocument holds an array or an object at its top level, so the value is wrapped in an
// array of one. Equal content gives equal text because object keys are sorted, and a failed
// comparison prints both sides in readable form.
std::string text(const QJsonValue& value)
{
    return QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact).toStdString();
}

// Which kind of error a call raised, "" for none.
template <typename Call>
std::string error_kind(Call&& call, std::string* message = nullptr)
{
    // An exception outside these four kinds is not caught here and leaves the function, so
    // GoogleTest reports the test as failed. The message is filled in for a FerrowError and left
    // untouched for the others.
    try {
        call();
    } catch (const FerrowError& e) {
        if (message)
            *message = e.what();
        return "FerrowError";
    } catch (const ValueError&) {
        return "ValueError";
    } catch (const TypeError&) {
        return "TypeError";
    } catch (const KeyError&) {
        return "KeyError";
    }
    return "";
}

} // namespace

TEST(RemoteFileInfo, FixtureTable)
{
    const QJsonArray cases = read_fixture("fs_items.json").array();
    // Without this check an empty or unread fixture would skip the loop and the test would pass
    // without testing anything.
    ASSERT_GT(cases.size(), 10);
    for (const QJsonValue& entry : cases) {
        const QJsonObject c = entry.toObject();
        const std::string name = c.value("case").toString().toStdString();
        if (c.contains("error")) {
            std::string message;
            EXPECT_EQ(error_kind([&] { RemoteFileInfo::from_dict(c.value("item")); }, &message),
                "FerrowError")
                << name;
            const std::string expected = c.value("error").toString().toStdString();
            // A trailing space in the fixture marks a text that goes on with details, so just that
            // many characters are compared. back() needs a text that is not empty, so an error
            // entry must hold one.
            if (expected.back() == ' ') { // only the prefix is given
                EXPECT_EQ(message.substr(0, expected.size()), expected) << name;
            } else {
                EXPECT_EQ(message, expected) << name;
            }
        } else {
            // Both sides go through text(), so the record must give the same keys, values and
            // nulls as the fixture.
            EXPECT_EQ(
                text(to_json(RemoteFileInfo::from_dict(c.value("item")))), text(c.value("expect")))
                << name;
        }
    }
}

TEST(QuarmoDocumentInfo, FixtureTable)
{
    const QJsonArray cases = read_fixture("documents.json").object().value("from_dict").toArray();
    ASSERT_GT(cases.size(), 10);
    for (const QJsonValue& entry : cases) {
        const QJsonObject c = entry.toObject();
        const std::string name = c.value("case").toString().toStdString();
        // The parent is passed on only when the case gives it as a string. A missing key or a null
        // leaves it unset.
        std::optional<QString> parent_uid;
        if (c.value("parent_uid").isString())
            parent_uid = c.value("parent_uid").toString();
        if (c.contains("error")) {
            std::string message;
            // Unlike the table above, the error entry holds the kind of error here and not its
            // text. The text is compared when the case also has a message, which makes sense for a
            // FerrowError since the message stays empty for the other kinds.
            EXPECT_EQ(error_kind([&] { QuarmoDocumentInfo::from_dict(c.value("doc"), parent_uid); },
                          &message),
                c.value("error").toString().toStdString())
                << name;
            if (c.contains("message")) {
                EXPECT_EQ(message, c.value("message").toString().toStdString()) << name;
            }
        } else {
            const auto doc = QuarmoDocumentInfo::from_dict(c.value("doc"), parent_uid);
            EXPECT_EQ(text(to_json(doc)), text(c.value("expect"))) << name;
            // The properties must come out of the reader exactly as they were in the answer, with
            // nothing added or dropped.
            EXPECT_EQ(doc.properties, c.value("doc").toObject().value("properties").toObject())
                << name;
        }
    }
}

TEST(QuarmoDocumentInfo, GetBlobWalksThePropertyPath)
{
    const QJsonObject fixture = read_fixture("documents.json").object();
    // One document serves the whole table; the cases differ in the path they ask for.
    const auto doc = QuarmoDocumentInfo::from_dict(fixture.value("blob_doc"));
    for (const QJsonValue& entry : fixture.value("get_blob").toArray()) {
        const QJsonObject c = entry.toObject();
        const QString xpath = c.value("xpath").toString();
        if (c.contains("error")) {
            EXPECT_EQ(
                error_kind([&] { doc.get_blob(xpath); }), c.value("error").toString().toStdString())
                << xpath.toStdString();
        } else {
            // A path without a blob is not the same as a path that raises an error: the first
            // gives null here, the second is handled by the branch above.
            EXPECT_EQ(text(to_json(doc.get_blob(xpath))), text(c.value("expect")))
                << xpath.toStdString();
        }
    }
}

TEST(QuarmoDocumentInfo, NoteBlobIsBuiltFromTheNoteText)
{
    const QJsonObject note = read_fixture("documents.json").object().value("note").toObject();
    // The text has 7 characters: five letters, a space and the emoji. In UTF-8 it takes 11 bytes,
    // 2 for the accented letter and 4 for the emoji, so a size counted in bytes would not match.
    const auto doc = QuarmoDocumentInfo::from_dict(note);
    // MD5 of the UTF-8 bytes; the length counts characters (the emoji is one).
    const QJsonObject expected {
        { "name", "Memo" },
        { "digest", "4350c339182b99fe2e03229429062155" },
        { "digest_algorithm", "md5" },
        { "size", 7 },
        { "mimetype", "text/html" },
        { "data", QString::fromUtf8("h\xc3\xa9llo \xf0\x9f\x99\x82") },
    };
    EXPECT_EQ(text(to_json(doc.get_blob("note:note"))), text(expected));

    // The nested object obtained below is a copy, so a change to it has no effect on the note
    // until it is inserted again.
    QJsonObject empty = note;
    QJsonObject properties = empty.value("properties").toObject();
    properties.insert("note:note", "");
    empty.insert("properties", properties);
    // An empty note gives no blob, not a blob of size 0. Further down, the same holds when the
    // property is missing altogether.
    EXPECT_FALSE(QuarmoDocumentInfo::from_dict(empty).get_blob("note:note"));
    properties.remove("note:note");
    // The object inserted before still has the empty text, so it must be replaced for the removal
    // to take effect.
    empty.insert("properties", properties);
    EXPECT_FALSE(QuarmoDocumentInfo::from_dict(empty).get_blob("note:note"));
}

TEST(SubTypeEnricher, KeepsTheCreatableTypesOfTheAskedKind)
{
    const QJsonObject answer = QJsonDocument::fromJson(R"({
        "uid": "w1", "path": "/ws", "properties": {"dc:title": "Workspace"},
        "contextParameters": {"subtypes": [
            {"type": "Folder", "facets": ["Folderish"]},
            {"type": "File", "facets": ["Downloadable"]},
            {"type": "Note", "facets": []},
            {"type": "Hidden", "facets": ["Folderish", "HiddenInCreation"]},
            {"type": "Picture", "facets": ["HiddenInCreation"]}
        ]}})")
                                   .object();
    // Folder types are asked for by default. "Folder" is kept, and "Hidden" is left out because of
    // its HiddenInCreation facet although it is a folder too.
    EXPECT_EQ(SubTypeEnricher::from_dict(answer).facets, QStringList({ "Folder" }));
    // With false the types without the Folderish facet are kept, in the order of the answer.
    // "Note" has no facets at all and still counts, while "Picture" is dropped as hidden.
    EXPECT_EQ(SubTypeEnricher::from_dict(answer, false).facets, QStringList({ "File", "Note" }));

    QJsonObject no_subtypes = answer;
    no_subtypes.remove("contextParameters");
    std::string message;
    EXPECT_EQ(
        error_kind([&] { SubTypeEnricher::from_dict(no_subtypes); }, &message), "FerrowError");
    // rfind() with position 0 can match nowhere but at the start, so this checks the prefix and
    // leaves the details after it open.
    EXPECT_EQ(message.rfind("This Doctype is missing mandatory information: ", 0), 0u);
}
