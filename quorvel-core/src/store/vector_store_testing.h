// What only the store's tests may reach: the store's own SQLite connection,
// to look at the settings open gave it. Not for the program: every change
// goes through the store's functions, which keep memory and file in step.
#pragma once

#include "quorvel/vector_store.h"

namespace quorvel {

struct VectorStoreTesting {
    static sqlite3* connection(const VectorStore& store) { return store.conn_.get(); }
};

}  // namespace quorvel
