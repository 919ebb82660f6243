#pragma once
// A client of the library for tests that run a server: a sending transport made (and pumped) on
// the test's thread, over TCP/IP to a server's address or over the same-machine protocol through
// a server's rendezvous directory. Header-only, for the test programs that link the engine.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/jzhash.h"
#include "engine/jzllcomm.h"
#include "engine/jzlllgcy.h"
#include "tests/support/owned.h"
#include "tests/support/reply.h"

namespace jztest {

enum class Link { kTcpIp, kSameMachine };

class Client {
 public:
  static constexpr std::int32_t kTimeout = 20000;

  // where: the server's address for TCP/IP, its rendezvous directory for the same machine.
  Client(Link link, const std::string& where) : transport_(new TjzLegacyTransport(nullptr)) {
    if (link == Link::kTcpIp) {
      transport_->SetProtocol(ptTCPIP);
      transport_->SetServerName("Jazmer@" + where);
    } else {
      // Read when this process's same-machine bus starts, with its first link.
      setenv("JZ_SU_DIR", where.c_str(), 1);
      transport_->SetProtocol(ptSingleUser);
    }
    transport_->SetEventLogOptions(TransportLogBit(jztpLogErrors));
    transport_->OnConnectionLost = [this](TjzBaseTransport*, TjzClientID id) { lost_.push_back(id); };
    transport_->Startup();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::int32_t LogIn(const std::string& user, const std::string& password) {
    id_ = 0;
    return transport_->EstablishConnection(TjzName(user), *PasswordHashOfUtf8(password), kTimeout, id_);
  }

  // One request and its one reply. Thread: any.
  CapturedReply Call(std::int32_t msg_id, const Bytes& data, std::int32_t timeout = kTimeout) {
    CapturedReply reply;
    const std::int32_t code = transport_->Request(id_, msg_id, timeout, data.empty() ? nullptr : data.data(),
                                                  static_cast<std::int32_t>(data.size()), CaptureReply,
                                                  reinterpret_cast<std::intptr_t>(&reply));
    EXPECT_EQ(code, reply.error_code);
    EXPECT_EQ(reply.calls, 1);
    return reply;
  }

  TjzLegacyTransport& transport() { return *transport_; }
  TjzClientID id() const { return id_; }
  // The links the transport told lost, in order.
  const std::vector<TjzClientID>& lost() const { return lost_; }

 private:
  Owned<TjzLegacyTransport> transport_;
  TjzClientID id_ = 0;
  std::vector<TjzClientID> lost_;
};

}  // namespace jztest
