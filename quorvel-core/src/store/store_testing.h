// What the store's tests and the benchmarks reach beyond the store's
// contract: its own SQLite connection (to look at the settings open gave
// it), the end of a clear's background removal, and forgetting the kept
// snapshots. Not for the program: every change goes through the store's
// functions, which keep memory and file in step.
#pragma once

#include "quorvel/vector_store.h"
#include "store/store_impl.h"
#include "store/table_sweeper.h"

namespace quorvel {

struct VectorStoreTesting {
    static sqlite3* connection(const VectorStore& store) {
        const VectorStore::Impl& s = store.impl();
        MutexLock<Mutex> using_conn(s.conn);
        return s.connection();
    }
    // Waits until what clear_index left in the file is removed.
    static void wait_for_clearing(VectorStore& store) {
        VectorStore::Impl& s = store.impl();
        if (s.sweeper) s.sweeper->wait_idle();
    }
};

// Forgets every kept snapshot (callers holding one keep it), so that the
// next open_index_snapshot loads afresh.
void clear_index_snapshots();

}  // namespace quorvel
