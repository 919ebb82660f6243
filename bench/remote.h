#pragma once
// A client of jazmer-server through the client library's remote engine, and the small table of
// codes the benchmarks write, for the benchmarks that drive the server as clients do.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/jzclreng.h"
#include "engine/jzlldict.h"

class TjzLegacyTransport;

namespace bench {

// The time-out of the benchmarks' engine requests (ms).
constexpr std::int32_t kEngineTimeout = 30000;

// A table of codes: KOD (text of 10), N (signed 32-bit) at offset 11; with its index "Kod" on KOD
// (unique) or without an index.
struct CodesTable {
  explicit CodesTable(bool indexed = true);
  std::vector<std::uint8_t> Record(const std::string& kod, std::int32_t n = 1);
  static std::string Kod(const std::vector<std::uint8_t>& record);
  static std::int32_t N(const std::vector<std::uint8_t>& record);
  TjzDataDictionary dict{4096};
};

// A client through the remote engine, logged in as the empty user with a session: its transport
// made on the calling thread, which is the one to use it and free it.
class Remote {
 public:
  explicit Remote(const std::string& address);
  ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;
  // False once a log-in, an open or a cursor failed.
  bool ok() const { return ok_; }
  TJZRemoteServerEngine& engine() { return *engine_; }
  TjzHandle client() const { return client_; }
  TjzLegacyTransport& transport() { return *transport_; }
  TjzHandle Open(const char* alias);
  // The cursor's handle; server_id (when given) gets the server's id of it, for requests the
  // benchmark sends itself.
  TjzHandle Cursor(TjzHandle db, const char* table, std::int32_t* server_id = nullptr);

 private:
  TjzLegacyTransport* transport_;
  TJZRemoteServerEngine* engine_ = nullptr;
  TjzHandle client_ = 0, session_ = 0;
  bool ok_ = false;
};

}  // namespace bench
