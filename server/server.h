#pragma once
// The stand-in Jazmer server in its embeddable form: the listening transports, the log-in against
// the user list, and the command handler that serves requests. jazmer-server is a thin program
// around it; tests start it in-process on a loopback address of their own.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "engine/jzllbase.h"
#include "server/config.h"

class TjzBaseTransport;
class TjzLegacyTransport;
class TjzPartialBytesBudget;
class TjzThreadPool;

namespace jzserver {

class TjzFaultPlugin;
class TjzMessageTablePlugin;
class TjzServerCommandHandler;
class TjzServerLog;
class TjzStoreServerEngine;

// The version the log-in reply names (clients do not read it).
constexpr std::int32_t kServerVersion = kEngineVersion;
// The most threads that serve requests at once. A thread is taken only while a link has a request
// being served (a write that waits for another connection's holds none: it is set aside), so this
// many links must run long requests (statements) at the same moment before a further link's
// requests wait for a thread.
constexpr int kMaxServingThreads = 4096;

// What the log-in of one user name gets: admitted (error 0) with the password hash and the secure
// flag, or refused with an error code (10036 for every refusal, so a client cannot tell an unknown
// user from a wrong password).
struct LogInDecision {
  std::int32_t error_code = 0;
  std::uint32_t password_hash = 0;
  bool secure = false;
};
// REQUIRES: user_name is the ANSI code page bytes the log-in record carries.
LogInDecision DecideLogIn(const ServerConfig& config, const std::string& user_name);

// One server: a TCP/IP listening transport on config.address, port 25445, and one on the
// same-machine protocol (where it is available; its clients find it through the same-machine bus's
// rendezvous directory), answering discovery when configured, behind one command handler with the
// message tables the configuration enables.
//
// Thread: construction, Start, Stop and destruction on one thread, which should dispatch its
// messages while the server runs (the transports' own windows live there). Each transport's worker
// thread reads its links and serves the log-ins; the requests run on the workers of the server's
// thread pool, one link's one at a time and in order, different links' side by side (see
// TjzLegacyTransport).
// REQUIRES: the engine's units are started (InitializeUnits) for the server's whole life.
class JazmerServer {
 public:
  explicit JazmerServer(ServerConfig config);
  ~JazmerServer();
  JazmerServer(const JazmerServer&) = delete;
  JazmerServer& operator=(const JazmerServer&) = delete;

  // Starts listening. False with a one-line reason (the address that could not be had, and why)
  // when a transport did not start; the server is then stopped again, and a transport that failed
  // stays failed: to try again, make a new server.
  bool Start(std::string* error);
  // Stops every transport: links are closed, clients see them lost. Nothing when stopped.
  void Stop();
  bool Running() const { return running_; }

  // What the ready line names: "TCP/IP 127.0.0.1:25445, same machine".
  std::string Endpoints() const;
  const ServerConfig& Config() const { return config_; }
  // Links open now, on every transport.
  int ConnectionCount() const;

 private:
  // Probes for the tests (server/server_testing.h).
  friend struct JazmerServerTesting;

  void Configure(TjzLegacyTransport& transport);
  // Frees the components made so far, the transports first and the log last; each is nullptr after.
  void FreeComponents();
  // A count of each transport's, summed over the transports that are on.
  int SumOverTransports(int (TjzLegacyTransport::*count)() const) const;

  const ServerConfig config_;
  bool running_ = false;
  // Components, freed in reverse order of making: the log outlives everything that writes to it.
  TjzServerLog* log_ = nullptr;
  TjzServerCommandHandler* handler_ = nullptr;
  TjzMessageTablePlugin* diagnostics_ = nullptr;  // nullptr unless diagnostics are on
  TjzFaultPlugin* faults_ = nullptr;              // nullptr unless diagnostics are on
  TjzStoreServerEngine* engine_ = nullptr;        // the tables of the configured aliases
  TjzMessageTablePlugin* engine_messages_ = nullptr;
  // The workers that serve the transports' requests; it outlives the transports.
  TjzThreadPool* pool_ = nullptr;
  // What the requests still arriving on every transport's links hold, together.
  std::shared_ptr<TjzPartialBytesBudget> partial_budget_;
  TjzLegacyTransport* tcpip_ = nullptr;         // nullptr unless TCP/IP is on
  TjzLegacyTransport* same_machine_ = nullptr;  // nullptr unless on and available here
  // Users admitted by name whose link has not passed its verification (yet, or refused at it and
  // not gone yet), by transport and client id (each transport numbers its own clients).
  struct Unverified {
    std::string user;
    bool refused = false;
  };
  std::mutex unverified_lock_;
  std::map<std::pair<const TjzBaseTransport*, std::uint32_t>, Unverified>
      unverified_users_;  // guarded by unverified_lock_
  // The link's entry, taken out of unverified_users_; false when it has none.
  bool TakeUnverified(const TjzBaseTransport* transport, std::uint32_t client_id, Unverified* unverified);
};

}  // namespace jzserver
