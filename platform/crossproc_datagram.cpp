// The same-machine bus, its wire: the datagram layouts and the endpoint sockets they travel
// through.

#include "platform/crossproc.h"

#include <errno.h>

#include <cstring>
#include <utility>

#include "platform/bytes.h"
#include "platform/crossproc_internal.h"
#include "platform/messages.h"
#include "platform/threads.h"

using namespace crossproc_internal;

// ---------------------------------------------------------------------------------------------
// Datagrams

std::vector<std::uint8_t> EncodeBusDatagram(const BusDatagram& datagram) {
  std::vector<std::uint8_t> bytes;
  EncodeBusDatagramInto(datagram, datagram.data.data(), datagram.data.size(), &bytes);
  return bytes;
}

// The payload comes from `data` and `size`, and datagram.data is not looked at, so a caller can
// send a block without copying it into the datagram first. `data` must not point into *out, which
// is overwritten before the payload is copied. For a Result both are ignored.
void EncodeBusDatagramInto(const BusDatagram& datagram, const void* data, std::size_t size,
                           std::vector<std::uint8_t>* out) {
  const bool result = datagram.kind == BusKind::Result;
  std::vector<std::uint8_t>& bytes = *out;
  // The zero fill matters: the flags, bytes 12 to 15, bytes 36 to 39 of a result and bytes 60 to
  // 63 of a message may not be written below, and DecodeBusDatagram refuses stray values there.
  bytes.assign(result ? kBusResultSize : kBusMessageSize + size, 0);
  std::uint8_t* p = bytes.data();
  jzbytes::PutU32(p, kBusMark);
  p[4] = kBusVersion;
  p[5] = static_cast<std::uint8_t>(datagram.kind);
  if (datagram.kind == BusKind::Send && datagram.message == WM_COPYDATA && datagram.refusal_only)
    jzbytes::PutU16(p + 6, kBusFlagRefusalOnly);
  jzbytes::PutU32(p + 8, datagram.sender);
  // A post gets no answer to match, so its sequence goes out as 0; the decoder refuses a post with
  // any other.
  jzbytes::PutU64(p + 16, datagram.kind == BusKind::Post ? 0 : datagram.sequence);
  jzbytes::PutU64(p + 24, datagram.target);
  if (result) {
    jzbytes::PutU32(p + 32, datagram.status);
    // The cast keeps the bits: a result of -1 travels as 64 one bits and is read back as -1.
    jzbytes::PutU64(p + 40, static_cast<std::uint64_t>(datagram.result));
    return;
  }
  jzbytes::PutU32(p + 32, datagram.message);
  jzbytes::PutU32(p + 36, datagram.kind == BusKind::Send ? datagram.wait_ms : 0);
  jzbytes::PutU64(p + 40, datagram.wparam);
  jzbytes::PutU64(p + 48, datagram.lparam);
  jzbytes::PutU32(p + 56, static_cast<std::uint32_t>(size));
  // memcpy must not be given a null pointer even for zero bytes, and an empty block may have one.
  if (size > 0) std::memcpy(p + kBusMessageSize, data, size);
}

