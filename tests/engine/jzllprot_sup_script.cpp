// The scripted peer of the same-machine protocol's tests: a server as the bus sees one, made of
// system calls alone, that can run as another user. Kept apart from the engine's headers, whose
// socket names are Winsock's.

#include <grp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crossproc.h"

// Binds an endpoint of id 0x7E000002 in the directory and connects it to the client's bus while
// still this user; as another user it then becomes nobody, so its datagrams carry nobody's
// credentials. It says "ready", answers the broadcast with 5113 and the connect request with
// 0x4631, and ends after that answer or when nothing comes for a while. 0 when it ran its course.
int RunScriptedPeer(bool other_user, const std::string& bus, std::uint64_t client, std::uint32_t find_partner,
                    std::uint32_t connect_request) {
  constexpr std::uint32_t kId = 0x7E000002;
  const char* directory = getenv("JZ_SU_DIR");
  if (directory == nullptr) return 2;
  const std::string path =
      std::string(directory) + "/" + EndpointFileName(kId, static_cast<std::uint32_t>(getpid()));
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, bus.c_str(), sizeof to.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    return 3;
  if (other_user && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) return 4;
  printf("ready\n");
  fflush(stdout);

  BusDatagram answer;
  answer.kind = BusKind::Post;
  answer.sender = kId;
  answer.target = client;
  answer.message = 5113;
  answer.wparam = (std::uint64_t{kId} << 32) | 1;
  answer.lparam = 0x4631;
  const std::vector<std::uint8_t> post = EncodeBusDatagram(answer);
  std::vector<std::uint8_t> buffer(kMaxBusDatagram);
  for (int i = 0; i < 8; ++i) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 2500) != 1) break;
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    BusDatagram d;
    if (got < 0 || !DecodeBusDatagram(buffer.data(), static_cast<std::size_t>(got), &d)) continue;
    if (d.kind == BusKind::Post && d.target == kBusBroadcastTarget && d.message == find_partner) {
      send(fd, post.data(), post.size(), 0);
    } else if (d.kind == BusKind::Send && d.message == connect_request) {
      BusDatagram accept;
      accept.kind = BusKind::Result;
      accept.sender = kId;
      accept.sequence = d.sequence;
      accept.target = d.target;
      accept.result = 0x4631;
      const std::vector<std::uint8_t> result = EncodeBusDatagram(accept);
      send(fd, result.data(), result.size(), 0);
      break;
    }
  }
  close(fd);
  unlink(path.c_str());
  return 0;
}
