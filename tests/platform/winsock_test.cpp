#include "platform/winsock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/messages.h"
#include "platform/oscalls.h"
#include "tests/platform/thread_helpers.h"
#include "tests/support/os_seam_settings.h"
#include "tests/support/address.h"
#include "tests/support/sockets.h"
#include "tests/support/wait.h"
#include "platform/kernel_testing.h"
#include "platform/messages_testing.h"
#include "platform/oscalls_testing.h"
#include "platform/winsock_testing.h"

namespace {

using jztest::Ip;
using jztest::SocketAddress;

// This program's own loopback addresses, apart from every other test program's.
const char* Local(int n) {
  return jztest::TestAddressText(50, n);
}
// A loopback address as a resolver gives it for the host's own name (the usual 127.0.1.1 line).
const char* HostsLine() {
  return Local(1);
}

constexpr UINT kNotify = WM_USER + 17;  // any message of the program's own

const sockaddr* Sa(const sockaddr_in& a) {
  return reinterpret_cast<const sockaddr*>(&a);
}

// The address a socket is bound to.
sockaddr_in NameOf(SOCKET s) {
  sockaddr_in a{};
  int length = sizeof a;
  EXPECT_EQ(ws2::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length), 0);
  return a;
}

struct Note {
  SOCKET socket;
  WORD event;
  WORD error;
};

// A started layer and a window of the test thread that collects the notifications posted to it.
class WinsockTest : public testing::Test {
 protected:
  ScopedOsSeamSettings os_settings_;  // first: made before, and ended after, the test's threads

  void SetUp() override {
    // The test thread's own waits watch its sockets, whatever an earlier test in this program did
    // with its queue's descriptor (a thread whose descriptor a toolkit's loop polls leaves them to
    // the poll thread, whose gatherings would then come at any moment).
    ReleaseQueueDescriptorForTesting();
    WSADATA data;
    ASSERT_EQ(ws2::WSAStartup(MAKEWORD(2, 2), &data), 0);
    window_ = AllocateHWnd([this](HWND, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
      if (message == kNotify)
        notes_.push_back({static_cast<SOCKET>(wparam), static_cast<WORD>(lparam & 0xFFFF),
                          static_cast<WORD>((lparam >> 16) & 0xFFFF)});
      return 0;
    });
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    DestroyWindow(window_);
    EXPECT_EQ(ws2::WSACleanup(), 0);
    SetBroadcastRedirectForTest({});
    SetLocalAddressForTest(0);
  }

