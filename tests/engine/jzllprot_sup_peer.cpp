// A listening same-machine protocol in a process of its own, which the same-machine protocol's
// tests start: it echoes what its links send and reports their events on standard output.
//
// Usage: jzllprot_sup_peer <connection code>
// Every link it accepts gets that connection code, so that both ends scramble alike.
// Or: jzllprot_sup_peer script <1: as another user> <bus endpoint path> <client window>
//     <find-partner message> <connect-request message>, the scripted peer of
//     jzllprot_sup_script.cpp.
// Lines it writes: "ready", "new <id>", "lost <id>", "hung-up <id>" (its own hang-up).
// Messages it understands (word 0 the id, word 1 the length, word 8 a sequence number):
//   20 echo: sent back as it came.
//   21 flood: word 8 holds a count; it sends that many messages 22 (sequence numbers from 0), each
//      followed by a token, between its own looks at its queue, while it goes on echoing.
//   23 report: answered with a message 24 whose word 8 is the number of echoes so far and word 9
//      is 1 when their sequence numbers ran 0, 1, 2, ... without a gap.
//   25 hang up: it hangs that link up.
// It ends when its standard input closes, freeing the protocol (which tells the links it holds).

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/jzinit.h"
#include "engine/jzllprot.h"
#include "tests/engine/sup_messages.h"

namespace {

using namespace sup_messages;
using jztest::Word;

void Say(const char* what, TjzClientID id) {
  printf("%s %u\n", what, static_cast<unsigned>(id));
  fflush(stdout);
}

struct Link {
  std::uint32_t echoes = 0;
  bool in_order = true;
  std::uint32_t flood_total = 0;
  std::uint32_t flood_sent = 0;
  bool hang_up = false;
};

}  // namespace

int RunScriptedPeer(bool other_user, const std::string& bus, std::uint64_t client, std::uint32_t find_partner,
                    std::uint32_t connect_request);

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "script") {
    return RunScriptedPeer(std::string(argv[2]) == "1", argv[3], strtoull(argv[4], nullptr, 10),
                           static_cast<std::uint32_t>(strtoul(argv[5], nullptr, 10)),
                           static_cast<std::uint32_t>(strtoul(argv[6], nullptr, 10)));
  }
  if (argc != 2) return 2;
  const auto code = static_cast<std::int32_t>(strtol(argv[1], nullptr, 10));
  InitializeUnits();
  auto* protocol = new TjzSingleUserProtocol("", true);
  std::map<TjzClientID, Link> links;
  protocol->OnNewConnection = [&](TjzBaseCommsProtocol* p, TjzClientID id) {
    p->SetConnectionCode(id, code);
    links[id] = Link{};
    Say("new", id);
  };
  protocol->OnConnectionLost = [&](TjzBaseCommsProtocol*, TjzClientID id) {
    links.erase(id);
    Say("lost", id);
  };
  protocol->OnHangUp = [&](TjzBaseCommsProtocol*, TjzClientID id) {
    links.erase(id);
    Say("hung-up", id);
  };
  protocol->OnReceiveMsg = [&](TjzBaseCommsProtocol* p, TjzClientID id, void* message, int length) {
    auto it = links.find(id);
    if (it == links.end()) return true;
    Link& link = it->second;
    switch (static_cast<std::int32_t>(Word(message, 0))) {
      case kEcho:
        if (Word(message, 8) != link.echoes) link.in_order = false;
        ++link.echoes;
        p->SendMsg(id, message, length, false);
        break;
      case kFlood:
        link.flood_total = Word(message, 8);
        link.flood_sent = 0;
        break;
      case kReport: {
        const std::vector<std::uint8_t> reply =
            MakeMessage(kReportReply, link.echoes, link.in_order ? 1 : 0, 40);
        p->SendMsg(id, reply.data(), static_cast<int>(reply.size()), false);
        break;
      }
      case kHangUpOnMe:
        link.hang_up = true;  // after this call: the link is in use until it returns
        break;
      default:
        break;
    }
    return true;
  };
  protocol->Startup();
  printf("ready\n");
  fflush(stdout);

  for (;;) {
    pollfd input{0, POLLIN, 0};
    if (poll(&input, 1, 0) == 1) {
      char buffer[64];
      if (read(0, buffer, sizeof buffer) <= 0) break;
    }
    protocol->PumpMessages();
    // By id: a send that finds its partner gone ends the link, and with it its entry.
    std::vector<TjzClientID> ids;
    for (const auto& entry : links) ids.push_back(entry.first);
    for (TjzClientID id : ids) {
      auto it = links.find(id);
      if (it == links.end()) continue;
      if (it->second.hang_up) {
        protocol->HangUpByClientID(id);
        continue;
      }
      if (it->second.flood_sent >= it->second.flood_total) continue;
      const std::uint32_t sequence = it->second.flood_sent;
      const std::vector<std::uint8_t> part =
          MakeMessage(kFloodPart, sequence, 0, 32 + static_cast<int>(sequence % 200));
      if (protocol->SendMsg(id, part.data(), static_cast<int>(part.size()), false) != 0) continue;
      it = links.find(id);
      if (it == links.end()) continue;
      ++it->second.flood_sent;
      const std::uint8_t token[4] = {10, 0, 0, 0};
      protocol->SendMsg(id, token, 4, false);
    }
  }
  protocol->Free();
  FinalizeUnits();
  return 0;
}
