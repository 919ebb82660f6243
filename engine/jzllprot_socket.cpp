// The protocols unit, its socket side: socket addresses, the socket connection, the socket
// protocol (links, frames, server discovery) and the TCP/IP and IPX/SPX protocols over it.

#include "engine/jzllprot.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "classlib/strings.h"
#include "engine/jzllexcp.h"
#include "engine/jzllprot_testing.h"
#include "engine/jzllwsck.h"
#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/scopeguard.h"
#include "platform/threads.h"
#include "platform/tick.h"

// ---------------------------------------------------------------------------------------------
// Socket addresses

bool MakeSocketAddress(std::uint8_t address_kind, std::string_view text, std::uint16_t port,
                       TjzSocketAddress& address) {
  std::memset(&address, 0, sizeof address);
  if (address_kind == kAddressKindIPXSPX) {
    std::uint8_t network[4] = {};
    std::uint8_t node[6] = {};
    if (!TextToIPXAddress(text, network, node)) return false;
    address.ipx.sa_family = AF_IPX;
    std::memcpy(address.ipx.sa_netnum, network, sizeof network);
    std::memcpy(address.ipx.sa_nodenum, node, sizeof node);
    address.ipx.sa_socket = ws2::htons(port);
    address.length = sizeof(sockaddr_ipx);
    return true;
  }
  std::uint32_t ip = 0;
  if (!TextToIPv4(text, ip)) {
    ShortStr<31> official;
    if (!LookUpHost(text, official, ip)) return false;
  }
  address.in.sin_family = AF_INET;
  address.in.sin_port = ws2::htons(port);
  address.in.sin_addr.s_addr = ip;
  address.length = sizeof(sockaddr_in);
  return true;
}

std::string SocketAddressText(const TjzSocketAddress& address) {
  if (address.in.sin_family == AF_IPX) {
    std::uint8_t network[4];
    std::uint8_t node[6];
    std::memcpy(network, address.ipx.sa_netnum, sizeof network);
    std::memcpy(node, address.ipx.sa_nodenum, sizeof node);
    return IPXAddressToText(network, node);
  }
  return IPv4ToText(address.in.sin_addr.s_addr).Str();
}

// ---------------------------------------------------------------------------------------------
// Framing and the receive buffer

TjzFrame NextFrame(const std::uint8_t* bytes, int held, int max_message_size) {
  if (held < kKeepAliveTokenSize) return {TjzFrameKind::Partial, 0};
  if (jzbytes::GetI32(bytes) == kKeepAliveToken) return {TjzFrameKind::Token, kKeepAliveTokenSize};
  if (held < 8) return {TjzFrameKind::Partial, 0};
  const std::int32_t length = jzbytes::GetI32(bytes + 4);
  if (length < kMessageHeaderSize || length > max_message_size) return {TjzFrameKind::Malformed, length};
  if (held < length) return {TjzFrameKind::Partial, length};
  return {TjzFrameKind::Message, length};
}

std::uint8_t* TjzReceiveBuffer::PrepareReceive(int need, int* room) {
  if (begin_ == end_) begin_ = end_ = 0;
  const int held = Held();
  int wanted = capacity_ == 0 ? kSocketReceiveBufferStart : capacity_;
  if (last_filled_ && capacity_ > 0) wanted = std::min(kSocketReceiveBufferSize, capacity_ * 2);
  wanted = std::max(wanted, std::min(need, kSocketReceiveBufferSize));
  std::unique_ptr<std::uint8_t[]> larger;
  // Without memory for a larger block the receive takes what room the one it has gives.
  if (wanted > capacity_) larger.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(wanted)]);
  if (larger) {
    if (held > 0) std::memcpy(larger.get(), Data(), static_cast<std::size_t>(held));
    block_ = std::move(larger);
    capacity_ = wanted;
    begin_ = 0;
    end_ = held;
  } else if (begin_ > 0 && (capacity_ - end_ < capacity_ / 2 || capacity_ - begin_ < need)) {
    // The taken bytes' room is given back only when the room behind runs short, so that most
    // receives move nothing.
    std::memmove(block_.get(), Data(), static_cast<std::size_t>(held));
    begin_ = 0;
    end_ = held;
  }
  last_room_ = capacity_ - end_;
  *room = last_room_;
  return block_ ? block_.get() + end_ : nullptr;
}

void TjzReceiveBuffer::Received(int n) {
  last_filled_ = n > 0 && n >= last_room_;
  if (n > 0) end_ += n;
}

void TjzReceiveBuffer::Consume(int n) {
  begin_ += n;
  if (begin_ >= end_) begin_ = end_ = 0;
}

void TjzReceiveBuffer::Settle() {
  if (begin_ != end_ || last_filled_ || capacity_ <= kSocketReceiveBufferStart) return;
  block_.reset(new (std::nothrow) std::uint8_t[kSocketReceiveBufferStart]);
  capacity_ = block_ ? kSocketReceiveBufferStart : 0;
}

// ---------------------------------------------------------------------------------------------
// TjzWinsockConnection

TjzWinsockConnection::TjzWinsockConnection(TjzWinsockProtocol* protocol, SOCKET socket,
                                           std::uint8_t address_kind, HWND window)
    : TjzConnection(protocol), socket_(socket), address_kind_(address_kind), notify_window_(window) {
  SetHangingUp(false);
  if (address_kind_ == kAddressKindTCPIP) {
    std::int32_t no_delay = 0;
    WinsockGetSockOpt(socket_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    if (no_delay == 0) {
      no_delay = 1;
      WinsockSetSockOpt(socket_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    }
  }
  std::int32_t size = kSocketBufferSize;
  WinsockSetSockOpt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  WinsockSetSockOpt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

TjzWinsockConnection::~TjzWinsockConnection() {
  TjzPadlockGuard guard(Padlock());
  WinsockCloseSocket(socket_);
  send_queue_.clear();
}

void TjzWinsockConnection::SelectEvents() {
  WinsockAsyncSelect(socket_, notify_window_, FD_READ | FD_WRITE | FD_CLOSE);
}

void TjzWinsockConnection::AddToSocketList(TjzList* list) {
  auto* item = new TjzIntListItem(static_cast<std::intptr_t>(socket_), false);
  item->SetExtraData(this);
  list->InsertOrFree(item);
}

void TjzWinsockConnection::RemoveFromSocketList(TjzList* list) {
  std::intptr_t key = static_cast<std::intptr_t>(socket_);
  int index = list->IndexOf(&key);
  if (index >= 0 && static_cast<TjzIntListItem*>(list->Items(index))->ExtraData() == this)
    list->DeleteAt(index);
}

int TjzWinsockConnection::Send(const TjzMessageView& message, bool need_lock, bool drain) {
  return SendParts(&message, 1, need_lock, drain);
}

int TjzWinsockConnection::SendParts(const TjzMessageView* parts, std::size_t count, bool need_lock,
                                    bool drain) {
  std::int64_t total = 0;
  // Handed-over bodies are scrambled where they lie and written from there, when nothing waits
  // before them; otherwise each part is copied scrambled into the queue.
  bool handed_over = drain && Winsock().WSASend != nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const int length = parts[i].Length();
    if (length <= 0) continue;
    total += length;
    if (parts[i].body_len > 0 && parts[i].writable_body == nullptr) handed_over = false;
  }
  std::vector<SendQueueNode> nodes;
  const auto copy_scrambled = [&] {
    nodes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const int length = parts[i].Length();
      if (length <= 0) continue;
      // Written whole by the scrambling copy: no zero-fill first.
      nodes.push_back(SendQueueNode{
          std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(length)), length, 0});
      Protocol()->CopyScrambled(this, parts[i], nodes.back().data.get());
    }
  };
  if (!handed_over) copy_scrambled();
  if (need_lock) Lock();
  struct Unlocker {
    TjzWinsockConnection* connection;
    bool locked;
    ~Unlocker() {
      if (locked) connection->Unlock();
    }
  } unlocker{this, need_lock};
  // A peer that does not read cannot make this side hold its replies without bound.
  if (queued_bytes_ + total > Protocol()->SendQueueLimit()) return WSAENOBUFS;
  if (handed_over) {
    if (send_queue_.empty() && !would_block_) return SendInPlace(parts, count);
    copy_scrambled();
  }
  for (SendQueueNode& node : nodes) send_queue_.push_back(std::move(node));
  queued_bytes_ += total;
  return drain ? DrainQueue() : 0;
}

