// Where an account stages its downloads: "<base>/.tmp/<account uid>", one
// folder per document inside, named by the document's uid (a download is
// resumed from the partial file found there). The base is the home folder,
// or, when the synchronised folder lies on another volume, a sibling of that
// folder named like the home, so that one rename puts the content in place.
//
// Such a sibling may lie on a disk that other users share: it is used only
// when it and its ".tmp" are this user's own and nobody else may write in
// them; otherwise the home is, and the refusal is logged. Every use enters
// the folders from the base without following a link. Below a trusted
// ".tmp" anything that is not this user's folder (a link, a file, another
// user's folder) is removed as itself and made again; the folders are the
// owner's only (0700), staged files too (0600) until they are moved into place.
#pragma once

#include <QString>

#include "qferrow/safe_folder.h"

namespace qferrow {

class StagingArea
{
public:
    StagingArea() = default;
    // `base` is the folder that holds ".tmp"; the home is trusted as it is.
    StagingArea(QString base, bool base_is_home, QString account_uid);

    // The area for an account whose synchronised folder is `sync_folder`:
    // find_suitable_tmp_dir's choice when it is safe to use, else the home's.
    // ValueError as find_suitable_tmp_dir (a sync folder that is a mount point).
    static StagingArea choose(
        const QString& sync_folder, const QString& home, const QString& account_uid);

    // The document uid that names a server reference's staging folder (its
    // part after the last "#"). ValueError when that uid could name anything
    // but a folder directly inside ("", ".", "..", separators, NUL).
    static QString document_name(const QString& remote_ref);

    bool is_set() const { return !m_base.isEmpty(); }
    const QString& base() const { return m_base; }
    bool base_is_home() const { return m_base_is_home; }
    // "<base>/.tmp/<account uid>", and a document's folder in it.
    QString folder() const;
    QString document_folder(const QString& document) const;

    // The account's folder, made with the folders above it when missing.
    // OSError when a folder on the way cannot be trusted or made.
    SafeFolder open() const;
    // A document's staging folder (`document` as document_name gives it),
    // made when missing.
    SafeFolder open_document(const QString& document) const;

    // The account's folder, or one document's, removed with what it holds,
    // never through a link; what is missing is no error. OSError otherwise.
    void remove() const;
    void remove_document(const QString& document) const;

private:
    // The ".tmp" folder; none when `create` is false and it, or a folder
    // above it, is missing or not this user's.
    std::optional<SafeFolder> open_tmp(bool create) const;
    std::optional<SafeFolder> open_account(bool create) const;

    QString m_base;
    bool m_base_is_home = true;
    QString m_uid;
};

} // namespace qferrow