  SOCKET Open(int type = SOCK_STREAM) {
    SOCKET s = ws2::socket(AF_INET, type, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    return s;
  }
  SOCKET Bound(const char* ip, int type = SOCK_STREAM) {
    SOCKET s = Open(type);
    sockaddr_in a = SocketAddress(ip, 0);
    EXPECT_EQ(ws2::bind(s, Sa(a), sizeof a), 0);
    return s;
  }
  // A listening socket on an ephemeral port of the address.
  SOCKET Listener(const char* ip, long events = FD_ACCEPT) {
    SOCKET s = Bound(ip);
    EXPECT_EQ(ws2::listen(s, 5), 0);
    if (events != 0) {
      EXPECT_EQ(ws2::WSAAsyncSelect(s, window_, kNotify, events), 0);
    }
    return s;
  }
  void Select(SOCKET s, long events) { ASSERT_EQ(ws2::WSAAsyncSelect(s, window_, kNotify, events), 0); }

  // Pumps until the condition holds; fails the test (rather than hanging) after a generous while.
  bool PumpUntil(const std::function<bool()>& condition) {
    if (jztest::PumpUntil(condition)) return true;
    ADD_FAILURE() << "the expected notification never came";
    return false;
  }
  int Count(SOCKET s, WORD event) const {
    int n = 0;
    for (const Note& note : notes_) n += note.socket == s && note.event == event;
    return n;
  }
  const Note* Last(SOCKET s, WORD event) const {
    for (auto it = notes_.rbegin(); it != notes_.rend(); ++it)
      if (it->socket == s && it->event == event) return &*it;
    return nullptr;
  }
  bool WaitFor(SOCKET s, WORD event, int count = 1) {
    return PumpUntil([&] { return Count(s, event) >= count; });
  }
  // Makes sure the poll thread has gone round after everything done so far, and that what it
  // posted meanwhile has been dispatched: a marker datagram's FD_READ comes after any notification
  // that an earlier round posted, and two markers span at least one full round.
  void Settle() {
    if (marker_rx_ == INVALID_SOCKET) {
      marker_rx_ = Bound(Local(9), SOCK_DGRAM);
      marker_tx_ = Open(SOCK_DGRAM);
      Select(marker_rx_, FD_READ);
    }
    for (int round = 0; round < 2; ++round) {
      const int seen = Count(marker_rx_, FD_READ);
      sockaddr_in to = NameOf(marker_rx_);
      ASSERT_EQ(ws2::sendto(marker_tx_, "m", 1, 0, Sa(to), sizeof to), 1);
      ASSERT_TRUE(WaitFor(marker_rx_, FD_READ, seen + 1));
      char byte;
      ASSERT_EQ(ws2::recvfrom(marker_rx_, &byte, 1, 0, nullptr, nullptr), 1);
    }
  }
  // A connected pair: a client selected for `events` and the accepted server side (blocking,
  // not selected).
  void ConnectPair(SOCKET* client, SOCKET* server, long events = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) {
    SOCKET listener = Listener(Local(9), 0);
    *client = Open();
    Select(*client, events);
    sockaddr_in to = NameOf(listener);
    ASSERT_EQ(ws2::connect(*client, Sa(to), sizeof to), SOCKET_ERROR);
    ASSERT_EQ(ws2::WSAGetLastError(), WSAEWOULDBLOCK);  // under way, not "in progress"
    *server = ws2::accept(listener, nullptr, nullptr);
    ASSERT_NE(*server, INVALID_SOCKET);
    ws2::closesocket(listener);
    if (events & FD_CONNECT) {
      ASSERT_TRUE(WaitFor(*client, FD_CONNECT));
    }
  }

  HWND window_ = nullptr;
  std::vector<Note> notes_;
  SOCKET marker_rx_ = INVALID_SOCKET;
  SOCKET marker_tx_ = INVALID_SOCKET;
};

// ---------------------------------------------------------------------------------------------
// Errors and start-up

int g_injected_errno = 0;
int FailingOpen(OsSockFamily, OsSockType, int) {
  errno = g_injected_errno;
  return -1;
}

TEST_F(WinsockTest, ErrnoIsMappedToWinsockCodes) {
  struct Case {
    const char* name;
    int os_error;
    int winsock_error;
  } const cases[] = {
      {"would block", EAGAIN, WSAEWOULDBLOCK},
      {"connect under way", EINPROGRESS, WSAEWOULDBLOCK},
      {"already", EALREADY, WSAEALREADY},
      {"is connected", EISCONN, WSAEISCONN},
      {"invalid", EINVAL, WSAEINVAL},
      {"not a socket", ENOTSOCK, WSAENOTSOCK},
      {"no family", EAFNOSUPPORT, WSAEAFNOSUPPORT},
      {"address in use", EADDRINUSE, WSAEADDRINUSE},
      {"no buffers", ENOBUFS, WSAENOBUFS},
      {"refused", ECONNREFUSED, WSAECONNREFUSED},
      {"timed out", ETIMEDOUT, WSAETIMEDOUT},
      {"reset", ECONNRESET, WSAECONNRESET},
      {"aborted", ECONNABORTED, WSAECONNABORTED},
      {"net unreachable", ENETUNREACH, WSAENETUNREACH},
      {"host unreachable", EHOSTUNREACH, WSAEHOSTUNREACH},
      {"message size", EMSGSIZE, WSAEMSGSIZE},
      {"access", EACCES, WSAEACCES},
      {"pipe", EPIPE, WSAECONNRESET},
      {"unnamed", EIO, WSAENETDOWN},
  };
  ScopedOsHook hook(&OsCalls::sock_open, &FailingOpen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_injected_errno = c.os_error;
    EXPECT_EQ(ws2::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(ws2::WSAGetLastError(), c.winsock_error);
  }
}

TEST(WinsockStartupTest, VersionsAndTheStartedState) {
  WSADATA data;
  EXPECT_EQ(ws2::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(ws2::WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(ws2::WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSANOTINITIALISED);

  EXPECT_EQ(ws2::WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
  ASSERT_EQ(ws2::WSAStartup(MAKEWORD(1, 1), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
  ASSERT_EQ(ws2::WSAStartup(MAKEWORD(3, 0), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));

  // Starts are counted: the layer stays up until the last cleanup, which closes what is open.
  SOCKET s = ws2::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(ws2::WSACleanup(), 0);
  EXPECT_EQ(OpenSocketCount(), 1);
  EXPECT_EQ(ws2::WSACleanup(), 0);
  EXPECT_EQ(OpenSocketCount(), 0);
  EXPECT_EQ(ws2::closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSANOTINITIALISED);

  SetWinsockModules({.startup_error = WSASYSNOTREADY});
  EXPECT_EQ(ws2::WSAStartup(MAKEWORD(2, 2), &data), WSASYSNOTREADY);
  ResetWinsockModules();
  EXPECT_EQ(ws2::WSACleanup(), SOCKET_ERROR);
}

TEST_F(WinsockTest, LastErrorIsKeptPerThread) {
  ws2::WSASetLastError(WSAECONNRESET);
  PlatformThread other([] {
    ws2::WSASetLastError(WSAETIMEDOUT);
    EXPECT_EQ(ws2::WSAGetLastError(), WSAETIMEDOUT);
  });
  other.Join();
  EXPECT_EQ(ws2::WSAGetLastError(), WSAECONNRESET);
}

// ---------------------------------------------------------------------------------------------
// The module table

const char* const kEntryPoints[] = {"accept",
                                    "bind",
                                    "closesocket",
                                    "connect",
                                    "getpeername",
                                    "getsockname",
                                    "getsockopt",
                                    "htonl",
                                    "htons",
                                    "inet_addr",
                                    "inet_ntoa",
                                    "ioctlsocket",
                                    "listen",
                                    "ntohl",
                                    "ntohs",
                                    "recv",
                                    "recvfrom",
                                    "select",
                                    "send",
                                    "sendto",
                                    "setsockopt",
                                    "shutdown",
                                    "socket",
                                    "gethostbyaddr",
                                    "gethostbyname",
                                    "gethostname",
                                    "getservbyport",
                                    "getservbyname",
                                    "getprotobynumber",
                                    "getprotobyname",
                                    "WSAStartup",
                                    "WSACleanup",
                                    "WSAEnumProtocolsA",
                                    "WSASetLastError",
                                    "WSAGetLastError",
                                    "WSAIsBlocking",
                                    "WSAUnhookBlockingHook",
                                    "WSASetBlockingHook",
                                    "WSACancelBlockingCall",
                                    "WSAAsyncGetServByName",
                                    "WSAAsyncGetServByPort",
                                    "WSAAsyncGetProtoByName",
                                    "WSAAsyncGetProtoByNumber",
                                    "WSAAsyncGetHostByName",
                                    "WSAAsyncGetHostByAddr",
                                    "WSACancelAsyncRequest",
                                    "WSAAsyncSelect"};

int Resolved(HMODULE module) {
  int n = 0;
  for (const char* name : kEntryPoints) n += GetProcAddress(module, name) != nullptr;
  return n;
}

TEST(WinsockModuleTest, BothModulesExportTheirEntryPointsByName) {
  EXPECT_TRUE(LibraryExists("WS2_32.DLL"));
  EXPECT_TRUE(LibraryExists("wsock32.dll"));
  EXPECT_FALSE(LibraryExists("ws2_32"));
  EXPECT_EQ(LoadLibrary("kernel32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  HMODULE ws2 = LoadLibrary("ws2_32.dll");
  HMODULE ws1 = LoadLibrary("wsock32.dll");
  ASSERT_NE(ws2, nullptr);
  ASSERT_NE(ws1, nullptr);
  EXPECT_EQ(Resolved(ws2), 47);
  EXPECT_EQ(Resolved(ws1), 46);
  EXPECT_EQ(GetProcAddress(ws1, "WSAEnumProtocolsA"), nullptr);
  EXPECT_EQ(GetProcAddress(ws2, "wsaasyncselect"), nullptr);  // procedure names are exact
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  // A procedure is the entry point itself; the ones never used fail with a Winsock error.
  auto stub = reinterpret_cast<int (*)()>(GetProcAddress(ws2, "WSAAsyncGetHostByName"));
  EXPECT_EQ(stub(), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEOPNOTSUPP);
  auto swap = reinterpret_cast<decltype(&ws2::htons)>(GetProcAddress(ws2, "htons"));
  EXPECT_EQ(swap(0x1234), 0x3412);

  // A freed handle is refused, and loading again gives a new value.
  EXPECT_TRUE(FreeLibrary(ws2));
  EXPECT_FALSE(FreeLibrary(ws2));
  EXPECT_EQ(GetProcAddress(ws2, "socket"), nullptr);
  HMODULE again = LoadLibrary("ws2_32.dll");
  EXPECT_NE(again, ws2);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_TRUE(FreeLibrary(ws1));
}

TEST(WinsockModuleTest, TestsShapeTheModuleTable) {
  SetWinsockModules({.ws2_32 = false, .missing_export = "recvfrom"});
  EXPECT_FALSE(LibraryExists("ws2_32.dll"));
  EXPECT_EQ(LoadLibrary("ws2_32.dll"), nullptr);
  HMODULE ws1 = LoadLibrary("wsock32.dll");
  ASSERT_NE(ws1, nullptr);
  EXPECT_EQ(GetProcAddress(ws1, "recvfrom"), nullptr);
  EXPECT_EQ(Resolved(ws1), 45);
  FreeLibrary(ws1);
  SetWinsockModules({.ws2_32 = false, .wsock32 = false});
  EXPECT_FALSE(LibraryExists("wsock32.dll"));
  ResetWinsockModules();
  EXPECT_TRUE(LibraryExists("ws2_32.dll"));
}

// ---------------------------------------------------------------------------------------------
// Protocols

std::vector<WSAPROTOCOL_INFOA> Enumerate() {
  DWORD length = 0;
  EXPECT_EQ(ws2::WSAEnumProtocolsA(nullptr, nullptr, &length), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAENOBUFS);
  std::vector<WSAPROTOCOL_INFOA> records(length / sizeof(WSAPROTOCOL_INFOA));
  EXPECT_EQ(length % 372, 0u);
  int count = ws2::WSAEnumProtocolsA(nullptr, records.data(), &length);
  EXPECT_EQ(count, static_cast<int>(records.size()));
  return records;
}

std::int32_t FamilyAtOffset76(const WSAPROTOCOL_INFOA& record) {
  std::int32_t family;
  std::memcpy(&family, reinterpret_cast<const char*>(&record) + 76, 4);
  return family;
}

TEST_F(WinsockTest, EnumerationListsTcpAndUdpAndNoIpxWithoutKernelSupport) {
  std::vector<WSAPROTOCOL_INFOA> records = Enumerate();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(FamilyAtOffset76(records[0]), AF_INET);
  EXPECT_EQ(records[0].iSocketType, SOCK_STREAM);
  EXPECT_EQ(records[0].iProtocol, IPPROTO_TCP);
  EXPECT_EQ(FamilyAtOffset76(records[1]), AF_INET);
  EXPECT_EQ(records[1].iProtocol, IPPROTO_UDP);

  // A buffer one byte short is refused with the length needed, a 32-byte buffer with length 0 too.
  DWORD length = 2 * 372 - 1;
  EXPECT_EQ(ws2::WSAEnumProtocolsA(nullptr, records.data(), &length), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAENOBUFS);
  EXPECT_EQ(length, 2u * 372);
  char small[32] = {};
  length = 0;
  EXPECT_EQ(ws2::WSAEnumProtocolsA(nullptr, reinterpret_cast<WSAPROTOCOL_INFOA*>(small), &length),
            SOCKET_ERROR);
  EXPECT_EQ(length, 2u * 372);

  // The kernel is asked: IPX sockets fail as it answers.
  EXPECT_EQ(ws2::socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX), INVALID_SOCKET);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(ws2::socket(AF_IPX, SOCK_STREAM, NSPROTO_SPX), INVALID_SOCKET);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEAFNOSUPPORT);
}

TEST_F(WinsockTest, EnumerationFollowsWhatTheKernelOpens) {
  static decltype(OsCalls::sock_open) real = Os().sock_open;
  ScopedOsHook hook(
      &OsCalls::sock_open,
      +[](OsSockFamily, OsSockType type, int protocol) { return real(OsSockFamily::Inet, type, 0); });
  std::vector<WSAPROTOCOL_INFOA> records = Enumerate();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(FamilyAtOffset76(records[2]), AF_IPX);
  EXPECT_EQ(records[2].iProtocol, NSPROTO_IPX);
}

// ---------------------------------------------------------------------------------------------
// Addresses

TEST(WinsockAddressTest, InetAddrReadsDottedPartsAsTheOriginalDoes) {
  struct Case {
    const char* text;
    const char* dotted;  // expected, or nullptr for none
  } const cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"10.1.2", "10.1.0.2"},
      {"167772161", "10.0.0.1"},
      {"0x7f.0.0.0x1", "127.0.0.1"},
      {"0X7F.1", "127.0.0.1"},
      {"0177.0.0.01", "127.0.0.1"},
      {"0", "0.0.0.0"},
      {"192.168.1.1  ", "192.168.1.1"},
      {"255.255.255.255", nullptr},
      {"0xffffffff", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1..2", nullptr},
      {"1.2.3.", nullptr},
      {"08.1.1.1", nullptr},
      {"0x", nullptr},
      {"4294967296", nullptr},
      {"host.example", nullptr},
      {"1.2.3.4 x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::uint32_t address = ws2::inet_addr(c.text);
    if (c.dotted == nullptr) {
      EXPECT_EQ(address, INADDR_NONE);
    } else {
      EXPECT_STREQ(ws2::inet_ntoa(in_addr{address}), c.dotted);
    }
  }
  EXPECT_EQ(ws2::inet_addr(nullptr), INADDR_NONE);
  EXPECT_EQ(ws2::htonl(0x7F000001u), Ip("127.0.0.1"));
  EXPECT_EQ(ws2::ntohs(ws2::htons(25445)), 25445);
}

TEST(WinsockAddressTest, InetNtoaKeepsOneBufferPerThread) {
  char* mine = ws2::inet_ntoa(in_addr{Ip("10.0.0.1")});
  PlatformThread other([] { EXPECT_STREQ(ws2::inet_ntoa(in_addr{Ip("192.168.7.9")}), "192.168.7.9"); });
  other.Join();
  EXPECT_STREQ(mine, "10.0.0.1");
}

std::string g_lookup_host_name = "tester";
std::vector<std::uint32_t> g_lookup_answer;
std::vector<std::uint32_t> g_interfaces;
int FakeHostName(char* buffer, std::size_t size) {
  std::snprintf(buffer, size, "%s", g_lookup_host_name.c_str());
  return 0;
}
OsLookupResult FakeLookup(const char* name, std::string* official, std::vector<std::uint32_t>* addresses) {
  if (g_lookup_answer.empty()) return OsLookupResult::NotFound;
  *official = std::string(name) + ".example";
  *addresses = g_lookup_answer;
  return OsLookupResult::Found;
}
int FakeInterfaces(std::vector<std::uint32_t>* addresses) {
  *addresses = g_interfaces;
  return 0;
}

std::vector<std::string> AddressesOf(const hostent* answer) {
  std::vector<std::string> out;
  for (char** p = answer->h_addr_list; *p != nullptr; ++p) {
    in_addr a;
    std::memcpy(&a.s_addr, *p, 4);
    out.push_back(ws2::inet_ntoa(a));
  }
  return out;
}

TEST_F(WinsockTest, OwnHostNameListsTheNetworkAddressesBeforeALoopbackLine) {
  ScopedOsHook name(&OsCalls::host_name, &FakeHostName);
  ScopedOsHook lookup(&OsCalls::host_lookup, &FakeLookup);
  ScopedOsHook interfaces(&OsCalls::interface_addresses, &FakeInterfaces);
  char host[64];
  ASSERT_EQ(ws2::gethostname(host, sizeof host), 0);
  EXPECT_STREQ(host, "tester");
  EXPECT_EQ(ws2::gethostname(host, 6), SOCKET_ERROR);  // "tester" and its NUL need 7
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEFAULT);

  struct Case {
    const char* name;
    std::vector<std::uint32_t> lookup, interfaces;
    std::uint32_t local_override;
    std::vector<std::string> expected;
  } const cases[] = {
      {"the usual 127.0.1.1 line",
       {Ip(HostsLine())},
       {Ip("192.0.2.5"), Ip("198.51.100.7")},
       0,
       {"192.0.2.5", "198.51.100.7", HostsLine()}},
      {"no interface but loopback", {Ip(HostsLine())}, {}, 0, {HostsLine()}},
      {"a real address first",
       {Ip("192.0.2.9"), Ip(HostsLine())},
       {Ip("192.0.2.5")},
       0,
       {"192.0.2.9", HostsLine()}},
      {"the name does not resolve", {}, {Ip("192.0.2.5")}, 0, {"192.0.2.5"}},
      {"nothing at all", {}, {}, 0, {"127.0.0.1"}},
      {"the test override",
       {Ip(HostsLine())},
       {Ip("192.0.2.5")},
       Ip(Local(7)),
       {Local(7), "192.0.2.5", HostsLine()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_lookup_answer = c.lookup;
    g_interfaces = c.interfaces;
    SetLocalAddressForTest(c.local_override);
    for (const char* asked : {"tester", "TESTER"}) {
      const hostent* answer = ws2::gethostbyname(asked);
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(answer->h_addrtype, AF_INET);
      EXPECT_EQ(answer->h_length, 4);
      EXPECT_EQ(AddressesOf(answer), c.expected);
    }
  }
  // Another name is answered as the resolver answers it.
  g_lookup_answer = {Ip(HostsLine())};
  const hostent* other = ws2::gethostbyname("other");
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(other->h_name, "other.example");
  EXPECT_EQ(AddressesOf(other), std::vector<std::string>{HostsLine()});
  g_lookup_answer.clear();
  EXPECT_EQ(ws2::gethostbyname("other"), nullptr);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAHOST_NOT_FOUND);
}

TEST_F(WinsockTest, HostLookupsRunOnSeveralThreadsAtOnce) {
  const hostent* mine = ws2::gethostbyname("localhost");
  ASSERT_NE(mine, nullptr);
  std::vector<std::string> expected = AddressesOf(mine);
  ASSERT_FALSE(expected.empty());
  std::vector<std::unique_ptr<PlatformThread>> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(std::make_unique<PlatformThread>([&expected] {
      for (int i = 0; i < 20; ++i) {
        const hostent* answer = ws2::gethostbyname("localhost");
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(AddressesOf(answer), expected);
      }
    }));
  }
  threads.clear();
  EXPECT_EQ(AddressesOf(mine), expected);  // each thread's answer is its own
}

// ---------------------------------------------------------------------------------------------
// Sockets, options and descriptors

TEST_F(WinsockTest, SocketValuesAreNeverReused) {
  std::vector<SOCKET> seen;
  for (int i = 0; i < 20; ++i) {
    SOCKET s = Open(SOCK_DGRAM);
    for (SOCKET old : seen) EXPECT_NE(s, old);
    seen.push_back(s);
    ASSERT_EQ(ws2::closesocket(s), 0);
  }
  // The kernel reuses its descriptor numbers; a closed socket's value stays dead.
  EXPECT_EQ(ws2::closesocket(seen.front()), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAENOTSOCK);
  std::uint32_t pending;
  EXPECT_EQ(ws2::ioctlsocket(seen.back(), FIONREAD, &pending), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(ws2::send(0x12345, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockTest, StaleNotificationOfAClosedSocketNamesNoNewSocket) {
  SOCKET rx = Bound(Local(9), SOCK_DGRAM);
  SOCKET tx = Open(SOCK_DGRAM);
  Select(rx, FD_READ);
  sockaddr_in to = NameOf(rx);
  ASSERT_EQ(ws2::sendto(tx, "abc", 3, 0, Sa(to), sizeof to), 3);
  ASSERT_TRUE(WaitFor(rx, FD_READ));
  ASSERT_EQ(ws2::closesocket(rx), 0);
  SOCKET next = Bound(Local(9), SOCK_DGRAM);
  EXPECT_NE(next, rx);
  std::uint32_t pending = 7;
  EXPECT_EQ(ws2::ioctlsocket(rx, FIONREAD, &pending), SOCKET_ERROR);
  EXPECT_EQ(ws2::ioctlsocket(next, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0u);
}

TEST_F(WinsockTest, OptionsUseTheWinsockLevelsAndNumbers) {
  SOCKET stream = Open();
  SOCKET datagram = Open(SOCK_DGRAM);
  auto get = [](SOCKET s, int level, int option) {
    std::int32_t value = -99;
    int length = sizeof value;
    EXPECT_EQ(ws2::getsockopt(s, level, option, reinterpret_cast<char*>(&value), &length), 0);
    EXPECT_EQ(length, 4);
    return value;
  };
  auto set = [](SOCKET s, int level, int option, std::int32_t value) {
    return ws2::setsockopt(s, level, option, reinterpret_cast<const char*>(&value), sizeof value);
  };
  EXPECT_EQ(get(stream, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
  EXPECT_EQ(get(datagram, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
  EXPECT_EQ(get(stream, SOL_SOCKET, SO_ERROR), 0);
  ASSERT_EQ(set(stream, SOL_SOCKET, SO_RCVBUF, 32768), 0);
  ASSERT_EQ(set(stream, SOL_SOCKET, SO_SNDBUF, 32768), 0);
  EXPECT_EQ(get(stream, SOL_SOCKET, SO_RCVBUF), 32768);
  EXPECT_EQ(get(stream, SOL_SOCKET, SO_SNDBUF), 32768);
  EXPECT_EQ(get(datagram, SOL_SOCKET, SO_BROADCAST), 0);
  ASSERT_EQ(set(datagram, SOL_SOCKET, SO_BROADCAST, -1), 0);
  EXPECT_EQ(get(datagram, SOL_SOCKET, SO_BROADCAST), 1);
  ASSERT_EQ(set(stream, IPPROTO_TCP, TCP_NODELAY, 1), 0);
  EXPECT_EQ(get(stream, IPPROTO_TCP, TCP_NODELAY), 1);
  ASSERT_EQ(set(stream, IPPROTO_TCP, TCP_NODELAY, 0), 0);
  EXPECT_EQ(get(stream, IPPROTO_TCP, TCP_NODELAY), 0);

  struct Refused {
    const char* name;
    SOCKET s;
    int level, option;
    int error;
  } const refused[] = {
      {"the OS's own level number", stream, 1, 7, WSAENOPROTOOPT},
      {"no delay of a datagram socket", datagram, IPPROTO_TCP, TCP_NODELAY, WSAENOPROTOOPT},
      {"the IPX address of an IPv4 socket", datagram, NSPROTO_IPX, IPX_ADDRESS, WSAENOPROTOOPT},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    std::int32_t value = 0;
    int length = sizeof value;
    EXPECT_EQ(ws2::getsockopt(r.s, r.level, r.option, reinterpret_cast<char*>(&value), &length),
              SOCKET_ERROR);
    EXPECT_EQ(ws2::WSAGetLastError(), r.error);
  }
  std::int32_t value = 0;
  int short_length = 2;
  EXPECT_EQ(ws2::getsockopt(stream, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value), &short_length),
            SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(ws2::ioctlsocket(stream, 0x1234, reinterpret_cast<std::uint32_t*>(&value)), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEINVAL);
}

TEST_F(WinsockTest, FionreadCountsWaitingBytesAndFionbioSwitchesBlocking) {
  SOCKET client, server;
  ConnectPair(&client, &server, FD_CONNECT);
  ASSERT_EQ(ws2::send(server, "0123456789", 10, 0), 10);
  std::uint32_t pending = 0;
  ASSERT_TRUE(PumpUntil([&] { return ws2::ioctlsocket(client, FIONREAD, &pending) == 0 && pending == 10; }));
  char buffer[4];
  EXPECT_EQ(ws2::recv(client, buffer, 4, MSG_PEEK), 4);
  EXPECT_EQ(ws2::ioctlsocket(client, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 10u);
  EXPECT_EQ(ws2::recv(client, buffer, 4, 0), 4);
  EXPECT_EQ(ws2::ioctlsocket(client, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 6u);

  // A selected socket stays non-blocking; a plain one can be made so.
  std::uint32_t blocking = 0;
  EXPECT_EQ(ws2::ioctlsocket(client, FIONBIO, &blocking), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEINVAL);
  std::uint32_t nonblocking = 1;
  ASSERT_EQ(ws2::ioctlsocket(server, FIONBIO, &nonblocking), 0);
  EXPECT_EQ(ws2::recv(server, buffer, 4, 0), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEWOULDBLOCK);
}

// A call finds its socket without the layer's lock, which every link's calls would otherwise take
// in turn: a send on a connected socket finishes while another thread holds that lock.
TEST_F(WinsockTest, ASendFindsItsSocketWithoutTheLayersLock) {
  SOCKET client, server;
  ConnectPair(&client, &server, FD_CONNECT);
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, released = false;
  std::thread holder([&] {
    LockSocketLayerForTest();
    std::unique_lock<std::mutex> lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    UnlockSocketLayerForTest();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
  auto sent = std::async(std::launch::async, [&] { return ws2::send(server, "abc", 3, 0); });
  // Only a send stuck on the lock takes this long; the lock is let go then, so the test ends.
  const bool finished =
      sent.wait_for(std::chrono::milliseconds(jztest::kWaitMs)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  holder.join();
  EXPECT_TRUE(finished) << "the send waited for the layer's lock";
  EXPECT_EQ(sent.get(), 3);
  char buffer[3];
  std::uint32_t pending = 0;
  ASSERT_TRUE(PumpUntil([&] { return ws2::ioctlsocket(client, FIONREAD, &pending) == 0 && pending == 3; }));
  EXPECT_EQ(ws2::recv(client, buffer, 3, 0), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
}

// ---------------------------------------------------------------------------------------------
// Notifications

TEST_F(WinsockTest, ConnectIsReportedOnceThenWrite) {
  SOCKET client, server;
  ConnectPair(&client, &server);
  ASSERT_TRUE(WaitFor(client, FD_WRITE));
  const Note* connected = Last(client, FD_CONNECT);
  EXPECT_EQ(connected->error, 0);
  // FD_WRITE comes after FD_CONNECT.
  std::size_t connect_at = 0, write_at = 0;
  for (std::size_t i = 0; i < notes_.size(); ++i) {
    if (notes_[i].socket == client && notes_[i].event == FD_CONNECT) connect_at = i;
    if (notes_[i].socket == client && notes_[i].event == FD_WRITE) write_at = i;
  }
  EXPECT_LT(connect_at, write_at);
  sockaddr_in peer;
  int length = sizeof peer;
  ASSERT_EQ(ws2::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &length), 0);
  EXPECT_EQ(ws2::connect(client, Sa(peer), sizeof peer), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEISCONN);
  Settle();
  EXPECT_EQ(Count(client, FD_CONNECT), 1);
  EXPECT_EQ(Count(client, FD_WRITE), 1);
  EXPECT_EQ(Count(client, FD_READ), 0);
  EXPECT_EQ(Count(client, FD_CLOSE), 0);
}

decltype(OsCalls::sock_connect) g_real_connect = nullptr;
// A kernel that completes a connect at once: the connect is made blocking.
int ConnectAtOnce(int fd, const OsSockAddr* address) {
  Os().sock_set_nonblocking(fd, false);
  const int result = g_real_connect(fd, address);
  Os().sock_set_nonblocking(fd, true);
  return result;
}

TEST_F(WinsockTest, ConnectThatCompletesAtOnceIsStillReported) {
  SOCKET listener = Listener(Local(9), 0);
  SOCKET client = Open();
  Select(client, FD_CONNECT | FD_WRITE);
  sockaddr_in to = NameOf(listener);
  g_real_connect = Os().sock_connect;
  {
    ScopedOsHook hook(&OsCalls::sock_connect, &ConnectAtOnce);
    ASSERT_EQ(ws2::connect(client, Sa(to), sizeof to), 0);
  }
  ASSERT_TRUE(WaitFor(client, FD_WRITE));
  Settle();
  EXPECT_EQ(Count(client, FD_CONNECT), 1);
  EXPECT_EQ(Last(client, FD_CONNECT)->error, 0);
}

TEST_F(WinsockTest, RefusedConnectReportsItsErrorAndTheSameSocketConnectsLater) {
  // A port with nothing listening: bind a socket to learn a free one, then close it.
  SOCKET probe = Bound(Local(10));
  sockaddr_in to = NameOf(probe);
  ws2::closesocket(probe);

  SOCKET client = Open();
  Select(client, FD_CONNECT | FD_WRITE);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(ws2::connect(client, Sa(to), sizeof to), SOCKET_ERROR);
    ASSERT_EQ(ws2::WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_TRUE(WaitFor(client, FD_CONNECT, attempt));
    EXPECT_EQ(Last(client, FD_CONNECT)->error, WSAECONNREFUSED);
  }
  EXPECT_EQ(Count(client, FD_WRITE), 0);

  // Now something listens there: the same socket value connects.
  SOCKET listener = Open();
  int one = 1;
  ws2::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  ASSERT_EQ(ws2::bind(listener, Sa(to), sizeof to), 0);
  ASSERT_EQ(ws2::listen(listener, 5), 0);
  int result = ws2::connect(client, Sa(to), sizeof to);
  if (result == SOCKET_ERROR) {
    EXPECT_EQ(ws2::WSAGetLastError(), WSAEWOULDBLOCK);
  }
  ASSERT_TRUE(WaitFor(client, FD_CONNECT, 3));
  EXPECT_EQ(Last(client, FD_CONNECT)->error, 0);
  ASSERT_TRUE(WaitFor(client, FD_WRITE));
  SOCKET server = ws2::accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);
  ASSERT_EQ(ws2::send(client, "hi", 2, 0), 2);
  char got[2];
  EXPECT_EQ(ws2::recv(server, got, 2, 0), 2);
}

TEST_F(WinsockTest, ReadIsReArmedByEachReceiveWhileDataRemains) {
  SOCKET client, server;
  ConnectPair(&client, &server);
  ASSERT_EQ(ws2::send(server, "0123456789", 10, 0), 10);
  ASSERT_TRUE(WaitFor(client, FD_READ));
  Settle();
  EXPECT_EQ(Count(client, FD_READ), 1);  // nothing again until a receive

  char buffer[16];
  ASSERT_EQ(ws2::recv(client, buffer, 4, 0), 4);
  ASSERT_TRUE(WaitFor(client, FD_READ, 2));  // data remains: posted again
  ASSERT_EQ(ws2::recv(client, buffer, sizeof buffer, 0), 6);
  Settle();
  EXPECT_EQ(Count(client, FD_READ), 2);  // nothing remains: no more

  ASSERT_EQ(ws2::send(server, "x", 1, 0), 1);
  ASSERT_TRUE(WaitFor(client, FD_READ, 3));
  EXPECT_EQ(Count(client, FD_CLOSE), 0);
}

TEST_F(WinsockTest, WriteComesAgainOnlyAfterASendThatWouldBlock) {
  SOCKET client, server;
  ConnectPair(&client, &server);
  ASSERT_TRUE(WaitFor(client, FD_WRITE));
  std::int32_t small = 4096;
  ws2::setsockopt(client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
  ws2::setsockopt(server, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  std::vector<char> chunk(8192, 'w');
  long total = 0;
  for (;;) {
    const int sent = ws2::send(client, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (sent == SOCKET_ERROR) {
      ASSERT_EQ(ws2::WSAGetLastError(), WSAEWOULDBLOCK);
      break;
    }
    total += sent;
  }
  Settle();
  EXPECT_EQ(Count(client, FD_WRITE), 1);  // the socket is full: no FD_WRITE yet

  // The peer reads everything; space frees and FD_WRITE comes once.
  std::vector<char> sink(65536);
  long drained = 0;
  while (drained < total) {
    const int got = ws2::recv(server, sink.data(), static_cast<int>(sink.size()), 0);
    ASSERT_GT(got, 0);
    drained += got;
  }
  ASSERT_TRUE(WaitFor(client, FD_WRITE, 2));
  Settle();
  EXPECT_EQ(Count(client, FD_WRITE), 2);
}

TEST_F(WinsockTest, GracefulCloseComesOnlyAfterTheDataBeforeIt) {
  SOCKET client, server;
  ConnectPair(&client, &server);
  ASSERT_EQ(ws2::send(server, "reply", 5, 0), 5);
  ASSERT_EQ(ws2::shutdown(server, SD_BOTH), 0);
  ASSERT_EQ(ws2::closesocket(server), 0);
  ASSERT_TRUE(WaitFor(client, FD_READ));
  Settle();
  EXPECT_EQ(Count(client, FD_CLOSE), 0);  // the reply is still unread

  char buffer[16];
  ASSERT_EQ(ws2::recv(client, buffer, 2, 0), 2);
  ASSERT_TRUE(WaitFor(client, FD_READ, 2));
  EXPECT_EQ(Count(client, FD_CLOSE), 0);
  ASSERT_EQ(ws2::recv(client, buffer, sizeof buffer, 0), 3);
  ASSERT_TRUE(WaitFor(client, FD_CLOSE));
  EXPECT_EQ(Last(client, FD_CLOSE)->error, 0);
  EXPECT_EQ(ws2::recv(client, buffer, sizeof buffer, 0), 0);  // the end of the stream
  Settle();
  EXPECT_EQ(Count(client, FD_CLOSE), 1);
  EXPECT_EQ(Count(client, FD_READ), 2);
}

TEST_F(WinsockTest, EndOfStreamWithoutDataIsAClose) {
  SOCKET client, server;
  ConnectPair(&client, &server);
  ASSERT_EQ(ws2::shutdown(server, SD_SEND), 0);
  ASSERT_TRUE(WaitFor(client, FD_CLOSE));
  EXPECT_EQ(Last(client, FD_CLOSE)->error, 0);
  Settle();
  EXPECT_EQ(Count(client, FD_CLOSE), 1);
  EXPECT_EQ(Count(client, FD_READ), 0);
}

// Looks at what a socket holds, counted; the seam's own look does the work.
std::atomic<int> g_stream_looks{0};
decltype(OsCalls::sock_pending) g_real_pending = nullptr;
int CountingPending(int fd, int* count) {
  ++g_stream_looks;
  return g_real_pending(fd, count);
}

// Readable while its end is watched for and not seen, a stream holds data: FD_READ comes without
// a look at how much, as do the connect and FD_WRITE (however many polls saw them); the end still
// shows as FD_CLOSE once the data is read.
TEST_F(WinsockTest, DataOnAStreamIsReportedWithoutALookAtItsAmount) {
  g_real_pending = Os().sock_pending;
  ScopedOsHook<decltype(OsCalls::sock_pending)> counting(&OsCalls::sock_pending, &CountingPending);
  g_stream_looks = 0;
  SOCKET client, server;
  ConnectPair(&client, &server);
  ASSERT_TRUE(WaitFor(client, FD_WRITE));
  ASSERT_EQ(ws2::send(server, "data", 4, 0), 4);
  ASSERT_TRUE(WaitFor(client, FD_READ));
  EXPECT_EQ(g_stream_looks.load(), 0);
  char buffer[8];
  ASSERT_EQ(ws2::recv(client, buffer, sizeof buffer, 0), 4);
  ASSERT_EQ(ws2::shutdown(server, SD_SEND), 0);
  ASSERT_TRUE(WaitFor(client, FD_CLOSE));
  EXPECT_EQ(Last(client, FD_CLOSE)->error, 0);
  Settle();
  EXPECT_EQ(Count(client, FD_READ), 1);
}

// A thread that is not the socket's owner waits for its data or an event: each ends the wait with
// its own answer, and while it waits it counts as the socket's reader (the owner's polls leave the
// socket's reads to it).
TEST_F(WinsockTest, ACallerWaitsForAStreamsDataOrItsEvent) {
  SOCKET client, server;
  ConnectPair(&client, &server);
  // From its first wait on, the owner watches its sockets itself; until then the poll thread does,
  // and a gathering of the poll thread's could come at any moment and end the hand-over below.
  MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT);
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(ws2::WaitForReadOrEvent(client, event, 1), 2);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(ws2::WaitForReadOrEvent(client, event, INFINITE), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the wait took the signal";
  std::atomic<int> result{-9};
  {
    PlatformThread caller([&] { result = ws2::WaitForReadOrEvent(client, event, INFINITE); });
    ASSERT_TRUE(jztest::WaitUntil([&] { return jzkernel::SleepsInWait(caller.id()); }));
    EXPECT_EQ(CallerReaders(client), 1);
    ASSERT_EQ(ws2::send(server, "x", 1, 0), 1);
    ASSERT_TRUE(jztest::WaitUntil([&] { return result.load() != -9; }));
  }
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(CallerReaders(client), 0);
  // Left to callers for one more gathering of the owner's, unless the caller gives them back.
  EXPECT_TRUE(ReadsLeftToCallers(client));
  ws2::LeaveReadsToOwner(client);
  EXPECT_FALSE(ReadsLeftToCallers(client));
  // The owner has the reads back: the data still waiting is its FD_READ.
  ASSERT_TRUE(WaitFor(client, FD_READ));
  // With several events: each by its index, the socket and the time after them.
  char buffer_for_events[4];
  ASSERT_EQ(ws2::recv(client, buffer_for_events, sizeof buffer_for_events, 0), 1);
  HANDLE second = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(second, nullptr);
  const HANDLE both[2] = {event, second};
  EXPECT_EQ(ws2::WaitForReadOrEvents(client, both, 2, 1), 3);
  ASSERT_TRUE(SetEvent(second));
  EXPECT_EQ(ws2::WaitForReadOrEvents(client, both, 2, INFINITE), 1);
  EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "manual reset: still set";
  ASSERT_TRUE(ResetEvent(second));
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(ws2::WaitForReadOrEvents(client, both, 2, INFINITE), 0);
  ASSERT_EQ(ws2::send(server, "y", 1, 0), 1);
  EXPECT_EQ(ws2::WaitForReadOrEvents(client, both, 2, INFINITE), 2);
  EXPECT_EQ(ws2::WaitForReadOrEvents(client, both, 0, 1), -1);
  CloseHandle(second);
  // A socket that is not a connected stream cannot be waited on so.
  SOCKET datagram = Open(SOCK_DGRAM);
  EXPECT_EQ(ws2::WaitForReadOrEvent(datagram, event, 1), -1);
  ws2::closesocket(datagram);
  ws2::closesocket(server);
  CloseHandle(event);
}

// Reads handed back to a socket's owner whose sockets the poll thread watches (the owner has not
// waited yet) are the poll thread's to watch again at once: a poll thread asleep on a gathering
// made while a caller read the socket wakes for them, and the data waiting is the owner's FD_READ.
TEST_F(WinsockTest, ReadsHandedBackWhileThePollThreadWatchesAreWatchedAgainAtOnce) {
  SOCKET client, server;
  ConnectPair(&client, &server);
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> stop{false};
  PlatformThread owner([&] {
    HWND own = AllocateHWnd([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    // Selected before any wait of its own: the poll thread watches the socket.
    EXPECT_EQ(ws2::WSAAsyncSelect(client, own, kNotify, FD_READ), 0);
    window = own;
    while (!stop.load()) Sleep(1);
    DestroyWindow(own);
  });
  struct Ending {
    std::atomic<bool>& stop;
    PlatformThread& owner;
    ~Ending() {
      stop = true;
      owner.Join();
    }
  } ending{stop, owner};
  ASSERT_TRUE(jztest::WaitUntil([&] { return window.load() != nullptr && PollThreadWatches(client); }));
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  std::atomic<int> result{-9};
  {
    PlatformThread caller([&] { result = ws2::WaitForReadOrEvent(client, event, INFINITE); });
    ASSERT_TRUE(jztest::WaitUntil([&] { return CallerReaders(client) == 1; }));
    // The poll thread gathers afresh while the caller reads: without the socket.
    EXPECT_EQ(ws2::WSAAsyncSelect(client, window.load(), kNotify, FD_READ), 0);
    ASSERT_TRUE(jztest::WaitUntil([&] { return !PollThreadWatches(client); }));
    ASSERT_EQ(ws2::send(server, "x", 1, 0), 1);
    ASSERT_TRUE(jztest::WaitUntil([&] { return result.load() != -9; }));
  }
  EXPECT_EQ(result.load(), 1);
  ASSERT_TRUE(ReadsLeftToCallers(client));
  const long posted = PollThreadNotifications();
  ws2::LeaveReadsToOwner(client);
  // The poll thread's FD_READ for the byte waiting (after which it watches the socket's reads no
  // more until the owner reads).
  EXPECT_TRUE(jztest::WaitUntil([&] { return PollThreadNotifications() == posted + 1; }));
  CloseHandle(event);
  ws2::closesocket(server);
}

TEST_F(WinsockTest, ResetIsReportedAtOnceAndSendsNoSignal) {
  SOCKET client, server;
  ConnectPair(&client, &server);
  // Closing with unread data resets the link.
  ASSERT_EQ(ws2::send(client, "unread", 6, 0), 6);
  std::uint32_t pending = 0;
  ASSERT_TRUE(PumpUntil([&] { return ws2::ioctlsocket(server, FIONREAD, &pending) == 0 && pending == 6; }));
  ASSERT_EQ(ws2::closesocket(server), 0);
  ASSERT_TRUE(WaitFor(client, FD_CLOSE));
  EXPECT_EQ(Last(client, FD_CLOSE)->error, WSAECONNRESET);
  Settle();
  EXPECT_EQ(Count(client, FD_CLOSE), 1);
  // Sending on the dead link fails with an error instead of a signal that ends the process.
  int result = 0;
  for (int i = 0; i < 3 && result != SOCKET_ERROR; ++i) result = ws2::send(client, "more", 4, 0);
  EXPECT_EQ(result, SOCKET_ERROR);
}

TEST_F(WinsockTest, AcceptIsReArmedByAccept) {
  SOCKET listener = Listener(Local(9));
  sockaddr_in to = NameOf(listener);
  SOCKET first = Open();
  SOCKET second = Open();
  ASSERT_EQ(ws2::connect(first, Sa(to), sizeof to), 0);  // blocking sockets connect at once
  ASSERT_EQ(ws2::connect(second, Sa(to), sizeof to), 0);
  ASSERT_TRUE(WaitFor(listener, FD_ACCEPT));
  Settle();
  EXPECT_EQ(Count(listener, FD_ACCEPT), 1);

  sockaddr_in peer{};
  int length = sizeof peer;
  SOCKET accepted = ws2::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
  ASSERT_NE(accepted, INVALID_SOCKET);
  EXPECT_EQ(length, 16);
  EXPECT_EQ(peer.sin_family, AF_INET);
  ASSERT_TRUE(WaitFor(listener, FD_ACCEPT, 2));  // one more link waits
  ASSERT_NE(ws2::accept(listener, nullptr, nullptr), INVALID_SOCKET);
  Settle();
  EXPECT_EQ(Count(listener, FD_ACCEPT), 2);
  EXPECT_EQ(ws2::accept(listener, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEWOULDBLOCK);

  // The accepted socket has the listener's selection, and a new selection replaces it.
  Select(accepted, FD_READ);
  ASSERT_EQ(ws2::send(first, "x", 1, 0), 1);
  ASSERT_TRUE(WaitFor(accepted, FD_READ));
}

TEST_F(WinsockTest, DatagramsNotifyReadAndWriteAndBroadcastNeedsTheOption) {
  SOCKET rx = Bound(Local(11), SOCK_DGRAM);
  SOCKET tx = Open(SOCK_DGRAM);
  Select(rx, FD_READ | FD_WRITE);
  ASSERT_TRUE(WaitFor(rx, FD_WRITE));  // writable once selected
  sockaddr_in to = NameOf(rx);

  // A broadcast goes to the redirect's addresses, and only with the broadcast option.
  SetBroadcastRedirectForTest({Ip(Local(11))});
  sockaddr_in broadcast = SocketAddress("255.255.255.255", ws2::ntohs(to.sin_port));
  EXPECT_EQ(ws2::sendto(tx, "\x06\0\0\0", 4, 0, Sa(broadcast), sizeof broadcast), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEACCES);
  std::int32_t on = -1;
  ASSERT_EQ(ws2::setsockopt(tx, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on), 0);
  ASSERT_EQ(ws2::sendto(tx, "\x06\0\0\0", 4, 0, Sa(broadcast), sizeof broadcast), 4);
  ASSERT_TRUE(WaitFor(rx, FD_READ));

  char buffer[8];
  sockaddr_in from{};
  int from_length = sizeof from;
  ASSERT_EQ(ws2::recvfrom(rx, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length), 4);
  EXPECT_EQ(from.sin_family, AF_INET);
  EXPECT_EQ(from.sin_port, NameOf(tx).sin_port);

  // A datagram longer than the buffer is cut and reported.
  ASSERT_EQ(ws2::sendto(tx, "0123456789", 10, 0, Sa(to), sizeof to), 10);
  ASSERT_TRUE(WaitFor(rx, FD_READ, 2));
  EXPECT_EQ(ws2::recvfrom(rx, buffer, 4, 0, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEMSGSIZE);
  Settle();
  EXPECT_EQ(Count(rx, FD_READ), 2);
  EXPECT_EQ(Count(rx, FD_WRITE), 1);
}

TEST_F(WinsockTest, SelectionToAWindowThatGoesAwayStops) {
  HWND gone = AllocateHWnd([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  SOCKET rx = Bound(Local(9), SOCK_DGRAM);
  SOCKET tx = Open(SOCK_DGRAM);
  ASSERT_EQ(ws2::WSAAsyncSelect(rx, gone, kNotify, FD_READ), 0);
  DestroyWindow(gone);
  sockaddr_in to = NameOf(rx);
  ASSERT_EQ(ws2::sendto(tx, "x", 1, 0, Sa(to), sizeof to), 1);
  Settle();  // the poll thread went round; it stopped watching the socket and did not spin
  EXPECT_EQ(ws2::WSAAsyncSelect(rx, gone, kNotify, FD_READ), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(ws2::WSAAsyncSelect(rx, window_, kNotify, 0x400), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEINVAL);
  // Selected again to a live window, what is already waiting is reported at once.
  Select(rx, FD_READ);
  ASSERT_TRUE(WaitFor(rx, FD_READ));
}

TEST_F(WinsockTest, AddressOfAClosedSelectedSocketIsFreeAtOnce) {
  // Discovery binds its answer socket to the same address at every refresh: the address of the
  // last one must be free as soon as closesocket has returned, even while the poll thread watched it.
  SOCKET first = Bound(Local(12), SOCK_DGRAM);
  const sockaddr_in address = NameOf(first);
  Select(first, FD_READ);
  Settle();  // the poll thread now watches it
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ws2::closesocket(first), 0);
    first = Open(SOCK_DGRAM);
    ASSERT_EQ(ws2::bind(first, Sa(address), sizeof address), 0) << ws2::WSAGetLastError();
    Select(first, FD_READ);
  }
  ws2::closesocket(first);
}

TEST_F(WinsockTest, ClosingASocketEndsACallBlockedOnItOnAnotherThread) {
  SOCKET rx = Bound(Local(9), SOCK_DGRAM);
  int result = 0;
  HANDLE started = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  PlatformThread reader([&] {
    SetEvent(started);
    char buffer[4];
    result = ws2::recvfrom(rx, buffer, sizeof buffer, 0, nullptr, nullptr);
  });
  WaitForSingleObject(started, INFINITE);
  // The reader may not have entered recvfrom yet; the close ends the wait either way, or the
  // reader finds the socket gone.
  ASSERT_EQ(ws2::closesocket(rx), 0);
  reader.Join();
  EXPECT_LE(result, 0);
  CloseHandle(started);
}

// ---------------------------------------------------------------------------------------------
// Who watches a selected socket: the thread of its window in its own message-aware waits, or the
// poll thread for a thread that does not wait there.

// A thread with a window of its own that waits for its socket notifications in
// MsgWaitForMultipleObjects and keeps what came.
class OwnWaiter {
 public:
  explicit OwnWaiter(std::function<void(HWND)> before_waiting = nullptr)
      : before_(std::move(before_waiting)), thread_([this] { Run(); }) {
    EXPECT_TRUE(jztest::WaitUntil([&] { return window_.load() != nullptr; }));
  }
  ~OwnWaiter() {
    stop_ = true;
    PostMessage(window_.load(), WM_NULL, 0, 0);
    thread_.Join();
  }
  DWORD id() const { return thread_.id(); }
  HWND window() const { return window_.load(); }
  int Count(SOCKET s, WORD event) {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const Note& note : notes_) n += note.socket == s && note.event == event;
    return n;
  }

 private:
  void Run() {
    HWND window = AllocateHWnd([this](HWND, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
      if (message == kNotify) {
        std::lock_guard<std::mutex> guard(lock_);
        notes_.push_back({static_cast<SOCKET>(wparam), static_cast<WORD>(lparam & 0xFFFF),
                          static_cast<WORD>((lparam >> 16) & 0xFFFF)});
      }
      return 0;
    });
    if (before_) before_(window);
    window_ = window;
    while (!stop_) {
      MSG msg;
      while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
      if (stop_) break;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
    }
    DestroyWindow(window);
  }

  std::function<void(HWND)> before_;
  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Note> notes_;
  PlatformThread thread_;
};

TEST_F(WinsockTest, ReadinessWakesTheWaitingOwnerThreadItselfWithoutThePollThread) {
  SOCKET rx = Bound(Local(9), SOCK_DGRAM);
  SOCKET tx = Open(SOCK_DGRAM);
  OwnWaiter waiter([&](HWND window) { EXPECT_EQ(ws2::WSAAsyncSelect(rx, window, kNotify, FD_READ), 0); });
  // It sleeps in a poll of its own socket, and the poll thread, which watched the socket until
  // the owner's first wait took it up, has let go of it.
  ASSERT_TRUE(jztest::WaitUntil([&] { return jzkernel::PolledDescriptors(waiter.id()) == 1; }));
  ASSERT_TRUE(jztest::WaitUntil([&] { return !PollThreadWatches(rx); }));
  const long by_poll_thread = PollThreadNotifications();
  const sockaddr_in to = NameOf(rx);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ws2::sendto(tx, "x", 1, 0, Sa(to), sizeof to), 1);
    ASSERT_TRUE(jztest::WaitUntil([&] { return waiter.Count(rx, FD_READ) == round; }));
    // Not re-enabled before the receive: the owner polls without the socket and posts no more.
    ASSERT_TRUE(jztest::WaitUntil([&] { return jzkernel::SleepsInWait(waiter.id()); }));
    EXPECT_EQ(jzkernel::PolledDescriptors(waiter.id()), 0u);
    EXPECT_EQ(waiter.Count(rx, FD_READ), round);
    char byte;
    // The receive on another thread re-enables the read, and the sleeping owner polls it again.
    ASSERT_EQ(ws2::recvfrom(rx, &byte, 1, 0, nullptr, nullptr), 1);
    ASSERT_TRUE(jztest::WaitUntil([&] { return jzkernel::PolledDescriptors(waiter.id()) == 1; }));
  }
  EXPECT_EQ(PollThreadNotifications(), by_poll_thread);
  ws2::closesocket(rx);
  ws2::closesocket(tx);
}

// The poll thread's poll, held once it has seen a socket ready (the poll thread's polls have its
// wake descriptor first), until the test lets it go on to its report. The test's and the owner's
// threads poll through here unheld.
std::atomic<DWORD> g_unheld[2] = {0, 0};
std::atomic<bool> g_poll_held{false};
std::atomic<bool> g_poll_released{false};
decltype(OsCalls::sock_poll) g_real_poll = nullptr;
int HoldingPoll(OsPollEntry* entries, std::size_t count, int timeout_ms) {
  const int result = g_real_poll(entries, count, timeout_ms);
  const DWORD self = GetCurrentThreadId();
  if (self == g_unheld[0].load() || self == g_unheld[1].load() || g_poll_held.load()) return result;
  for (std::size_t i = 1; i < count; ++i) {
    if (!entries[i].readable) continue;
    g_poll_held = true;
    while (!g_poll_released.load()) Sleep(1);
    break;
  }
  return result;
}

// Two polls saw one datagram: the owner's, whose FD_READ was read at once, and the poll thread's,
// still under way from before the owner took its sockets up. The receive enabled the next FD_READ,
// but what the late poll saw is used up: it posts nothing.
TEST_F(WinsockTest, AReadinessSeenBeforeTheReceiveThatEnabledTheNextReadPostsNothing) {
  SOCKET rx = Bound(Local(9), SOCK_DGRAM);
  SOCKET tx = Open(SOCK_DGRAM);
  constexpr UINT kMarker = WM_USER + 7;
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> owner_waits{false};
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> markers{0};
  g_real_poll = Os().sock_poll;
  g_poll_held = false;
  g_poll_released = false;
  g_unheld[0] = GetCurrentThreadId();
  g_unheld[1] = 0;
  {
    // Installed before the poll thread starts, and out again once the layer's cleanup has ended it.
    ScopedOsHook<decltype(OsCalls::sock_poll)> holding(&OsCalls::sock_poll, &HoldingPoll);
    PlatformThread owner([&] {
      g_unheld[1] = GetCurrentThreadId();
      HWND own = AllocateHWnd([&](HWND, UINT message, WPARAM, LPARAM lparam) -> LRESULT {
        if (message == kNotify && (lparam & 0xFFFF) == FD_READ) ++reads;
        if (message == kMarker) ++markers;
        return 0;
      });
      // Selected before any wait of its own: the poll thread watches the socket for now.
      EXPECT_EQ(ws2::WSAAsyncSelect(rx, own, kNotify, FD_READ), 0);
      window = own;
      while (!owner_waits.load()) Sleep(1);
      while (!stop.load()) {
        MSG msg;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
        if (stop.load()) break;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
      }
      DestroyWindow(own);
    });
    struct Ending {  // lets every thread go on should the test stop early
      std::function<void()> run;
      ~Ending() { run(); }
    } ending{[&] {
      g_poll_released = true;
      owner_waits = true;
      stop = true;
      if (window.load() != nullptr) PostMessage(window.load(), WM_NULL, 0, 0);
    }};
    ASSERT_TRUE(jztest::WaitUntil([&] { return window.load() != nullptr && PollThreadWatches(rx); }));
    const sockaddr_in to = NameOf(rx);
    ASSERT_EQ(ws2::sendto(tx, "x", 1, 0, Sa(to), sizeof to), 1);
    ASSERT_TRUE(jztest::WaitUntil([&] { return g_poll_held.load(); }));
    // The owner's first wait takes the socket up and sees the datagram as well.
    owner_waits = true;
    ASSERT_TRUE(jztest::WaitUntil([&] { return reads.load() == 1; }));
    char byte;
    ASSERT_EQ(ws2::recvfrom(rx, &byte, 1, 0, nullptr, nullptr), 1);
    // The late poll reports, and the poll thread gathers afresh, leaving the socket to its owner.
    g_poll_released = true;
    ASSERT_TRUE(jztest::WaitUntil([&] { return !PollThreadWatches(rx); }));
    // Whatever that report posted is ahead of the marker.
    ASSERT_TRUE(PostMessage(window.load(), kMarker, 0, 0));
    ASSERT_TRUE(jztest::WaitUntil([&] { return markers.load() == 1; }));
    EXPECT_EQ(reads.load(), 1);
    ending.run();
    owner.Join();
    ws2::closesocket(rx);
    ws2::closesocket(tx);
    ASSERT_EQ(ws2::WSACleanup(), 0);
  }
  WSADATA data;
  ASSERT_EQ(ws2::WSAStartup(MAKEWORD(2, 2), &data), 0);
}

TEST_F(WinsockTest, ASocketSelectedForAWaitingThreadFromAnotherIsPolledByThatThread) {
  SOCKET rx = Bound(Local(9), SOCK_DGRAM);
  SOCKET tx = Open(SOCK_DGRAM);
  OwnWaiter waiter;
  ASSERT_TRUE(jztest::WaitUntil([&] { return jzkernel::SleepsInWait(waiter.id()); }));
  const long by_poll_thread = PollThreadNotifications();
  // Selected from here while the owner sleeps: its wait takes the socket up at once.
  Select(rx, 0);
  ASSERT_EQ(ws2::WSAAsyncSelect(rx, waiter.window(), kNotify, FD_READ), 0);
  ASSERT_TRUE(jztest::WaitUntil([&] { return jzkernel::PolledDescriptors(waiter.id()) == 1; }));
  const sockaddr_in to = NameOf(rx);
  ASSERT_EQ(ws2::sendto(tx, "x", 1, 0, Sa(to), sizeof to), 1);
  ASSERT_TRUE(jztest::WaitUntil([&] { return waiter.Count(rx, FD_READ) == 1; }));
  EXPECT_EQ(PollThreadNotifications(), by_poll_thread);
  // Closed from here while the owner polls it: its address is free when closesocket returns.
  char byte;
  ASSERT_EQ(ws2::recvfrom(rx, &byte, 1, 0, nullptr, nullptr), 1);
  ASSERT_TRUE(jztest::WaitUntil([&] { return jzkernel::PolledDescriptors(waiter.id()) == 1; }));
  ASSERT_EQ(ws2::closesocket(rx), 0);
  SOCKET again = Open(SOCK_DGRAM);
  EXPECT_EQ(ws2::bind(again, Sa(to), sizeof to), 0) << ws2::WSAGetLastError();
  ws2::closesocket(again);
  ws2::closesocket(tx);
}

TEST_F(WinsockTest, AWaitGathersTheSocketsOfItsOwnThreadOnly) {
  // Many sockets selected for another waiting thread (as the links of many transports are): a
  // thread's wait looks at its own socket alone, however many there are in the process.
  constexpr int kOthers = 200;
  OwnWaiter many;
  std::vector<SOCKET> others;
  for (int i = 0; i < kOthers; ++i) {
    others.push_back(Bound(Local(9), SOCK_DGRAM));
    ASSERT_EQ(ws2::WSAAsyncSelect(others.back(), many.window(), kNotify, FD_READ), 0);
  }
  ASSERT_TRUE(jztest::WaitUntil([&] { return jzkernel::PolledDescriptors(many.id()) == kOthers; }));
  SOCKET rx = Bound(Local(9), SOCK_DGRAM);
  SOCKET tx = Open(SOCK_DGRAM);
  OwnWaiter one([&](HWND window) { EXPECT_EQ(ws2::WSAAsyncSelect(rx, window, kNotify, FD_READ), 0); });
  ASSERT_TRUE(jztest::WaitUntil([&] { return jzkernel::PolledDescriptors(one.id()) == 1; }));
  const sockaddr_in to = NameOf(rx);
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(ws2::sendto(tx, "x", 1, 0, Sa(to), sizeof to), 1);
    ASSERT_TRUE(jztest::WaitUntil([&] { return one.Count(rx, FD_READ) == round; }));
    char byte;
    ASSERT_EQ(ws2::recvfrom(rx, &byte, 1, 0, nullptr, nullptr), 1);
  }
  const OwnGathering seen = OwnGatheringOf(one.id());
  EXPECT_GE(seen.gathers, 3u);
  EXPECT_LE(seen.looked_at, seen.gathers);
  for (SOCKET s : others) ws2::closesocket(s);
  ws2::closesocket(rx);
  ws2::closesocket(tx);
}

TEST_F(WinsockTest, APeekLeavesTheOwnSocketsToTheWaitsAndAWaitOfNoTimeLooksOnce) {
  SOCKET rx = Bound(Local(9), SOCK_DGRAM);
  SOCKET tx = Open(SOCK_DGRAM);
  // A thread of its own: one whose queue descriptor was asked for would leave its sockets to the
  // poll thread.
  PlatformThread owner([&] {
    int reads = 0;
    HWND window = AllocateHWnd([&](HWND, UINT message, WPARAM, LPARAM lparam) -> LRESULT {
      if (message == kNotify && (lparam & 0xFFFF) == FD_READ) ++reads;
      return 0;
    });
    // It waits for its messages, so it watches its sockets itself from then on.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT);
    ASSERT_EQ(ws2::WSAAsyncSelect(rx, window, kNotify, FD_READ), 0);
    const sockaddr_in to = NameOf(rx);
    ASSERT_EQ(ws2::sendto(tx, "x", 1, 0, Sa(to), sizeof to), 1);  // on loopback: there on return
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_POSTMESSAGE), WAIT_OBJECT_0);
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    EXPECT_EQ(reads, 1);
    DestroyWindow(window);
  });
  owner.Join();
  ws2::closesocket(rx);
  ws2::closesocket(tx);
}

int NoWakeDescriptor() {
  errno = EMFILE;
  return -1;
}

TEST_F(WinsockTest, AnOwnerThatGetsNoWakeDescriptorStillSeesItsSockets) {
  SOCKET rx = Bound(Local(9), SOCK_DGRAM);
  SOCKET tx = Open(SOCK_DGRAM);
  Select(rx, FD_READ);  // the poll thread runs (it has its wake descriptor)
  Select(rx, 0);
  // The process has no descriptor left for the owner's wake: its waits poll in short rounds.
  ScopedOsHook<int (*)()> no_descriptor(&OsCalls::wake_fd_open, &NoWakeDescriptor);
  OwnWaiter waiter([&](HWND window) { EXPECT_EQ(ws2::WSAAsyncSelect(rx, window, kNotify, FD_READ), 0); });
  ASSERT_TRUE(jztest::WaitUntil([&] { return jzkernel::PolledDescriptors(waiter.id()) == 1; }));
  const sockaddr_in to = NameOf(rx);
  ASSERT_EQ(ws2::sendto(tx, "x", 1, 0, Sa(to), sizeof to), 1);
  EXPECT_TRUE(jztest::WaitUntil([&] { return waiter.Count(rx, FD_READ) == 1; }));
  ws2::closesocket(rx);
  ws2::closesocket(tx);
}

TEST_F(WinsockTest, TheSocketsOfAThreadThatPollsItsQueueDescriptorAreThePollThreads) {
  SOCKET rx = Bound(Local(9), SOCK_DGRAM);
  SOCKET tx = Open(SOCK_DGRAM);
  std::atomic<bool> ready{false};
  std::atomic<bool> readable{false};
  std::atomic<int> reads{0};
  PlatformThread toolkit([&] {
    // A toolkit's loop: it sleeps on the queue's descriptor, never in a message-aware wait.
    const int fd = GetQueueDescriptor();
    HWND window = AllocateHWnd([&](HWND, UINT message, WPARAM, LPARAM lparam) -> LRESULT {
      if (message == kNotify && (lparam & 0xFFFF) == FD_READ) ++reads;
      return 0;
    });
    EXPECT_EQ(ws2::WSAAsyncSelect(rx, window, kNotify, FD_READ), 0);
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    ready = true;
    OsPollEntry entry;
    entry.fd = fd;
    entry.want_read = true;
    readable = Os().sock_poll(&entry, 1, 10000) == 1 && entry.readable;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    DestroyWindow(window);
  });
  ASSERT_TRUE(jztest::WaitUntil([&] { return ready.load(); }));
  const long by_poll_thread = PollThreadNotifications();
  const sockaddr_in to = NameOf(rx);
  ASSERT_EQ(ws2::sendto(tx, "x", 1, 0, Sa(to), sizeof to), 1);
  toolkit.Join();
  EXPECT_TRUE(readable.load());
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(PollThreadNotifications(), by_poll_thread + 1);
  ws2::closesocket(rx);
  ws2::closesocket(tx);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The gathering send

// A stand-in for the kernel's sendmsg that takes at most g_take bytes (none: it would block) and
// keeps what it was handed.
std::size_t g_take = 0;
int g_sendmsg_calls = 0;
std::vector<std::size_t> g_slice_lengths;
std::string g_taken;
std::int64_t TakingSendMsg(int, const OsIoSlice* slices, std::size_t count, int) {
  ++g_sendmsg_calls;
  g_slice_lengths.clear();
  for (std::size_t i = 0; i < count; ++i) g_slice_lengths.push_back(slices[i].length);
  if (g_take == 0) {
    errno = EAGAIN;
    return -1;
  }
  std::size_t taken = 0;
  for (std::size_t i = 0; i < count && taken < g_take; ++i) {
    const std::size_t n = std::min(slices[i].length, g_take - taken);
    // Huge slices point at no real bytes: only their lengths are looked at.
    if (slices[i].length <= 4096) g_taken.append(static_cast<const char*>(slices[i].data), n);
    taken += n;
  }
  return static_cast<std::int64_t>(taken);
}

class GatheringSendTest : public WinsockTest {
 protected:
  void SetUp() override {
    WinsockTest::SetUp();
    g_take = 0;
    g_sendmsg_calls = 0;
    g_slice_lengths.clear();
    g_taken.clear();
  }
  int Send(SOCKET s, std::vector<WSABUF> buffers, DWORD* sent, DWORD flags = 0) {
    return ws2::WSASend(s, buffers.data(), static_cast<DWORD>(buffers.size()), sent, flags, nullptr, nullptr);
  }
};

TEST_F(GatheringSendTest, TheBuffersLeaveInOrderInOneSystemCall) {
  SOCKET client, server;
  ConnectPair(&client, &server);
  decltype(OsCalls::sock_sendmsg) real = Os().sock_sendmsg;
  static decltype(OsCalls::sock_sendmsg) s_real;
  s_real = real;
  ScopedOsHook<decltype(OsCalls::sock_sendmsg)> counting(
      &OsCalls::sock_sendmsg,
      [](int fd, const OsIoSlice* slices, std::size_t count, int flags) -> std::int64_t {
        ++g_sendmsg_calls;
        return s_real(fd, slices, count, flags);
      });
  char a[] = "head", b[] = "", c[] = "-body-", d[] = "tail";
  DWORD sent = 0;
  ASSERT_EQ(Send(client, {{4, a}, {0, b}, {6, c}, {4, d}}, &sent), 0);
  EXPECT_EQ(sent, 14u);
  EXPECT_EQ(g_sendmsg_calls, 1);
  std::string got;
  char buffer[64];
  while (got.size() < 14) {
    const int n = ws2::recv(server, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "head-body-tail");
}

// A partial write reports what was taken and arms nothing; a write that takes nothing fails with
// WSAEWOULDBLOCK and brings FD_WRITE once the socket has room, as a single send does.
TEST_F(GatheringSendTest, PartialWritesAndWouldBlockAreASingleSendsOwn) {
  SOCKET client, server;
  ConnectPair(&client, &server);
  ASSERT_TRUE(WaitFor(client, FD_WRITE));
  ScopedOsHook<decltype(OsCalls::sock_sendmsg)> taking(&OsCalls::sock_sendmsg, &TakingSendMsg);
  char a[] = "0123", b[] = "456789";
  DWORD sent = 0;
  g_take = 6;  // the first buffer and part of the second
  ASSERT_EQ(Send(client, {{4, a}, {6, b}}, &sent), 0);
  EXPECT_EQ(sent, 6u);
  EXPECT_EQ(g_taken, "012345");
  // The rest, handed again by the caller from where it stopped.
  g_take = 100;
  ASSERT_EQ(Send(client, {{4, b + 2}}, &sent), 0);
  EXPECT_EQ(sent, 4u);
  EXPECT_EQ(g_taken, "0123456789");
  Settle();
  EXPECT_EQ(Count(client, FD_WRITE), 1);  // partial writes arm no FD_WRITE

  g_take = 0;
  sent = 77;
  EXPECT_EQ(Send(client, {{4, a}}, &sent), SOCKET_ERROR);
  EXPECT_EQ(ws2::WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(sent, 77u);  // not written on failure
  ASSERT_TRUE(WaitFor(client, FD_WRITE, 2));
  Settle();
  EXPECT_EQ(Count(client, FD_WRITE), 2);
}

// What a call is handed, at its accepted edges and beyond them.
TEST_F(GatheringSendTest, ArgumentsAreCheckedAndOneCallTakesWhatItCan) {
  SOCKET client, server;
  ConnectPair(&client, &server);
  ScopedOsHook<decltype(OsCalls::sock_sendmsg)> taking(&OsCalls::sock_sendmsg, &TakingSendMsg);
  g_take = ~std::size_t{0};
  char byte[] = "x";
  WSABUF one{1, byte};
  DWORD sent = 0;
  int overlapped = 0;
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  const Case cases[] = {
      {"overlapped", [&] { return ws2::WSASend(client, &one, 1, &sent, 0, &overlapped, nullptr); },
       WSAEINVAL},
      {"completion", [&] { return ws2::WSASend(client, &one, 1, &sent, 0, nullptr, &overlapped); },
       WSAEINVAL},
      {"no count", [&] { return ws2::WSASend(client, &one, 1, nullptr, 0, nullptr, nullptr); }, WSAEFAULT},
      {"no buffers", [&] { return ws2::WSASend(client, nullptr, 1, &sent, 0, nullptr, nullptr); }, WSAEFAULT},
      {"a buffer without bytes",
       [&] {
         WSABUF none{5, nullptr};
         return ws2::WSASend(client, &none, 1, &sent, 0, nullptr, nullptr);
       },
       WSAEFAULT},
      {"a receive flag", [&] { return ws2::WSASend(client, &one, 1, &sent, MSG_PEEK, nullptr, nullptr); },
       WSAEOPNOTSUPP},
      {"a closed socket",
       [&] {
         SOCKET gone = Open();
         ws2::closesocket(gone);
         return ws2::WSASend(gone, &one, 1, &sent, 0, nullptr, nullptr);
       },
       WSAENOTSOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), SOCKET_ERROR);
    EXPECT_EQ(ws2::WSAGetLastError(), c.error);
  }
  EXPECT_EQ(g_sendmsg_calls, 0);

  // Nothing to write: nothing asked of the kernel.
  sent = 9;
  EXPECT_EQ(ws2::WSASend(client, nullptr, 0, &sent, 0, nullptr, nullptr), 0);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(Send(client, {{0, byte}, {0, nullptr}}, &sent), 0);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(g_sendmsg_calls, 0);

  // More buffers than one call takes: the first kOsMaxIoSlices, the rest is the caller's again.
  std::vector<WSABUF> many(kOsMaxIoSlices + 5, WSABUF{1, byte});
  ASSERT_EQ(Send(client, many, &sent), 0);
  EXPECT_EQ(sent, kOsMaxIoSlices);
  EXPECT_EQ(g_slice_lengths.size(), kOsMaxIoSlices);

  // Huge lengths: one call takes at most INT_MAX bytes, so the count always fits.
  ASSERT_EQ(Send(client, {{1, byte}, {0xFFFFFFFFu, byte}, {0xFFFFFFFFu, byte}}, &sent), 0);
  EXPECT_EQ(sent, 0x7FFFFFFFu);
  EXPECT_EQ(g_slice_lengths, (std::vector<std::size_t>{1, 0x7FFFFFFEu}));
}
