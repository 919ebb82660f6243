/*
 * Builds a test's client in layers: a transport for the chosen link, an engine on it once it has
 * started, then a login, a session and an open database, each handle feeding the next call. A
 * failed step is recorded by EXPECT and the construction goes on.
 */
#include "tests/support/remote_client.h"

#include <cstdlib>

#include "platform/messages.h"
#include "platform/tick.h"

namespace e2e {

std::string LinkName(const testing::TestParamInfo<Link>& info) {
  return info.param == Link::kTcpIp ? "TcpIp" : "SameMachine";
}

TransportPtr ClientTransport(const ServerProcess& server, Link link) {
  TransportPtr transport(new TjzLegacyTransport(nullptr));
  if (link == Link::kTcpIp) {
    transport->SetProtocol(ptTCPIP);
    transport->SetServerName("Jazmer@" + server.Address());
  } else {
    setenv("JZ_SU_DIR", server.SameMachineDir().c_str(), 1);
    transport->SetProtocol(ptSingleUser);
  }
  transport->SetEventLogOptions(TransportLogBit(jztpLogErrors));
  return transport;
}

RemoteEngine::RemoteEngine(const ServerProcess& server, Link link)
    : transport_(ClientTransport(server, link)) {
  transport_->Startup();
  engine_ = new TJZRemoteServerEngine(nullptr);
  engine_->SetTransport(transport_.get());
}

RemoteEngine::~RemoteEngine() {
  // Null after Die, which has freed the engine already. Otherwise the engine goes here, before the
  // member transport_ is destroyed after this body.
  if (engine_ != nullptr) {
    engine_->SetTransport(nullptr);
    engine_->Free();
  }
}

void RemoteEngine::Die() {
  // The transport goes first, the reverse of the destructor's order, so the engine has no link
  // left to sign off on. Afterwards engine() and transport() have nothing to refer to.
  transport_.reset();
  engine_->SetTransport(nullptr);
  engine_->Free();
  engine_ = nullptr;
}

Remote::Remote(const ServerProcess& server, Link link) : RemoteEngine(server, link) {
  const std::uint32_t hash = 0;
  EXPECT_EQ(engine().AddClient(client_, "", "", kEngineTimeout, hash), 0);
  EXPECT_EQ(engine().AddSession(client_, kEngineTimeout, session_), 0);
  EXPECT_EQ(engine().OpenDatabase(client_, "Tarvo", 1, 1, kEngineTimeout, db_), 0);
}

TjzHandle Remote::Open(const char* table, const char* index) {
  TMemoryStream reply;
  TjzHandle cursor = 0;
  EXPECT_EQ(engine().OpenTableCursor(db_, table, 0, index, 0, 1, 1, kEngineTimeout, cursor, &reply), 0);
  return cursor;
}

std::vector<std::uint8_t> StreamBytes(TMemoryStream& stream) {
  const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
  return std::vector<std::uint8_t>(p, p + stream.Size());
}

}  // namespace e2e
