#pragma once
// Probes of a running server, for tests that make an interleaving certain: only tests include
// this header.

#include <vector>

#include "engine/jzlllgcy.h"
#include "server/server.h"

namespace jzserver {

struct JazmerServerTesting {
  // The transports that are on (made at construction; started by Start); their own probes are in
  // engine/jzlllgcy_testing.h.
  static std::vector<TjzLegacyTransport*> Transports(const JazmerServer& server) {
    std::vector<TjzLegacyTransport*> on;
    for (TjzLegacyTransport* transport : {server.tcpip_, server.same_machine_})
      if (transport != nullptr) on.push_back(transport);
    return on;
  }
  // The workers that serve the requests (tests bound them), the log and the engine.
  static TjzThreadPool& Pool(JazmerServer& server) { return *server.pool_; }
  static TjzServerLog& Log(JazmerServer& server) { return *server.log_; }
  static TjzStoreServerEngine& Engine(JazmerServer& server) { return *server.engine_; }
  // The thread that reads the TCP/IP transport's links (0 unless TCP/IP is on and started).
  static DWORD TcpWorkerThreadID(const JazmerServer& server) {
    return server.tcpip_ != nullptr ? server.tcpip_->WorkerThreadID() : 0;
  }
  // The same-machine transport's (0 unless it is on and started).
  static DWORD SameMachineWorkerThreadID(const JazmerServer& server) {
    return server.same_machine_ != nullptr ? server.same_machine_->WorkerThreadID() : 0;
  }
};

}  // namespace jzserver
