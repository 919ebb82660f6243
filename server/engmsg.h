#pragma once
// The engine's messages on the wire: one routine per message id of the engine's request records,
// which decodes the request with the record descriptions both ends share, checks every id and
// length it carries, calls the server engine and encodes its reply.

#include "server/handler.h"

namespace jzserver {

class TjzStoreServerEngine;

// Adds a routine for every engine message to the table. Each routine answers, for the link the
// request came on (its client in the engine):
// - 10043 and no data for a request record that does not fit its message;
// - 9990 for an id (database, cursor, session, statement) that is not the link's own;
// - 9986 for a record, key or bookmark length that differs from the cursor's;
// - otherwise the engine operation's code, and its reply record when that code is 0 (the SQL
//   messages also give their error text with an error).
// REQUIRES: the engine outlives the table.
void AddEngineRoutines(TjzMessageTablePlugin& table, TjzStoreServerEngine& engine);

}  // namespace jzserver
