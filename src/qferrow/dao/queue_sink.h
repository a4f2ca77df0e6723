// What the account store feeds with the pairs that need work: the engine's
// queue manager implements it and registers itself with its store.
#pragma once

#include <QString>

#include "qferrow/objects.h"

namespace qferrow::dao {

class QueueSink
{
public:
    // Both pushes are called in the writing thread while the store's write
    // lock is held: they must neither wait for that lock nor call the store.
    virtual void push_ref(qint64 row_id, bool folderish, const QString& pair_state) = 0;
    virtual void push(const DocPair& pair) = 0;
    // Many pairs at once, in order: a queue may tell of them once.
    virtual void push_many(const DocPairs& pairs)
    {
        for (const DocPair& pair : pairs)
            push(pair);
    }
    // Stops the processors working on `path` (a root-relative local path as
    // the pair holds it), or with `exact_match` false on anything strictly
    // inside it. Called without the store's lock: the processors it stops may
    // need that lock to end.
    virtual void interrupt_processors_on(const QString& path, bool exact_match) = 0;

protected:
    ~QueueSink() = default;
};

} // namespace qferrow::dao
