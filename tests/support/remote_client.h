#pragma once
// The client library's side of the end-to-end tests: a transport to a jazmer-server over either
// link, the remote engine on it, and the waits that dispatch the test thread's messages meanwhile.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classlib/streams.h"
#include "engine/jzclreng.h"
#include "engine/jzlllgcy.h"
#include "tests/support/server_process.h"
#include "tests/support/client.h"
#include "tests/support/owned.h"
#include "tests/support/wait.h"

namespace e2e {

// A limit for what must happen; a test that reaches one has failed. No assertion measures time.
constexpr int kWaitMs = 30000;
// The time-out of the engine's requests in these tests.
constexpr std::int32_t kEngineTimeout = 20000;
// A time-out no wait in these tests may run out: a request ended with 292 was ended by the loss.
constexpr std::int32_t kLongTimeout = 120000;

// The two links a client may take to the server.
using jztest::Link;
// "TcpIp" or "SameMachine", for the names of tests parameterised over the links.
std::string LinkName(const testing::TestParamInfo<Link>& info);

using TransportPtr = jztest::Owned<TjzLegacyTransport>;

// A sending transport, not yet started, on the caller's thread (which dispatches its messages):
// over TCP/IP to the server's address, or over the same-machine protocol through the server's own
// rendezvous directory (JZ_SU_DIR of this process, read when its same-machine bus starts with its
// first link).
TransportPtr ClientTransport(const ServerProcess& server, Link link);

// Dispatches this thread's messages until the condition holds; false after limit_ms.
inline bool PumpUntil(const std::function<bool()>& condition, int limit_ms = kWaitMs) {
  return jztest::PumpUntil(condition, limit_ms);
}

// A thread that is joined when it goes, so that a failed assertion cannot leave it running.
class Caller {
 public:
  explicit Caller(std::function<void()> work) : thread_(std::move(work)) {}
  ~Caller() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// The remote engine on a started transport of its own, made on the caller's thread.
class RemoteEngine {
 public:
  RemoteEngine(const ServerProcess& server, Link link);
  ~RemoteEngine();
  RemoteEngine(const RemoteEngine&) = delete;
  RemoteEngine& operator=(const RemoteEngine&) = delete;

  // The link goes as it goes when the client's process dies: its socket closes, nothing is said.
  void Die();

  TJZRemoteServerEngine& engine() { return *engine_; }
  TjzLegacyTransport& transport() { return *transport_; }

 private:
  TransportPtr transport_;
  TJZRemoteServerEngine* engine_ = nullptr;
};

// One client of the server through the remote engine: logged in as the empty user, a session,
// TARVO open.
class Remote : public RemoteEngine {
 public:
  explicit Remote(const ServerProcess& server, Link link = Link::kTcpIp);

  TjzHandle client() const { return client_; }
  TjzHandle session() const { return session_; }
  TjzHandle db() const { return db_; }

  // A cursor on the table (its first index unless one is named).
  TjzHandle Open(const char* table, const char* index = "");

 private:
  TjzHandle client_ = 0, session_ = 0, db_ = 0;
};

std::vector<std::uint8_t> StreamBytes(TMemoryStream& stream);

}  // namespace e2e
