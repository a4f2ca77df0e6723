// Event ids of the server's change summary and the other names the remote
// watcher recognises in server items.
#pragma once

namespace qferrow {

constexpr char DELETED_EVENT[] = "deleted";
constexpr char SECURITY_UPDATED_EVENT[] = "securityUpdated";
constexpr char DOCUMENT_MOVED[] = "documentMoved";
constexpr char DOCUMENT_LOCKED[] = "documentLocked";
constexpr char DOCUMENT_UNLOCKED[] = "documentUnlocked";
constexpr char ROOT_REGISTERED[] = "rootRegistered";

// The factory part of the ids of collection synchronisation roots.
constexpr char COLLECTION_SYNC_ROOT_FACTORY_NAME[] = "collectionSyncRootFolderItemFactory";

// The digest of a document whose content the server does not hold.
constexpr char UNSYNCABLE_DIGEST[] = "notInBinaryStore";

} // namespace qferrow
