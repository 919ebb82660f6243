#pragma once
// Probes of a running server, for tests that make an interleaving certain: only tests include
// this header.

#include "engine/jzlllgcy.h"
#include "server/server.h"

namespace jzserver {

struct JazmerServerTesting {
  // Requests of the links that wait for their turn or are being served now, and of those the ones
  // that wait behind an earlier request of their link, on every transport.
  static int RequestsInService(const JazmerServer& server) {
    return server.SumOverTransports(&TjzLegacyTransport::StrandRequests);
  }
  static int RequestsWaiting(const JazmerServer& server) {
    return server.SumOverTransports(&TjzLegacyTransport::StrandRequestsWaiting);
  }
  // How long a thread that has served a link's requests stays on the link for its next one
  // (TjzLegacyTransport::SetLingerMs), on every transport: a stay made long, before Start, so that
  // the next request certainly finds it.
  static void SetLingerMs(JazmerServer& server, int ms) {
    if (server.tcpip_ != nullptr) server.tcpip_->SetLingerMs(ms);
    if (server.same_machine_ != nullptr) server.same_machine_->SetLingerMs(ms);
  }
  // The links a serving thread stays on now, and the requests such threads have taken.
  static int LinksLingeredOn(const JazmerServer& server) {
    return server.SumOverTransports(&TjzLegacyTransport::LinksLingeredOn);
  }
  static int RequestsTakenLingering(const JazmerServer& server) {
    return server.SumOverTransports(&TjzLegacyTransport::RequestsTakenLingering);
  }
  // The workers that serve the requests (tests bound them), the log and the engine.
  static TjzThreadPool& Pool(JazmerServer& server) { return *server.pool_; }
  static TjzServerLog& Log(JazmerServer& server) { return *server.log_; }
  static TjzStoreServerEngine& Engine(JazmerServer& server) { return *server.engine_; }
  // The thread that reads the TCP/IP transport's links (0 unless TCP/IP is on and started).
  static DWORD TcpWorkerThreadID(const JazmerServer& server) {
    return server.tcpip_ != nullptr ? server.tcpip_->WorkerThreadID() : 0;
  }
};

}  // namespace jzserver