int TjzWinsockConnection::SendInPlace(const TjzMessageView* parts, std::size_t count) {
  // Everything that can throw comes before the first byte is scrambled, but for the queueing of
  // what the socket does not take (below).
  std::size_t heads_len = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (parts[i].Length() > 0) heads_len += static_cast<std::size_t>(parts[i].head_len);
  const auto heads = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(heads_len, 1));
  std::vector<WSABUF> pieces;
  pieces.reserve(2 * count);
  std::uint8_t table[kCodeTableSize];
  CopyCodeTable(table);
  std::uint8_t* head = heads.get();
  for (std::size_t i = 0; i < count; ++i) {
    const TjzMessageView& part = parts[i];
    if (part.Length() <= 0) continue;
    ScrambleInPlace(table, part, head);
    pieces.push_back(WSABUF{static_cast<std::uint32_t>(part.head_len), reinterpret_cast<char*>(head)});
    if (part.body_len > 0)
      pieces.push_back(
          WSABUF{static_cast<std::uint32_t>(part.body_len), static_cast<char*>(part.writable_body)});
    head += part.head_len;
  }
  // Written from the pieces, as far as one gathering send takes them, while the socket takes data.
  const auto gather = Winsock().WSASend;
  std::int64_t written = 0;
  int result = 0;
  for (std::size_t first = 0; first < pieces.size();) {
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(pieces.size() - first, kGatheredParts));
    DWORD sent = 0;
    int rc = SOCKET_ERROR;
    try {
      rc = gather(socket_, pieces.data() + first, n, &sent, 0, nullptr, nullptr);
    } catch (...) {
      // Taken as a failed send: the caller hears of it through the write's result.
      rc = SOCKET_ERROR;
    }
    if (rc == SOCKET_ERROR) {
      result = WriteFailure();
      break;
    }
    written += sent;
    for (DWORD left = sent; left > 0 && first < pieces.size();) {
      WSABUF& piece = pieces[first];
      const DWORD taken = std::min<DWORD>(left, piece.len);
      piece.buf += taken;
      piece.len -= taken;
      left -= taken;
      if (piece.len == 0) ++first;
    }
  }
  if (result == 0) return 0;
  // What the socket did not take is queued as the parts it belongs to, scrambled already, the
  // bytes of a part written before kept as written.
  try {
    std::int64_t start = 0;
    head = heads.get();
    for (std::size_t i = 0; i < count; ++i) {
      const TjzMessageView& part = parts[i];
      const int length = part.Length();
      if (length <= 0) continue;
      if (start + length > written) {
        SendQueueNode node{std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(length)),
                           length, static_cast<int>(std::max<std::int64_t>(written - start, 0))};
        std::memcpy(node.data.get(), head, static_cast<std::size_t>(part.head_len));
        if (part.body_len > 0)
          std::memcpy(node.data.get() + part.head_len, part.writable_body,
                      static_cast<std::size_t>(part.body_len));
        queued_bytes_ += node.size - node.sent;
        send_queue_.push_back(std::move(node));
      }
      start += length;
      head += part.head_len;
    }
  } catch (const std::bad_alloc&) {
    // The message is cut off on the wire: the link ends rather than go on with a torn stream.
    Winsock().shutdown(socket_, SD_BOTH);
    return -1;
  }
  return result;
}

int TjzWinsockConnection::WriteFailure() {
  const int error = Winsock().WSAGetLastError();
  if (error == WSAEWOULDBLOCK) {
    would_block_ = true;
    return WSAEWOULDBLOCK;
  }
  return error == 0 ? -1 : error;
}