// Everything is decoded into a local and moved out at the end, so *datagram is untouched when this
// returns false.
bool DecodeBusDatagram(const void* data, std::size_t size, BusDatagram* datagram) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (p == nullptr || size < kBusHeaderSize) return false;
  const std::uint16_t flags = jzbytes::GetU16(p + 6);
  // Unknown flag bits and a nonzero reserved word fail the whole datagram rather than being
  // ignored.
  if (jzbytes::GetU32(p) != kBusMark || p[4] != kBusVersion || (flags & ~kBusFlagRefusalOnly) != 0 ||
      jzbytes::GetU32(p + 12) != 0)
    return false;
  BusDatagram out;
  switch (p[5]) {
    case static_cast<std::uint8_t>(BusKind::Post):
    case static_cast<std::uint8_t>(BusKind::Send):
    case static_cast<std::uint8_t>(BusKind::Result):
      out.kind = static_cast<BusKind>(p[5]);
      break;
    default:
      return false;
  }
  out.sender = jzbytes::GetU32(p + 8);
  out.sequence = jzbytes::GetU64(p + 16);
  if (out.sender == 0) return false;
  if (out.kind == BusKind::Result) {
    // The size is compared before byte 36 is read, as the header check alone does not vouch for
    // bytes that far in.
    if (flags != 0 || size != kBusResultSize || jzbytes::GetU32(p + 36) != 0) return false;
    out.target = jzbytes::GetU64(p + 24);
    out.status = jzbytes::GetU32(p + 32);
    out.result = static_cast<std::int64_t>(jzbytes::GetU64(p + 40));
    *datagram = std::move(out);
    return true;
  }
  if (size < kBusMessageSize || jzbytes::GetU32(p + 60) != 0) return false;
  out.target = jzbytes::GetU64(p + 24);
  out.message = jzbytes::GetU32(p + 32);
  out.wait_ms = jzbytes::GetU32(p + 36);
  out.wparam = jzbytes::GetU64(p + 40);
  out.lparam = jzbytes::GetU64(p + 48);
  const std::uint32_t length = jzbytes::GetU32(p + 56);
  // The length must account for the datagram exactly: with a length of 5, kBusMessageSize + 4 or +
  // 6 bytes are both refused. The upper bound is tested first, which keeps the sum small.
  if (length > kMaxCopyDataBytes || size != kBusMessageSize + length) return false;
  if (out.kind == BusKind::Post) {
    if (out.sequence != 0 || out.wait_ms != 0 || length != 0 || out.message == WM_COPYDATA) return false;
  } else if (length != 0 && out.message != WM_COPYDATA) {
    // Only WM_COPYDATA carries data, though its block may be empty.
    return false;
  }
  if (flags != 0 && (out.kind != BusKind::Send || out.message != WM_COPYDATA)) return false;
  out.refusal_only = flags != 0;
  // A broadcast has no single window to answer for it, so only a post may name that target.
  if (out.target == 0 || (out.target == kBusBroadcastTarget && out.kind != BusKind::Post)) return false;
  out.data.assign(p + kBusMessageSize, p + size);
  *datagram = std::move(out);
  return true;
}

// ---------------------------------------------------------------------------------------------
// BusEndpoint

BusEndpoint::~BusEndpoint() {
  Close();
}

BOOL BusEndpoint::Open(const std::string& directory, std::uint32_t id) {
  return OpenAt(directory, id, EndpointFileName(id, Os().process_id()));
}

BOOL BusEndpoint::OpenLane(const std::string& directory, std::uint32_t id, int lane) {
  if (lane < 0 || lane >= kBusLanes) return FailWith(ERROR_INVALID_PARAMETER);
  return OpenAt(directory, id, LaneFileName(id, Os().process_id(), lane));
}

BOOL BusEndpoint::OpenSender(const std::string& directory, std::uint32_t id, std::uint32_t serial,
                             const std::string& to) {
  if (serial == 0) return FailWith(ERROR_INVALID_PARAMETER);
  if (!OpenAt(directory, id, SenderFileName(id, Os().process_id(), serial))) return FALSE;
  if (Os().local_connect(fd_, to.c_str()) != 0) {
    // Kept before Close, whose unlink and close can overwrite errno. Close also removes the file
    // that OpenAt has just bound.
    const int error = errno;
    Close();
    return FailWith(ErrorFromErrno(error));
  }
  return TRUE;
}

