// What only the store's tests may reach: the store's own SQLite connection,
// to look at the settings open gave it, and the end of a clear's background
// removal. Not for the program: every change
// goes through the store's functions, which keep memory and file in step.
#pragma once

#include "quorvel/vector_store.h"
#include "store/table_sweeper.h"

namespace quorvel {

struct VectorStoreTesting {
    static sqlite3* connection(const VectorStore& store) { return store.conn_.get(); }
    // Waits until what clear_index left in the file is removed.
    static void wait_for_clearing(VectorStore& store) {
        if (store.sweeper_) store.sweeper_->wait_idle();
    }
};

}  // namespace quorvel
