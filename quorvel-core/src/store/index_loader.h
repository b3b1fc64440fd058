// The load of open_vector_store: reads every row of the load query and turns
// it into chunks and vectors, the conversion overlapping the reading.
#pragma once

#include "quorvel/vector_store.h"

#include <vector>

#include <sqlite3.h>

namespace quorvel {

class VectorList;

namespace store {

// Reads and converts every row of the load query; the first failure ends it.
Status load_rows(sqlite3_stmt* query, sqlite3* db, std::vector<Chunk>& chunks,
                 VectorList& vectors);

}  // namespace store

}  // namespace quorvel