BOOL BusEndpoint::OpenAt(const std::string& directory, std::uint32_t id, const std::string& name) {
  // An open endpoint is refused, not replaced: Close comes first. Id 0 is refused because the
  // decoder takes no datagram from sender 0.
  if (fd_ >= 0 || id == 0) return FailWith(ERROR_INVALID_PARAMETER);
  const std::string path = directory + "/" + name;
  const int fd = Os().local_socket();
  if (fd < 0) return FailWith(ErrorFromErrno(errno));
  auto fail = [fd](int error) {
    Os().sock_close(fd);
    return FailWith(ErrorFromErrno(error));
  };
  // Set before the bind, because datagrams can arrive as soon as the name exists.
  if (Os().local_set_option(fd, OsLocalOption::PassCredentials, 1) != 0 ||
      Os().local_set_option(fd, OsLocalOption::SendBuffer, kEndpointBufferBytes) != 0 ||
      Os().local_set_option(fd, OsLocalOption::ReceiveBuffer, kEndpointBufferBytes) != 0 ||
      Os().local_set_option(fd, OsLocalOption::SendTimeoutMs, kSendSliceMs) != 0)
    return fail(errno);
  if (Os().local_bind(fd, path.c_str()) != 0) {
    if (errno != EADDRINUSE) return fail(errno);
    // The name holds this process's pid, so its file is left over, unless a socket is still
    // bound there (another endpoint of ours with this id). A probe from a second socket tells:
    // the bound one would have been bound automatically by a send with credentials passed.
    OsPathInfo info;
    // Only a socket may be removed as a leftover; any other kind of file stays and the open fails.
    if (Os().path_info(path.c_str(), &info) != 0 || info.kind != OsPathKind::Socket) return fail(EADDRINUSE);
    const int probe = Os().local_socket();
    if (probe < 0) return fail(errno);
    // Only a refusal counts as stale. Success, or another error such as a full queue, leaves the
    // file alone. errno is read here, before closing the probe can change it.
    const bool stale = Os().local_send(probe, "", 0, path.c_str(), false) < 0 && errno == ECONNREFUSED;
    Os().sock_close(probe);
    if (!stale) return fail(EADDRINUSE);
    Os().file_unlink(path.c_str());
    if (Os().local_bind(fd, path.c_str()) != 0) return fail(errno);
  }
  // The members are set only once the bind has succeeded, so after a failed open Close does
  // nothing and cannot unlink a file that belongs to another endpoint.
  fd_ = fd;
  id_ = id;
  directory_ = directory;
  path_ = path;
  return TRUE;
}

// Does nothing on a closed endpoint, so the destructor may follow an explicit Close.
void BusEndpoint::Close() {
  if (fd_ < 0) return;
  // Unlinked first, so that senders see the file gone rather than a refusing socket.
  Os().file_unlink(path_.c_str());
  Os().sock_close(fd_);
  fd_ = -1;
  id_ = 0;
  directory_.clear();
  path_.clear();
}

int BusEndpoint::SendTo(const std::string& path, const void* data, std::size_t size, DWORD wait_ms) {
  return SendLoop(path.c_str(), data, size, wait_ms);
}

// With no path the datagram goes to the connected peer, so this needs an endpoint opened by
// OpenSender.
int BusEndpoint::Send(const void* data, std::size_t size, DWORD wait_ms) {
  return SendLoop(nullptr, data, size, wait_ms);
}

// Returns 0 or an errno value, and leaves the last error alone. With wait_ms 0 it tries once
// without blocking. Otherwise the clock is read only between slices, so the wait can overrun by
// about one: 25 ms with slices of 10 ends near 30.
int BusEndpoint::SendLoop(const char* path, const void* data, std::size_t size, DWORD wait_ms) {
  if (fd_ < 0) return EBADF;
  const std::uint64_t deadline = Now() + wait_ms;
  for (;;) {
    // A blocking send gives up after kSendSliceMs (SO_SNDTIMEO) and the loop looks at the clock.
    if (Os().local_send(fd_, data, size, path, wait_ms > 0) >= 0) return 0;
    const int error = errno;
    // Only a lack of room is worth another try; other errors, such as a refusal from a stale file,
    // go back at once.
    if (error != EAGAIN && error != EWOULDBLOCK) return error;
    if (wait_ms == 0 || Now() >= deadline) return EAGAIN;
  }
}

int BusEndpoint::ReceiveMany(void* buffers, std::size_t size, int count, std::int64_t* lengths,
                             OsLocalPeer* peers) {
  // Unlike the sends, the receives report failure as -1 with errno set, so a closed endpoint looks
  // to the caller like a failed system call.
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return Os().local_receive_many(fd_, buffers, size, count, lengths, peers);
}

std::int64_t BusEndpoint::Receive(void* buffer, std::size_t size, OsLocalPeer* peer) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return Os().local_receive(fd_, buffer, size, peer);
}
