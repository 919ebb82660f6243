#pragma once
// Probes of a running server, for tests that make an interleaving certain: only tests include
// this header.

#include "engine/jzlllgcy.h"
#include "server/server.h"

namespace jzserver {

struct JazmerServerTesting {
  // The thread that reads the TCP/IP transport's links (0 unless TCP/IP is on and started).
  static DWORD TcpWorkerThreadID(const JazmerServer& server) {
    return server.tcpip_ != nullptr ? server.tcpip_->WorkerThreadID() : 0;
  }
};

}  // namespace jzserver
