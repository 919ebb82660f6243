/*
 * Builds and reads the benchmarks' code records and wraps one logged-in client of the server. A
 * Remote starts its transport, hands it to an engine, then adds a client and a session; Open
 * yields the database handle that Cursor takes. A failing request clears one shared flag that no
 * later success sets again, so a caller can make several calls and check ok() once.
 */
#include "bench/remote.h"

#include <algorithm>
#include <cstring>

#include "classlib/streams.h"
#include "engine/jzclrec.h"
#include "engine/jzlllgcy.h"
#include "platform/bytes.h"

namespace bench {

CodesTable::CodesTable(bool indexed) {
  dict.AddField("KOD", "", 48, 10, 0, false, nullptr);
  dict.AddField("N", "", 8, 0, 0, false, nullptr);
  const std::int32_t kod[] = {0};
  if (indexed) dict.AddIndex("Kod", "", 0, kod, {}, true, true, false);
}

std::vector<std::uint8_t> CodesTable::Record(const std::string& kod, std::int32_t n) {
  std::vector<std::uint8_t> r(static_cast<std::size_t>(dict.PhysicalRecordLength()), 0);
  dict.InitRecord(r.data());
  char text[11] = {};
  // Copying at most 10 bytes keeps the eleventh zero as terminator: a 12-character code loses its
  // last two.
  std::memcpy(text, kod.data(), std::min<std::size_t>(kod.size(), 10));
  dict.SetRecordField(0, r.data(), text);
  dict.SetRecordField(1, r.data(), &n);
  return r;
}

std::string CodesTable::Kod(const std::vector<std::uint8_t>& record) {
  return std::string(reinterpret_cast<const char*>(record.data()),
                     strnlen(reinterpret_cast<const char*>(record.data()), 10));
}

std::int32_t CodesTable::N(const std::vector<std::uint8_t>& record) {
  // KOD takes bytes 0 to 10, its 10 characters and a terminator.
  return jzbytes::GetI32(record.data() + 11);
}

Remote::Remote(const std::string& address) : transport_(new TjzLegacyTransport(nullptr)) {
  transport_->SetProtocol(ptTCPIP);
  transport_->SetServerName("Jazmer@" + address);
  transport_->Startup();
  engine_ = new TJZRemoteServerEngine(nullptr);
  engine_->SetTransport(transport_);
  const std::uint32_t hash = 0;
  // The session needs the client's handle, so it is requested only once AddClient has succeeded.
  ok_ = engine_->AddClient(client_, "", "", kEngineTimeout, hash) == 0 &&
        engine_->AddSession(client_, kEngineTimeout, session_) == 0;
}

Remote::~Remote() {
  engine_->SetTransport(nullptr);
  engine_->Free();
  transport_->Free();
}

TjzHandle Remote::Open(const char* alias) {
  TjzHandle db = 0;
  if (engine_->OpenDatabase(client_, alias, 1, 1, kEngineTimeout, db) != 0) ok_ = false;
  return db;
}

TjzHandle Remote::Cursor(TjzHandle db, const char* table, std::int32_t* server_id) {
  TMemoryStream reply;
  TjzHandle cursor = 0;
  if (engine_->OpenTableCursor(db, table, 0, "", 0, 1, 1, kEngineTimeout, cursor, &reply) != 0) ok_ = false;
  // An earlier failure on this Remote also skips the decoding, leaving *server_id unchanged even
  // if this cursor opened.
  if (ok_ && server_id != nullptr) {
    // The reply's bytes as they came (the stream holds them from position 0).
    TjzRecordValues values(FindMessageLayout(kMsgOpenTableCursor)->reply);
    if (DecodeRecord(values.Fields(), reply.Memory(), static_cast<std::int32_t>(reply.Size()), values) != 0)
      ok_ = false;
    else
      *server_id = static_cast<std::int32_t>(values["cursor id"].I());
  }
  return cursor;
}

}  // namespace bench