int TjzWinsockConnection::DrainQueue() {
  const auto gather = Winsock().WSASend;
  while (!would_block_ && !send_queue_.empty()) {
    int written = SOCKET_ERROR;
    try {
      if (gather != nullptr && send_queue_.size() > 1) {
        // Everything queued (as far as one call takes) in one system call.
        WSABUF buffers[kGatheredParts];
        DWORD count = 0;
        for (auto it = send_queue_.begin(); it != send_queue_.end() && count < kGatheredParts;
             ++it, ++count) {
          buffers[count].buf = reinterpret_cast<char*>(it->data.get()) + it->sent;
          buffers[count].len = static_cast<std::uint32_t>(it->size - it->sent);
        }
        DWORD sent = 0;
        if (gather(socket_, buffers, count, &sent, 0, nullptr, nullptr) != SOCKET_ERROR)
          written = static_cast<int>(sent);
      } else {
        SendQueueNode& node = send_queue_.front();
        written = Winsock().send(socket_, reinterpret_cast<const char*>(node.data.get()) + node.sent,
                                 node.size - node.sent, 0);
      }
    } catch (...) {
      // Taken as a failed send: what is queued stays queued, and the write's result tells.
      written = SOCKET_ERROR;
    }
    if (written == SOCKET_ERROR || written < 0) return WriteFailure();
    queued_bytes_ -= written;
    // The bytes written leave the queue from its head: whole messages, and part of the next.
    while (written > 0 && !send_queue_.empty()) {
      SendQueueNode& node = send_queue_.front();
      const int taken = std::min(written, node.size - node.sent);
      node.sent += taken;
      written -= taken;
      if (node.sent >= node.size) send_queue_.pop_front();
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// TjzWinsockProtocol

TjzWinsockProtocol::TjzWinsockProtocol(std::string_view server_address, bool listening,
                                       std::uint8_t address_kind)
    : TjzBaseCommsProtocol(
          (LoadWinsock() ? server_address
                         : throw EjzWinsockException(GeneralStringTable, kErrorWinsockNotFound)),
          listening),
      address_kind_(address_kind) {
  SetMaxMessageSize(kSocketMaxMessageSize);
  auto* names = new TStringList();
  names->SetSorted(true);
  names->SetDuplicates(TDuplicates::dupIgnore);
  server_names_ = names;
  try {
    // A TCP/IP listener whose server address gives a dotted IPv4 address after its at sign
    // ("name@127.0.0.5") listens there, so a server can be put on the address it is given; any
    // other text leaves it on this host's own address.
    ShortStr<31> name;
    ShortStr<31> address;
    SplitServerName(server_address, name, address);
    std::uint32_t listen_address = 0;
    if (listening && address_kind == kAddressKindTCPIP &&
        server_address.find('@') != std::string_view::npos && TextToIPv4(address.View(), listen_address)) {
      address_kind_ = address_kind;
      local_address_ = listen_address;
      SetNetName(IPv4ToText(listen_address).View());
    } else {
      SetAddressKind(address_kind);
    }
  } catch (...) {
    delete server_names_;
    server_names_ = nullptr;
    throw;
  }
}

TjzWinsockProtocol::~TjzWinsockProtocol() {
  ReleaseCorked();
  delete server_names_;
  WinsockCloseSocket(listen_socket_);
  WinsockCloseSocket(datagram_socket_.load());
}

void TjzWinsockProtocol::SetAddressKind(std::uint8_t kind) {
  address_kind_ = kind;
  if (kind == kAddressKindIPXSPX) {
    std::uint8_t network[4] = {};
    std::uint8_t node[6] = {};
    if (!GetIPXLocalAddress(network, node))
      throw EjzWinsockException(GeneralStringTable, kErrorNoLocalAddress);
    std::memcpy(ipx_network_, network, sizeof network);
    std::memcpy(ipx_node_, node, sizeof node);
    SetNetName(IPXAddressToText(network, node));
    return;
  }
  ShortStr<31> name;
  std::uint32_t address = 0;
  if (!GetLocalHostAddress(0, name, address))
    throw EjzWinsockException(GeneralStringTable, kErrorNoLocalAddress);
  local_address_ = address;
  SetNetName(IPv4ToText(address).View());
}

SOCKET TjzWinsockProtocol::NewSocket(bool stream) const {
  if (address_kind_ == kAddressKindIPXSPX) {
    return stream ? WinsockSocket(AF_IPX, SOCK_STREAM, kSPXProtocol)
                  : WinsockSocket(AF_IPX, SOCK_DGRAM, kIPXProtocol);
  }
  return WinsockSocket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
}

TjzSocketAddress TjzWinsockProtocol::LocalSocketAddress(std::uint16_t port) const {
  TjzSocketAddress address;
  std::memset(&address, 0, sizeof address);
  if (address_kind_ == kAddressKindIPXSPX) {
    address.ipx.sa_family = AF_IPX;
    std::memcpy(address.ipx.sa_netnum, ipx_network_, sizeof ipx_network_);
    std::memcpy(address.ipx.sa_nodenum, ipx_node_, sizeof ipx_node_);
    address.ipx.sa_socket = ws2::htons(port);
    address.length = sizeof(sockaddr_ipx);
  } else {
    address.in.sin_family = AF_INET;
    address.in.sin_port = ws2::htons(port);
    address.in.sin_addr.s_addr = local_address_;
    address.length = sizeof(sockaddr_in);
  }
  return address;
}

bool TjzWinsockProtocol::CreateNotifyWindow() {
  return MakeNotifyWindow();
}

void TjzWinsockProtocol::InitializeProtocol() {
  if (!CreateNotifyWindow()) {
    LogString("Could not create notification window.");
    throw EjzCommsException(GeneralStringTable, kErrorNoNotifyWindow);
  }
  if (!Listening()) return;
  try {
    listen_socket_ = NewSocket(true);
    // A server that restarts must get its port back while links it closed are still timing out,
    // as it does on the original platform; this never lets two servers listen on one address.
    std::int32_t reuse = 1;
    Winsock().setsockopt(listen_socket_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                         sizeof reuse);
    TjzSocketAddress local =
        LocalSocketAddress(address_kind_ == kAddressKindIPXSPX ? kSPXStreamSocket : kTCPStreamPort);
    WinsockCheck(Winsock().bind(listen_socket_, reinterpret_cast<const sockaddr*>(&local), local.length),
                 false);
  } catch (...) {
    WinsockCloseSocket(listen_socket_);
    listen_socket_ = INVALID_SOCKET;
    FinalizeProtocol();
    throw;
  }
}

void TjzWinsockProtocol::ReleaseCorked() {
  std::vector<TjzWinsockConnection*> links;
  links.swap(corked_);
  for (TjzWinsockConnection* connection : links) {
    connection->corked_ = false;
    UnpinConnection(connection);
  }
}

void TjzWinsockProtocol::FinalizeProtocol() {
  // The protocol ends: what was only queued goes with its links.
  ReleaseCorked();
  WinsockCloseSocket(listen_socket_);
  listen_socket_ = INVALID_SOCKET;
  listen_started_ = false;
  TjzBaseCommsProtocol::FinalizeProtocol();
}

void TjzWinsockProtocol::Listen() {
  if (!Listening()) throw EjzCommsException(GeneralStringTable, kErrorClientCannotListen);
  if (listen_started_) return;
  WinsockAsyncSelect(listen_socket_, NotifyWindow(), FD_ACCEPT);
  // The system's largest backlog: links that come faster than the owner thread takes them wait
  // there, where a backlog of a few would drop them for the connecting side to try again later.
  WinsockCheck(Winsock().listen(listen_socket_, SOMAXCONN), false);
  listen_started_ = true;
}

LRESULT TjzWinsockProtocol::WindowProcedure(UINT message, WPARAM wparam, LPARAM lparam) {
  // Nothing may leave a window procedure: a step that fails is logged, and the link it was
  // working on is left to the keep-alive rule.
  try {
    if (message == SocketNotifyMessage) {
      HandleSocketEvent(static_cast<SOCKET>(wparam), lparam);
      return 0;
    }
    return TjzBaseCommsProtocol::WindowProcedure(message, wparam, lparam);
  } catch (const std::exception& e) {
    LogStringFmt("Notification error: %s", {std::string(e.what())});
  } catch (...) {
    LogString("Notification error");
  }
  return 0;
}

void TjzWinsockProtocol::HandleSocketEvent(SOCKET socket, LPARAM parameter) {
  if (SelectError(parameter) != 0) {
    SocketClosed(socket);
    waiting_for_write_ = false;
    return;
  }
  switch (SelectEvent(parameter)) {
    case FD_READ:
      ReadSocket(socket);
      break;
    case FD_WRITE:
      WriteReady(socket);
      break;
    case FD_ACCEPT:
      AcceptClient(socket);
      break;
    case FD_CONNECT:
      connecting_ = false;
      break;
    case FD_CLOSE:
      SocketClosed(socket);
      break;
    default:
      break;
  }
}

namespace {
// Holds a protocol's padlock for a scope.
class ProtocolLock {
 public:
  explicit ProtocolLock(const TjzBaseCommsProtocol& protocol) : protocol_(protocol) { protocol_.Lock(); }
  ~ProtocolLock() { protocol_.Unlock(); }
  ProtocolLock(const ProtocolLock&) = delete;
  ProtocolLock& operator=(const ProtocolLock&) = delete;

 private:
  const TjzBaseCommsProtocol& protocol_;
};
}  // namespace

TjzWinsockConnection* TjzWinsockProtocol::FindConnectionBySocket(SOCKET socket) const {
  ProtocolLock lock(*this);
  if (TjzList* index = SocketIndex(); index != nullptr) {
    std::intptr_t key = static_cast<std::intptr_t>(socket);
    int at = index->IndexOf(&key);
    if (at < 0) return nullptr;
    return static_cast<TjzWinsockConnection*>(static_cast<TjzIntListItem*>(index->Items(at))->ExtraData());
  }
  for (int i = 0; i < ConnectionCount(); ++i) {
    auto* connection = static_cast<TjzWinsockConnection*>(ConnectionAt(i));
    if (connection != nullptr && connection->Socket() == socket) return connection;
  }
  return nullptr;
}

namespace {
// The owner's hold on a link's received bytes, unless a caller's read has them: the caller is then
// told (`missed`) and hands the owner's step back when it lets go. Looked at twice, so that a
// caller letting go in between is not missed.
bool OwnerTakesReadLock(std::unique_lock<std::mutex>& buffer, std::atomic<bool>& missed) {
  if (buffer.try_lock()) return true;
  missed.store(true);
  return buffer.try_lock();
}
}  // namespace

void TjzWinsockProtocol::SocketClosed(SOCKET socket) {
  TjzWinsockConnection* connection = FindConnectionBySocket(socket);
  if (connection == nullptr) return;
  // The socket reports its end once everything before it has been received, but a caller reading
  // the link itself may still be taking that apart: the end waits until it lets go, which hands
  // the end back. What it leaves in the buffer is framed before the end, as the owner's own read
  // would have.
  bool held = false;
  {
    std::unique_lock<std::mutex> buffer(connection->read_lock_, std::defer_lock);
    if (!OwnerTakesReadLock(buffer, connection->owner_close_missed_)) return;
    held = connection->received_.Held() > 0;
  }
  if (held) {
    ReadStream(socket);
    connection = FindConnectionBySocket(socket);
    if (connection == nullptr) return;
  }
  connection->SetHangingUp(false);
  HangUp(connection);
}

void TjzWinsockProtocol::HangUp(TjzConnection* connection) {
  // What this thread only queued on the link still leaves first, as far as the socket takes it.
  if (auto* link = static_cast<TjzWinsockConnection*>(connection); link->corked_ && !link->Failed()) {
    TjzPadlockGuard hold(link->Padlock());
    link->DrainQueue();
  }
  TjzClientID client_id = connection->ClientID();
  HandleConnectionGone(connection);
  RemoveConnection(client_id);
}

void TjzWinsockProtocol::ReadSocket(SOCKET socket) {
  // Told apart by what this protocol knows of the socket, with no call to ask the socket itself: a
  // notification may name a socket closed meanwhile, which has nothing left to read.
  if (socket == datagram_socket_.load()) {
    ReadDatagram(socket);
  } else if (FindConnectionBySocket(socket) != nullptr) {
    ReadStream(socket);
  }
}

void TjzWinsockProtocol::ReadStream(SOCKET socket) {
  // No look at what is waiting first: the socket layer posts FD_READ only with data there, and a
  // receive that finds none (the data taken by an earlier read) takes nothing.
  TjzWinsockConnection* connection = FindConnectionBySocket(socket);
  if (connection == nullptr) {
    LogStringFmt("Could not find connection for socket %d", {static_cast<std::int64_t>(socket)});
    return;
  }
  if (connection->reading_) {
    // A message handler pumped messages: the outer read takes these bytes when it is done, so
    // that nothing moves the buffer under it.
    connection->read_again_ = true;
    return;
  }
  // A caller reading the link itself: it asks for this read again when it lets go.
  std::unique_lock<std::mutex> buffer(connection->read_lock_, std::defer_lock);
  if (!OwnerTakesReadLock(buffer, connection->owner_read_missed_)) return;
  PinConnection(connection);
  connection->reading_ = true;
  struct Unpin {
    TjzWinsockProtocol* protocol;
    TjzWinsockConnection* connection;
    std::unique_lock<std::mutex>& buffer;
    ~Unpin() {
      connection->reading_ = false;
      buffer.unlock();
      protocol->UnpinConnection(connection);
    }
  } unpin{this, connection, buffer};
  // One receive a notification, which takes what fits, and every whole message in the buffer is
  // framed. The receive enables the next notification: a link with more waiting gets exactly one,
  // queued behind those of the other links, so every link is served in turn. (Receiving again
  // here would leave one notification behind for every receive: a link that keeps sending would
  // fill the queue with its own and keep the others waiting ever longer.)
  connection->read_again_ = false;
  // A stop waits for no more than the message being read.
  if (!StopRequested()) {
    TjzReceiveBuffer& received = connection->received_;
    // A caller's read may have left the buffer full: what it holds is framed first.
    if (received.Held() > 0 && !FrameReceived(connection)) {
      DropFailedConnection(connection);
      return;
    }
    if (ReadHeld(connection)) {
      // Paused: the peer's bytes stay in the socket until the reading resumes.
    } else if (ReceiveMore(connection) == kNoRoom) {
      // Only messages that the receiver refused can fill the buffer; the link can go no further.
      FailConnection(connection, "receive buffer full");
    } else {
      // What a caller's read left in the buffer is framed too, even when nothing new came.
      if (received.Held() > 0) FrameReceived(connection);
      received.Settle();
    }
  }
  // A message handler pumped messages and took this link's notification meanwhile: it is given
  // back, behind the others, so that what came with it is read in turn.
  if (connection->read_again_ && !connection->Removed() && !connection->Failed())
    PostMessage(NotifyWindow(), SocketNotifyMessage, static_cast<WPARAM>(socket), FD_READ);
  DropFailedConnection(connection);
}

int TjzWinsockProtocol::ReceiveMore(TjzWinsockConnection* connection, bool again_while_growing) {
  TjzReceiveBuffer& received = connection->received_;
  int total = 0;
  for (;;) {
    const TjzFrame front = NextFrame(received.Data(), received.Held(), MaxMessageSize());
    int room = 0;
    char* at = reinterpret_cast<char*>(
        received.PrepareReceive(front.kind == TjzFrameKind::Partial ? front.length : 0, &room));
    if (room <= 0) return total > 0 ? total : kNoRoom;
    const bool can_grow = received.Capacity() < kSocketReceiveBufferSize;
    const int got = Winsock().recv(connection->Socket(), at, room, 0);
    received.Received(got == SOCKET_ERROR ? 0 : got);
    // What this call received is reported first; an end or error behind it shows at the next.
    if (got == SOCKET_ERROR || got == 0) return total > 0 ? total : got;
    total += got;
    if (got < room || !can_grow || !again_while_growing) return total;
  }
}

bool TjzWinsockProtocol::FrameReceived(TjzWinsockConnection* connection) {
  TjzReceiveBuffer& received = connection->received_;
  while (!StopRequested() && !ReadHeld(connection)) {
    // A link a caller's read found at fault delivers nothing more: the owner drops it.
    if (connection->Removed() || connection->Failed()) return false;
    const TjzFrame frame = NextFrame(received.Data(), received.Held(), MaxMessageSize());
    if (frame.kind == TjzFrameKind::Partial) break;
    if (frame.kind == TjzFrameKind::Malformed) {
      FailConnection(connection, Format("declared message length %d", {frame.length}));
      return false;
    }
    if (frame.kind == TjzFrameKind::Token) {
      received.Consume(kKeepAliveTokenSize);
      KeepAliveReceived(connection);
      continue;
    }
    // A message the receiver refused stays at the front.
    if (!ReceiveMessage(connection, received.Data(), frame.length)) break;
    if (connection->Removed() || connection->Failed()) return false;
    received.Consume(frame.length);
  }
  return !connection->Removed() && !connection->Failed();
}

void TjzWinsockProtocol::ReadDatagram(SOCKET socket) {
  std::uint32_t waiting = 0;
  if (Winsock().ioctlsocket(socket, FIONREAD, &waiting) == SOCKET_ERROR || waiting < 1) return;
  TjzSocketAddress from;
  std::memset(&from, 0, sizeof from);
  int from_length =
      sizeof from.in > sizeof from.ipx ? static_cast<int>(sizeof from.in) : static_cast<int>(sizeof from.ipx);
  int received = Winsock().recvfrom(socket, reinterpret_cast<char*>(datagram_buffer_), kDatagramBufferSize, 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_length);
  if (received == SOCKET_ERROR || received < 0) return;
  from.length = from_length;
  ReceiveDatagram(SocketAddressText(from), datagram_buffer_, received);
}

void TjzWinsockProtocol::WriteReady(SOCKET socket) {
  waiting_for_write_ = false;
  TjzWinsockConnection* connection = FindConnectionBySocket(socket);
  if (connection == nullptr) return;
  // Under the padlock: a send of another thread that has just met the full socket sets the flag
  // under it, and the notification its would-block armed may come before that; cleared first, the
  // flag would be set again behind it and the queue left waiting for a notification that came.
  TjzPadlockGuard guard(connection->Padlock());
  connection->SetWouldBlock(false);
  connection->DrainQueue();
}

void TjzWinsockProtocol::AcceptClient(SOCKET socket) {
  // Every link waiting at the notification is taken now, not one a notification: a burst of links
  // then waits neither for the notifications of one another nor in a full backlog, whose links
  // the connecting side's system only tries again a second or more later. The bound keeps a
  // flood of links from holding the owner thread from everything else; the last accept enables
  // the next notification, which takes the rest behind the other links' notifications.
  for (int taken = 0; taken < kMaxAcceptsPerNotification; ++taken) {
    if (!AcceptOne(socket)) return;
  }
}

bool TjzWinsockProtocol::AcceptOne(SOCKET socket) {
  SOCKET accepted = Winsock().accept(socket, nullptr, nullptr);
  if (accepted == INVALID_SOCKET) {
    // None waiting, or the listener failed; or no descriptor was free, and the socket layer closed
    // a waiting link at once: the next notification (the socket stays ready while links wait)
    // closes the next, as the system reports the shortage even with none waiting.
    if (Winsock().WSAGetLastError() == WSAEMFILE && !out_of_descriptors_) {
      out_of_descriptors_ = true;
      LogString("Out of descriptors: new links are closed at once until some are free.");
    }
    return false;
  }
  if (out_of_descriptors_) {
    out_of_descriptors_ = false;
    LogString("Descriptors are free again: new links are accepted.");
  }
  TjzWinsockConnection* connection = AdoptSocket(accepted);
  if (connection == nullptr) return true;
  const TjzClientID client_id = connection->ClientID();
  try {
    HandleClientAdded(client_id);
  } catch (...) {
    RemoveConnection(client_id);
    throw;
  }
  return true;
}

TjzWinsockConnection* TjzWinsockProtocol::AdoptSocket(SOCKET socket) {
  TjzWinsockConnection* connection = nullptr;
  try {
    connection = new TjzWinsockConnection(this, socket, address_kind_, NotifyWindow());
  } catch (...) {
    WinsockCloseSocket(socket);
    throw;
  }
  const TjzClientID client_id = connection->AssignIssuedClientID();
  bool added = false;
  try {
    added = AddConnection(connection);
  } catch (...) {
    connection->Free();  // in no list: still ours
    throw;
  }
  if (!added) {
    connection->Free();
    return nullptr;
  }
  try {
    connection->SelectEvents();
  } catch (...) {
    RemoveConnection(client_id);
    throw;
  }
  return connection;
}

bool TjzWinsockProtocol::WaitForWrite() {
  waiting_for_write_ = true;
  TickTimer timer;
  StartTimer(timer, kWaitForWriteMs);
  while (waiting_for_write_ && !TimerExpired(timer)) PumpMessages();
  return waiting_for_write_;
}

std::int32_t TjzWinsockProtocol::Call(std::string_view server_address, TjzClientID& client_id,
                                      int timeout_ms) {
  if (Listening()) throw EjzCommsException(GeneralStringTable, kErrorServerCannotCall);
  if (server_address.empty()) return kErrorCannotConnect;
  TjzSocketAddress server;
  std::uint16_t port = address_kind_ == kAddressKindIPXSPX ? kSPXStreamSocket : kTCPStreamPort;
  if (!MakeSocketAddress(address_kind_, server_address, port, server)) return kErrorCannotConnect;
  SOCKET socket = NewSocket(true);
  try {
    WinsockAsyncSelect(socket, NotifyWindow(), FD_CONNECT);
    connecting_ = true;
    WinsockCheck(Winsock().connect(socket, reinterpret_cast<const sockaddr*>(&server), server.length), false);
    TickTimer timer;
    StartTimer(timer, timeout_ms);
    DWORD attempt = GetTickCount();
    while (connecting_ && !TimerExpired(timer) && !WaitsAborted()) {
      if (GetTickCount() - attempt > kConnectRetryMs) {
        WinsockCheck(Winsock().connect(socket, reinterpret_cast<const sockaddr*>(&server), server.length),
                     true);
        attempt = GetTickCount();
      }
      PumpMessages();
    }
    if (connecting_) {
      connecting_ = false;
      WinsockCloseSocket(socket);
      return kErrorCannotConnect;
    }
  } catch (...) {
    connecting_ = false;
    WinsockCloseSocket(socket);
    throw;
  }
  TjzWinsockConnection* connection = AdoptSocket(socket);
  if (connection == nullptr) return kErrorCannotConnect;
  client_id = connection->ClientID();
  return 0;
}

std::int32_t TjzWinsockProtocol::SendMsg(TjzClientID client_id, const void* data, int length,
                                         bool need_lock) {
  return SendMsgView(client_id, TjzMessageView{data, length, nullptr, 0}, need_lock);
}

std::int32_t TjzWinsockProtocol::SendMsgView(TjzClientID client_id, const TjzMessageView& message,
                                             bool need_lock) {
  return SendMsgParts(client_id, &message, 1, need_lock);
}

std::int32_t TjzWinsockProtocol::SendMsgParts(TjzClientID client_id, const TjzMessageView* parts,
                                              std::size_t count, bool need_lock) {
  auto* connection = static_cast<TjzWinsockConnection*>(FindConnection(client_id));
  if (connection == nullptr) return kErrorConnectionLost;
  std::int64_t length = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (parts[i].Length() > 0) length += parts[i].Length();
  if (length <= 0) return 0;
  PinConnection(connection);
  const Unpin unpin(this, connection);
  if (count > 1 && connection->QueuedBytes() + length > SendQueueLimit()) {
    // Too much to queue at once: part by part, each written as far as the socket takes it, as a
    // part that fits the cap alone always was.
    for (std::size_t i = 0; i < count; ++i) {
      const std::int32_t code = SendMsgParts(client_id, parts + i, 1, need_lock);
      if (code != 0) return code;
    }
    return 0;
  }
  // Corked only well within the link's cap; otherwise the message is queued behind what waits and
  // all of it written together. What waits is written first only when the message would not fit
  // the cap beside it, so that the cap counts what the socket could not take.
  const std::int64_t cork = std::min<std::int64_t>(kCorkBytes, SendQueueLimit() / 2);
  const bool now = !Listening() || connection->QueuedBytes() + length > cork;
  if (now && connection->QueuedBytes() > 0 && connection->QueuedBytes() + length > SendQueueLimit()) {
    TjzPadlockGuard hold(connection->Padlock());
    connection->DrainQueue();
  }
  int result = connection->SendParts(parts, count, need_lock, now);
  if (result == 0 && !now && !connection->corked_) {
    // Kept pinned until it is written, so that a link that changes its id or goes meanwhile is
    // still found (and, gone, freed then).
    corked_.push_back(connection);
    PinConnection(connection);
    connection->corked_ = true;
  }
  if (result == WSAEWOULDBLOCK) {
    if (WaitForWrite()) {
      waiting_for_write_ = false;
      if (!connection->Removed()) {
        TjzPadlockGuard hold(connection->Padlock());
        connection->SetWouldBlock(false);
      }
    }
    return 0;
  }
  if (result == WSAENOBUFS) {
    FailConnection(connection, Format("its send queue would hold more than %d bytes",
                                      {static_cast<std::int64_t>(SendQueueLimit())}));
    DropFailedConnection(connection);
    return kErrorConnectionLost;
  }
  if (result != 0) {
    LogStringFmt("Unhandled Winsock Exception   %d", {result});
    return result;
  }
  return 0;
}

void TjzWinsockProtocol::FlushSends() {
  if (corked_.empty()) return;
  std::vector<TjzWinsockConnection*> links;
  links.swap(corked_);
  for (TjzWinsockConnection* connection : links) {
    connection->corked_ = false;
    if (!connection->Removed()) {
      TjzPadlockGuard hold(connection->Padlock());
      // What the socket cannot take now leaves with its write notification; a link whose socket
      // failed is reported by the socket layer as closed.
      const int result = connection->DrainQueue();
      if (result != 0 && result != WSAEWOULDBLOCK) LogStringFmt("Unhandled Winsock Exception   %d", {result});
    }
    UnpinConnection(connection);
  }
}

bool TjzWinsockProtocol::SendPartsFromCaller(TjzClientID client_id, const std::vector<TjzMessageView>& parts,
                                             std::int32_t* code) {
  std::int64_t total = 0;
  for (const TjzMessageView& part : parts) {
    if (part.Length() <= 0) return false;
    total += part.Length();
  }
  if (total == 0) return false;
  // Pinned, the connection stays while it is used here; found without the protocol's padlock, so
  // that the links' sends from their own threads do not queue on it.
  auto* connection = static_cast<TjzWinsockConnection*>(PinLink(client_id));
  if (connection == nullptr) return false;
  const Unpin unpin(this, connection);
  // Under the connection's padlock the end of the link cannot slip in between: either its callback
  // has run (and this request, pending already, would never hear of it) or it runs after the send.
  // Every send of a whole message holds it, the keep-alive walk's tokens too.
  TjzPadlockGuard hold(connection->Padlock());
  if (connection->Removed() || connection->Failed()) return false;
  if (connection->GoneNotified()) return false;
  // A queue that cannot take the whole message drops the link: the owner's business.
  if (connection->QueuedBytes() + total > SendQueueLimit()) return false;
  // All parts queued together and written in one gathering send as far as the socket takes them;
  // what it cannot take now stays queued and leaves with the owner's write notification.
  const int result = connection->SendParts(parts.data(), parts.size(), false);
  if (result == 0 || result == WSAEWOULDBLOCK) {
    *code = 0;
    return true;
  }
  *code = result;
  // Nothing may throw from here: the caller would take the message as unsent and hand it to the
  // owner, when its handed-over bytes may be scrambled already.
  try {
    LogStringFmt("Unhandled Winsock Exception   %d", {result});
  } catch (...) {
    // Only the log line is lost: the send's code reaches the caller all the same.
  }
  return true;
}

bool TjzWinsockProtocol::ReadHeld(TjzWinsockConnection* connection) {
  if (!connection->read_paused_.load(std::memory_order_acquire)) return false;
  connection->read_held_.store(true, std::memory_order_release);
  // A resume between the two looks may not have seen the hold: it is looked at again, and a
  // notification asked for twice finds nothing the second time.
  if (connection->read_paused_.load(std::memory_order_acquire)) return true;
  connection->read_held_.store(false, std::memory_order_release);
  return false;
}

bool TjzWinsockProtocol::PauseReading(TjzClientID client_id) {
  ProtocolLock lock(*this);
  auto* connection = static_cast<TjzWinsockConnection*>(FindConnection(client_id));
  if (connection == nullptr || connection->Removed()) return false;
  connection->read_paused_.store(true, std::memory_order_release);
  return true;
}

void TjzWinsockProtocol::ResumeReading(TjzClientID client_id) {
  ProtocolLock lock(*this);
  auto* connection = static_cast<TjzWinsockConnection*>(FindConnection(client_id));
  if (connection == nullptr) return;
  connection->read_paused_.store(false, std::memory_order_release);
  if (connection->read_held_.exchange(false, std::memory_order_acq_rel) && !connection->Removed())
    PostMessage(NotifyWindow(), SocketNotifyMessage, static_cast<WPARAM>(connection->Socket()), FD_READ);
}

SOCKET TjzWinsockProtocol::SocketOf(TjzClientID client_id) const {
  ProtocolLock lock(*this);
  auto* connection = static_cast<TjzWinsockConnection*>(FindConnection(client_id));
  return connection == nullptr || connection->Removed() ? INVALID_SOCKET : connection->Socket();
}

void TjzWinsockProtocolTesting::OwnerMet(const TjzWinsockProtocol& protocol, TjzClientID client_id, bool* end,
                                         bool* read) {
  ProtocolLock lock(protocol);
  auto* connection = static_cast<TjzWinsockConnection*>(protocol.FindConnection(client_id));
  *end = connection == nullptr || connection->Removed() || connection->owner_close_missed_.load();
  *read = connection != nullptr && connection->owner_read_missed_.load();
}

int TjzWinsockProtocolTesting::ReceiveBufferBytes(const TjzWinsockProtocol& protocol, TjzClientID client_id) {
  ProtocolLock lock(protocol);
  auto* connection = static_cast<TjzWinsockConnection*>(protocol.FindConnection(client_id));
  if (connection == nullptr) return -1;
  const std::lock_guard<std::mutex> buffer(connection->read_lock_);
  return connection->received_.Capacity();
}

bool TjzWinsockProtocol::ReadRepliesFromCaller(TjzClientID client_id, const CallerTake& take,
                                               bool* owner_reading, const CallerDeliver& deliver) {
  if (owner_reading != nullptr) *owner_reading = false;
  auto* connection = static_cast<TjzWinsockConnection*>(PinLink(client_id));
  if (connection == nullptr) return false;
  const Unpin unpin(this, connection);
  bool read = false;
  bool leave_to_owner = false;
  bool ended = false;
  // On every way out, a raise from the caller's steps or a receive too, and after the read lock
  // is let go: done reading here for now (something left to the owner, the owner reading, the
  // end), the owner takes the link's reads back at once, and reads on after a notification it
  // could not take while this read held the buffer, or what this read left.
  const ScopeGuard hand_back([&] {
    if (!read || leave_to_owner || ended) ws2::LeaveReadsToOwner(connection->Socket());
    if ((connection->owner_read_missed_.exchange(false) || leave_to_owner) && !connection->Removed())
      PostMessage(NotifyWindow(), SocketNotifyMessage, static_cast<WPARAM>(connection->Socket()), FD_READ);
    // The end, after what came before it.
    if (connection->owner_close_missed_.exchange(false) && !connection->Removed())
      PostMessage(NotifyWindow(), SocketNotifyMessage, static_cast<WPARAM>(connection->Socket()), FD_CLOSE);
  });
  {
    std::unique_lock<std::mutex> buffer(connection->read_lock_, std::try_to_lock);
    if (buffer.owns_lock() && !connection->Removed() && !connection->Failed()) {
      read = true;
      // Until the read is done, what is in the buffer and behind it is the owner's.
      leave_to_owner = true;
      TjzReceiveBuffer& received = connection->received_;
      bool refused = false;
      // Received and taken apart in turns, one receive a turn, while the receives fill their room:
      // a reply of many parts that has come is read in this one wake-up, and when the buffer grows
      // it holds no more than the start of a message to carry over. Bounded, so that a peer that
      // keeps sending cannot keep the caller here; the caller's next wait finds the rest at once.
      for (int turn = 0; turn < kCallerTurnsAtMost && !ended && !refused; ++turn) {
        const int got = ReceiveMore(connection, false);
        // The link has ended (or failed): the owner hears of it from its own watch.
        if (got == 0 || (got == SOCKET_ERROR && Winsock().WSAGetLastError() != WSAEWOULDBLOCK)) ended = true;
        while (!StopRequested()) {
          const TjzFrame frame = NextFrame(received.Data(), received.Held(), MaxMessageSize());
          if (frame.kind == TjzFrameKind::Partial) break;
          // Keep-alive tokens are the owner's, and so is a frame that breaks the rules: the owner
          // finds the error when it reads on.
          if (frame.kind != TjzFrameKind::Message) {
            refused = true;
            break;
          }
          // One copy of the code table for the message's header and its data.
          std::uint8_t table[kCodeTableSize];
          connection->CopyCodeTable(table);
          std::uint8_t header[kCallerHeaderBytes];
          std::memcpy(header, received.Data(), sizeof header);
          ScrambleBytes(table, header, sizeof header);
          if (!take(header, frame.length)) {
            refused = true;
            break;
          }
          std::uint8_t* message = received.Data();
          connection->MessageReceived(false);
          // Only the count moves: the bytes stay where they are until the next receive.
          received.Consume(frame.length);
          if (deliver) {
            // Unscrambled on the way to where the taker puts the data: no pass over it in place.
            deliver(TjzCallerMessage(header, message, frame.length, table));
          } else {
            ScrambleBytes(table, message, frame.length);
            if (OnReceiveMsg) OnReceiveMsg(this, client_id, message, frame.length);
          }
          if (connection->Removed() || connection->Failed()) break;
        }
        if (got <= 0 || !received.LastFilled() || StopRequested() || connection->Removed() ||
            connection->Failed())
          break;
      }
      received.Settle();
      // A message refused, and all behind it, is the owner's; the start of one waits for the next read.
      leave_to_owner = refused || connection->Failed();
    }
  }
  if (owner_reading != nullptr) *owner_reading = !read && !connection->Removed() && !connection->Failed();
  return read && !leave_to_owner && !ended;
}

void TjzWinsockProtocol::StartReceiveDatagrams() {
  if (receiving_datagrams_) return;
  SOCKET socket = NewSocket(false);
  try {
    if (address_kind_ == kAddressKindIPXSPX) {
      std::int32_t on = -1;
      WinsockSetSockOpt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    std::uint16_t port;
    if (address_kind_ == kAddressKindIPXSPX) {
      port = Listening() ? kIPXServerDatagramSocket : kIPXClientDatagramSocket;
    } else {
      port = Listening() ? kTCPServerDatagramPort : kTCPClientDatagramPort;
    }
    TjzSocketAddress local = LocalSocketAddress(port);
    WinsockCheck(Winsock().bind(socket, reinterpret_cast<const sockaddr*>(&local), local.length), false);
    // Known before its first notification, which the owner thread tells by it.
    datagram_socket_ = socket;
    WinsockAsyncSelect(socket, NotifyWindow(), FD_READ | FD_WRITE);
  } catch (...) {
    datagram_socket_ = INVALID_SOCKET;
    WinsockCloseSocket(socket);
    throw;
  }
  receiving_datagrams_ = true;
}

void TjzWinsockProtocol::StopReceiveDatagrams() {
  if (!receiving_datagrams_) return;
  WinsockCloseSocket(datagram_socket_.exchange(INVALID_SOCKET));
  receiving_datagrams_ = false;
}

void TjzWinsockProtocol::SendDatagram(std::string_view address, const void* data, int length) {
  std::uint16_t port;
  if (address_kind_ == kAddressKindIPXSPX) {
    port = Listening() ? kIPXClientDatagramSocket : kIPXServerDatagramSocket;
  } else {
    port = Listening() ? kTCPClientDatagramPort : kTCPServerDatagramPort;
  }
  TjzSocketAddress to;
  bool broadcast = address.empty();
  if (broadcast) {
    std::memset(&to, 0, sizeof to);
    if (address_kind_ == kAddressKindIPXSPX) {
      to.ipx.sa_family = AF_IPX;
      std::memset(to.ipx.sa_nodenum, 0xFF, sizeof to.ipx.sa_nodenum);
      to.ipx.sa_socket = ws2::htons(port);
      to.length = sizeof(sockaddr_ipx);
    } else {
      to.in.sin_family = AF_INET;
      to.in.sin_port = ws2::htons(port);
      to.in.sin_addr.s_addr = INADDR_BROADCAST;
      to.length = sizeof(sockaddr_in);
    }
  } else if (!MakeSocketAddress(address_kind_, address, port, to)) {
    return;
  }
  SOCKET socket = NewSocket(false);
  struct Closer {
    SOCKET socket;
    ~Closer() { WinsockCloseSocket(socket); }
  } closer{socket};
  if (broadcast) {
    std::int32_t on = -1;
    WinsockSetSockOpt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  // Sent from this host's own address, where the answers are listened for; left to the system
  // when that address cannot be bound.
  TjzSocketAddress local = LocalSocketAddress(0);
  Winsock().bind(socket, reinterpret_cast<const sockaddr*>(&local), local.length);
  WinsockCheck(Winsock().sendto(socket, static_cast<const char*>(data), length, 0,
                                reinterpret_cast<const sockaddr*>(&to), to.length),
               false);
}

void TjzWinsockProtocol::GetServerNames(TStrings* list, int timeout_ms) {
  if (list == nullptr) return;
  StartReceiveDatagrams();
  {
    TjzPadlockGuard guard(datagram_padlock_);
    collecting_names_ = true;
    server_names_->Clear();
  }
  struct EndCollecting {
    TjzWinsockProtocol* protocol;
    ~EndCollecting() {
      {
        TjzPadlockGuard guard(protocol->datagram_padlock_);
        protocol->collecting_names_ = false;
      }
      try {
        protocol->StopReceiveDatagrams();
      } catch (...) {
        // Closing never raises; nothing may leave a destructor.
      }
    }
  } end{this};
  list->Clear();
  TickTimer timer;
  StartTimer(timer, timeout_ms);
  std::uint8_t request[kServerNameRequestSize] = {kServerNameRequest, 0, 0, 0};
  SendDatagram("", request, kServerNameRequestSize);
  // At least one pump; a time-out of 0 or less would otherwise never end.
  do {
    PumpMessages();
  } while (timeout_ms > 0 && !TimerExpired(timer));
  TjzPadlockGuard guard(datagram_padlock_);
  list->Assign(server_names_);
}

void TjzWinsockProtocol::ReceiveDatagram(std::string_view sender, const void* datagram, int length) {
  TjzBaseCommsProtocol::ReceiveDatagram(sender, datagram, length);
  const auto* bytes = static_cast<const std::uint8_t*>(datagram);
  TjzPadlockGuard guard(datagram_padlock_);
  if (collecting_names_) {
    // An answer: the name's length byte at offset 4; only the bytes received are read.
    if (length < 5 || jzbytes::GetI32(bytes) != kServerNameReply) return;
    int name_length = bytes[4];
    if (name_length > 31) name_length = 31;
    if (name_length > length - 5) name_length = length - 5;
    std::string_view name(reinterpret_cast<const char*>(bytes) + 5, static_cast<std::size_t>(name_length));
    server_names_->Add(CombineServerName(name, sender).Str());
    return;
  }
  if (length != kServerNameRequestSize || jzbytes::GetI32(bytes) != kServerNameRequest) return;
  std::uint8_t reply[kServerNameReplySize] = {};
  reply[0] = kServerNameReply;
  ShortStr<31> name(GetServerName());
  ShortStr<31> net_name(GetNetName());
  std::memcpy(reply + 4, name.Raw(), 32);
  std::memcpy(reply + 36, net_name.Raw(), 32);
  SendDatagram(sender, reply, kServerNameReplySize);
}

// ---------------------------------------------------------------------------------------------
// TjzTCPIPProtocol and TjzIPXSPXProtocol

namespace {
TjzBaseCommsProtocol* CreateTCPIP(std::string_view server_address, bool listening) {
  return new TjzTCPIPProtocol(server_address, listening);
}
TjzBaseCommsProtocol* CreateIPXSPX(std::string_view server_address, bool listening) {
  return new TjzIPXSPXProtocol(server_address, listening);
}
}  // namespace

TjzTCPIPProtocol::TjzTCPIPProtocol(std::string_view server_address, bool listening)
    : TjzWinsockProtocol(server_address, listening, kAddressKindTCPIP) {}

const TjzProtocolClass& TjzTCPIPProtocol::ProtocolClass() {
  static const TjzProtocolClass kClass{"TCP/IP (JZ)", &TjzTCPIPProtocol::ClassSupported, &CreateTCPIP};
  return kClass;
}

bool TjzTCPIPProtocol::ClassSupported() {
  return LoadWinsock() && (SupportedFamilies() & wfTCPIP) != 0;
}

TjzIPXSPXProtocol::TjzIPXSPXProtocol(std::string_view server_address, bool listening)
    : TjzWinsockProtocol(server_address, listening, kAddressKindIPXSPX) {}

const TjzProtocolClass& TjzIPXSPXProtocol::ProtocolClass() {
  static const TjzProtocolClass kClass{"IPX/SPX (JZ)", &TjzIPXSPXProtocol::ClassSupported, &CreateIPXSPX};
  return kClass;
}

bool TjzIPXSPXProtocol::ClassSupported() {
  return LoadWinsock() && (SupportedFamilies() & wfIPXSPX) != 0;
}
