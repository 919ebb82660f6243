// The protocols unit, its same-machine side: links between processes of one machine over the
// process bus, and the protocol that finds, opens and serves them.

#include "engine/jzllprot.h"

#include <cstring>

#include "classlib/strings.h"
#include "engine/jzllexcp.h"
#include "engine/jzllwsck.h"
#include "platform/bytes.h"
#include "platform/crossproc.h"
#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/threads.h"
#include "platform/tick.h"

// ---------------------------------------------------------------------------------------------
// The same-machine protocol

namespace {

std::uint32_t WindowProcess(HWND window) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window) >> 32);
}

// Mixed into this process's client ids of the same-machine protocol: a server knows every link by
// the id its client chose, and every process issues its ids from 1. The ids stay below the high
// bit, as a client's ids before its log-in do (a server gives ids with it set).
constexpr std::uint32_t kClientIdBits = 0x7FFFFFFF;

std::uint32_t ClientIdSalt() {
  static const std::uint32_t salt = [] {
    std::uint32_t value = 0;
    if (!Os().random_bytes(&value, sizeof value)) value = Os().process_id() * 2654435761u;
    return value & kClientIdBits;
  }();
  return salt;
}

// REQUIRES: the protocol's owner thread (nothing else adds links meanwhile).
TjzClientID AssignSingleUserClientID(TjzBaseCommsProtocol* protocol, TjzConnection* connection) {
  for (;;) {
    const TjzClientID id = (connection->AssignIssuedClientID() ^ ClientIdSalt()) & kClientIdBits;
    // 0 is "none"; a link already registered under the id would refuse this one.
    if (id == 0 || protocol->FindConnection(id) != nullptr) continue;
    connection->SetClientID(id);
    return id;
  }
}

TjzBaseCommsProtocol* CreateSingleUser(std::string_view server_address, bool listening) {
  return new TjzSingleUserProtocol(server_address, listening);
}

bool SingleUserSupported() {
  return true;
}

}  // namespace

TjzSingleUserConnection::TjzSingleUserConnection(TjzSingleUserProtocol* protocol, HWND partner_window)
    : TjzConnection(protocol),
      partner_window_(partner_window),
      send_buffer_(std::make_unique<std::uint8_t[]>(kSingleUserMaxMessageSize)) {}

void TjzSingleUserConnection::BeforeDestruction() {
  if (HangingUp() && partner_window_ != nullptr && IsWindow(partner_window_)) {
    DWORD error = 0;
    if (Deliver(kSingleUserHangUp, nullptr, 0, &error) == Delivery::Failed)
      Protocol()->LogStringFmt("Error %d sending message via SUP connection: %s",
                               {error, SysErrorMessage(error)});
  }
  TjzConnection::BeforeDestruction();
}

void TjzSingleUserConnection::AddToSocketList(TjzList* list) {
  auto* item = new TjzIntListItem(
      static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(partner_window_)), false);
  item->SetExtraData(this);
  list->InsertOrFree(item);
}

void TjzSingleUserConnection::RemoveFromSocketList(TjzList* list) {
  std::intptr_t key = static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(partner_window_));
  int index = list->IndexOf(&key);
  if (index >= 0 && static_cast<TjzIntListItem*>(list->Items(index))->ExtraData() == this)
    list->DeleteAt(index);
}

TjzSingleUserConnection::Delivery TjzSingleUserConnection::Deliver(std::uint32_t tag,
                                                                   const std::uint8_t* data, int length,
                                                                   DWORD* error, HWND noticing) {
  COPYDATASTRUCT record{tag, static_cast<DWORD>(length),
                        length > 0 ? const_cast<std::uint8_t*>(data) : nullptr};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      // A window that is gone will not take a second try either.
      if (!IsWindow(partner_window_)) return Delivery::PartnerGone;
      Sleep(kSingleUserRetryPauseMs);
    }
    DWORD_PTR answer = 0;
    // Answered once queued for the partner's thread, so that two ends sending to each other at the
    // same moment never wait on each other (a plain send would hold both for its time-out).
    // A server does not wait for its clients' buses to answer: a client that is slow to read costs
    // it no round trip (what its bus refuses, a window gone, shows in the next send).
    // A caller's request whose refusal is noticed later does not wait either: the refusal ends it.
    const UINT queue_only = Protocol()->Listening() ? SMTO_QUEUEONLY : 0;
    const LRESULT sent =
        noticing != nullptr
            ? QueueCopyDataNoticingRefusal(noticing, partner_window_, static_cast<WPARAM>(ClientID()),
                                           &record, kSingleUserSendTimeoutMs, &answer)
            : SendCopyData(partner_window_, static_cast<WPARAM>(ClientID()), &record,
                           SMTO_BLOCK | SMTO_ABORTIFHUNG | queue_only, kSingleUserSendTimeoutMs, &answer);
    if (sent != 0) {
      if (answer == 0) return Delivery::Delivered;
      *error = ERROR_INVALID_DATA;  // taken, but answered otherwise than a partner does
    } else {
      *error = GetLastError();
    }
  }
  return IsWindow(partner_window_) ? Delivery::Failed : Delivery::PartnerGone;
}

std::int32_t TjzSingleUserConnection::Send(const void* data, int length, bool need_lock) {
  // A partner that is gone refuses the delivery, which then finds it gone: no look of its own first.
  if (need_lock) Lock();
  struct Unlocker {
    TjzSingleUserConnection* connection;
    bool locked;
    ~Unlocker() {
      if (locked) connection->Unlock();
    }
  } unlocker{this, need_lock};
  std::memcpy(send_buffer_.get(), data, static_cast<std::size_t>(length));
  Protocol()->ScrambleMessage(this, send_buffer_.get(), length);
  DWORD error = 0;
  const Delivery delivery = Deliver(kSingleUserData, send_buffer_.get(), length, &error);
  return Delivered(delivery, error);
}

std::int32_t TjzSingleUserConnection::SendFromCaller(const TjzMessageView& message) {
  thread_local std::vector<std::uint8_t> buffer;
  const int length = message.Length();
  if (buffer.size() < static_cast<std::size_t>(length)) buffer.resize(static_cast<std::size_t>(length));
  Protocol()->CopyScrambled(this, message, buffer.data());
  DWORD error = 0;
  const auto* protocol = static_cast<const TjzSingleUserProtocol*>(Protocol());
  const Delivery delivery =
      Deliver(kSingleUserData, buffer.data(), length, &error, protocol->NoticingRefusals());
  return Delivered(delivery, error);
}

std::int32_t TjzSingleUserConnection::Delivered(Delivery delivery, DWORD error) {
  switch (delivery) {
    case Delivery::Delivered:
      return 0;
    case Delivery::PartnerGone:
      return kErrorConnectionLost;
    case Delivery::Failed:
      break;
  }
  Protocol()->LogStringFmt("Error %d sending message via SUP connection: %s",
                           {error, SysErrorMessage(error)});
  return kErrorTransport;
}

const TjzProtocolClass& TjzSingleUserProtocol::ProtocolClass() {
  static const TjzProtocolClass kClass{"Single User (JZ)", &SingleUserSupported, &CreateSingleUser};
  return kClass;
}

TjzSingleUserProtocol::TjzSingleUserProtocol(std::string_view server_address, bool listening)
    : TjzBaseCommsProtocol(server_address, listening),
      connect_request_msg_(RegisterWindowMessage(kSingleUserConnectRequest)),
      find_partner_msg_(RegisterWindowMessage(kSingleUserFindPartner)) {
  SetMaxMessageSize(kSingleUserMaxMessageSize);
  // Without them the two messages would read as WM_NULL, which the transport posts to wake its thread.
  if (connect_request_msg_ == 0 || find_partner_msg_ == 0)
    throw EjzCommsException(GeneralStringTable, kErrorNoNotifyWindow);
}

TjzSingleUserProtocol::~TjzSingleUserProtocol() {
  StopTakingFromBus();
  FreeConnections();
  if (bus_started_) StopSameMachineBus();
}

void TjzSingleUserProtocol::BeforeDestruction() {
  // No reader delivers to a protocol that is going (this waits for one that is at it).
  StopTakingFromBus();
  FreeConnections();
  TjzBaseCommsProtocol::BeforeDestruction();
}

void TjzSingleUserProtocol::StopTakingFromBus() {
  // First: a caller's record sent from now on waits for its answer again.
  if (const HWND window = noticing_.exchange(nullptr); window != nullptr)
    SetSameMachineRefusalTake(window, BusRefusalTake());
  if (taking_for_ == nullptr) return;
  SetSameMachineCopyTake(taking_for_, BusCopyTake());
  taking_for_ = nullptr;
}

void TjzSingleUserProtocol::SetRequestRefused(LinkRefused refused) {
  link_refused_ = std::move(refused);
}

void TjzSingleUserProtocol::RefusedByBus(HWND target, WPARAM client_id, std::uintptr_t tag,
                                         const unsigned char* head, DWORD head_size, DWORD error) {
  if (tag != kSingleUserData || client_id == 0 || client_id > 0xFFFFFFFFu) return;
  const auto link = static_cast<TjzClientID>(client_id);
  auto* connection = static_cast<TjzSingleUserConnection*>(PinLink(link));
  if (connection == nullptr) return;  // gone already, and its requests with it
  const Unpin unpin(this, connection);
  if (connection->PartnerWindow() != target) return;
  LogStringFmt("Error %d sending message via SUP connection: %s", {error, SysErrorMessage(error)});
  if (error == ERROR_INVALID_WINDOW_HANDLE) {
    // The partner is gone: the owner ends the link as lost, and every request of it with it.
    PostMessage(NotifyWindow(), kSingleUserLinkFailedMessage, static_cast<WPARAM>(link),
                kSingleUserPartnerGone);
    return;
  }
  // Not taken (its owner's queue full): the request it belongs to ends, the link stays.
  if (head_size < static_cast<DWORD>(kMessageHeaderSize)) return;
  std::uint8_t header[kMessageHeaderSize];
  std::memcpy(header, head, sizeof header);
  std::uint8_t table[kCodeTableSize];
  connection->CopyCodeTable(table);
  ScrambleBytes(table, header, sizeof header);
  if (jzbytes::GetU32(header + 12) != link) return;
  link_refused_(link, jzbytes::GetU32(header + 16), error);
}

void TjzSingleUserProtocol::SetCallerTakers(LinkTake take, LinkDeliver deliver) {
  link_take_ = std::move(take);
  link_deliver_ = std::move(deliver);
}

// A link's records both ways carry its id as their wParam, which picks the lane they go by.
int TjzSingleUserProtocol::WaitReadingFromCaller(TjzClientID link, HANDLE event, DWORD ms) {
  if (taking_for_ == nullptr) return -1;
  return WaitReadingSameMachineBusLane(static_cast<WPARAM>(link), event, ms);
}

int TjzSingleUserProtocol::WaitReadingAnyFromCaller(TjzClientID link, const HANDLE* events, DWORD count,
                                                    DWORD ms) {
  if (taking_for_ == nullptr) return -1;
  return WaitReadingSameMachineBusLaneForAny(static_cast<WPARAM>(link), events, count, ms);
}

bool TjzSingleUserProtocol::OfferedOnLinkLane() const {
  return ReadingSameMachineBusLane();
}

void TjzSingleUserProtocol::SetListenerTake(LinkOffer offer) {
  listener_take_ = std::move(offer);
}

bool TjzSingleUserProtocol::TakeFromBus(DWORD source_process, WPARAM client_id, std::uintptr_t tag,
                                        std::uint8_t* data, DWORD size) {
  // Only whole messages of a link; whatever fails a check is the owner's, which logs and drops it.
  if (tag != kSingleUserData || data == nullptr || size < static_cast<DWORD>(kMessageHeaderSize) ||
      size > static_cast<DWORD>(MaxMessageSize()) || static_cast<DWORD>(jzbytes::GetI32(data + 4)) != size ||
      client_id == 0 || client_id > 0xFFFFFFFFu)
    return false;
  const auto link = static_cast<TjzClientID>(client_id);
  auto* connection = static_cast<TjzSingleUserConnection*>(PinLink(link));
  if (connection == nullptr) return false;
  const Unpin unpin(this, connection);
  if (source_process != WindowProcess(connection->PartnerWindow())) return false;
  std::uint8_t table[kCodeTableSize];
  connection->CopyCodeTable(table);
  std::uint8_t header[kMessageHeaderSize];
  std::memcpy(header, data, sizeof header);
  ScrambleBytes(table, header, sizeof header);
  if (Listening()) {
    // A request handed on to the thread that serves its link (never served here).
    if (!listener_take_(link, TjzCallerMessage(header, data, static_cast<int>(size), table))) return false;
    connection->MessageReceived(false);
    return true;
  }
  if (!link_take_(link, header, static_cast<int>(size))) return false;
  connection->MessageReceived(false);
  link_deliver_(link, TjzCallerMessage(header, data, static_cast<int>(size), table));
  // A fault the delivery found marked the link failed: the owner drops it (and ends what waits).
  if (connection->Failed() && !connection->Removed())
    PostMessage(NotifyWindow(), kSingleUserLinkFailedMessage, static_cast<WPARAM>(link), 0);
  return true;
}

void TjzSingleUserProtocol::FreeConnections() {
  // Each link still held tells its partner (HangingUp is True unless it was lost), while the bus
  // that carries the notice still runs.
  for (int count = ConnectionCount(); count > 0; count = ConnectionCount()) {
    RemoveConnection(ClientIDAt(count - 1));
    if (ConnectionCount() >= count) break;  // cannot happen; never loop for ever
  }
}

void TjzSingleUserProtocol::InitializeProtocol() {
  if (!bus_started_) {
    bus_started_ = StartSameMachineBus() != FALSE;
    if (!bus_started_) {
      const DWORD error = GetLastError();
      std::string directory = DefaultRendezvousDirectory();
      while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
      const std::string fault = error == ERROR_ACCESS_DENIED ? RendezvousDirectoryFault(directory) : "";
      if (!fault.empty())
        LogStringFmt("Could not open the link to other processes: %s; only this process is reached.",
                     {fault});
      else
        LogStringFmt(
            "Could not open the link to other processes (error %d: %s); only this process is reached.",
            {error, SysErrorMessage(error)});
    }
  }
  if (!CreateNotifyWindow()) {
    LogString("Could not create notification window.");
    throw EjzCommsException(GeneralStringTable, kErrorNoNotifyWindow);
  }
  // A server's owner thread reads its clients' datagrams itself, in its waits.
  if (bus_started_ && Listening()) ReadSameMachineBusInWaits(true);
  const bool takes = Listening() ? static_cast<bool>(listener_take_) : link_take_ && link_deliver_;
  if (bus_started_ && takes && taking_for_ == nullptr) {
    taking_for_ = NotifyWindow();
    SetSameMachineCopyTake(taking_for_,
                           [this](DWORD source, HWND, WPARAM wparam, ULONG_PTR tag, unsigned char* data,
                                  DWORD size) { return TakeFromBus(source, wparam, tag, data, size); });
    if (link_refused_) {
      SetSameMachineRefusalTake(taking_for_, [this](HWND target, WPARAM wparam, ULONG_PTR tag,
                                                    const unsigned char* head, DWORD head_size, DWORD error) {
        RefusedByBus(target, wparam, tag, head, head_size, error);
      });
      noticing_.store(taking_for_, std::memory_order_release);
    }
  }
}

bool TjzSingleUserProtocol::CreateNotifyWindow() {
  return MakeNotifyWindow();
}

std::int32_t TjzSingleUserProtocol::Call(std::string_view server_address, TjzClientID& client_id,
                                         int timeout_ms) {
  if (Listening()) throw EjzCommsException(GeneralStringTable, kErrorServerCannotCall);
  auto* connection = new TjzSingleUserConnection(this, nullptr);
  const TjzClientID id = AssignSingleUserClientID(this, connection);
  HWND asked = nullptr;
  HWND partner = nullptr;
  try {
    partner = FindPartner(id, timeout_ms, &asked);
  } catch (...) {
    connection->Free();
    throw;
  }
  if (partner != nullptr) {
    connection->SetPartnerWindow(partner);
    bool added = false;
    try {
      added = AddConnection(connection);
    } catch (...) {
      // In no list: its end tells the partner, which took the link, that it is gone again.
      connection->Free();
      throw;
    }
    if (added) {
      client_id = id;
      return 0;
    }
  }
  // A server that was asked may have taken the link all the same (an answer that came too late):
  // the notice that the connection's end sends lets it go again.
  connection->SetPartnerWindow(asked);
  connection->Free();
  return kErrorCannotConnect;
}

HWND TjzSingleUserProtocol::FindPartner(TjzClientID client_id, int timeout_ms, HWND* asked) {
  *asked = nullptr;
  partner_found_ = nullptr;
  const HWND own = NotifyWindow();
  const DWORD timeout = timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 0;
  PostMessage(HWND_BROADCAST, find_partner_msg_, reinterpret_cast<WPARAM>(own), kSingleUserAck);
  const DWORD start = GetTickCount();
  DWORD last_broadcast = start;
  // Elapsed times, not deadlines: the tick count may wrap meanwhile.
  while (GetTickCount() - start < timeout && partner_found_ == nullptr && !WaitsAborted()) {
    MSG msg;
    if (PeekMessage(&msg, own, kPartnerAnswerMessage, kPartnerAnswerMessage, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    } else if (GetTickCount() - last_broadcast > kFindPartnerRebroadcastMs) {
      PostMessage(HWND_BROADCAST, find_partner_msg_, reinterpret_cast<WPARAM>(own), kSingleUserAck);
      last_broadcast = GetTickCount();
    }
    if (partner_found_ == nullptr) PumpMessages();
  }
  const HWND partner = partner_found_;
  if (partner == nullptr) return nullptr;
  *asked = partner;
  DWORD_PTR answer = 0;
  auto ask = [&] {
    return SendMessageTimeout(partner, connect_request_msg_, static_cast<WPARAM>(client_id),
                              reinterpret_cast<LPARAM>(own), SMTO_BLOCK | SMTO_ABORTIFHUNG, timeout,
                              &answer) != 0;
  };
  if (!ask()) return nullptr;
  if (answer == kSingleUserAck) return partner;
  if (ask() && answer == kSingleUserAck) return partner;
  const DWORD error = GetLastError();
  LogStringFmt("Error %d when finding SUP partner: %s", {error, SysErrorMessage(error)});
  return nullptr;
}

std::int32_t TjzSingleUserProtocol::SendMsg(TjzClientID client_id, const void* data, int length,
                                            bool need_lock) {
  auto* connection = static_cast<TjzSingleUserConnection*>(FindConnection(client_id));
  if (connection == nullptr) return kErrorConnectionLost;
  if (length <= 0) return 0;
  if (length > MaxMessageSize()) {
    LogStringFmt("Message size %d too large.", {length});
    return kErrorTransport;
  }
  PinConnection(connection);
  const Unpin unpin(this, connection);
  const std::int32_t result = connection->Send(data, length, need_lock);
  if (result == kErrorConnectionLost && !connection->Removed()) {
    // The partner is gone: the link is lost now, not after the keep-alive runs out.
    connection->SetHangingUp(false);
    HangUp(connection);
  }
  return result;
}

bool TjzSingleUserProtocol::SendPartsFromCaller(TjzClientID client_id,
                                                const std::vector<TjzMessageView>& parts,
                                                std::int32_t* code) {
  if (parts.empty()) return false;
  for (const TjzMessageView& part : parts)
    if (part.Length() <= 0 || part.Length() > MaxMessageSize()) return false;
  auto* connection = static_cast<TjzSingleUserConnection*>(PinLink(client_id));
  if (connection == nullptr) return false;
  const Unpin unpin(this, connection);
  // Under the link's padlock its end cannot slip in between, and the parts of one message leave
  // together, in order.
  TjzPadlockGuard hold(connection->Padlock());
  if (connection->Removed() || connection->Failed() || connection->GoneNotified()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::int32_t result = connection->SendFromCaller(parts[i]);
    if (result == 0) continue;
    // Nothing of the message went out: the owner sends it and, finding the partner gone, ends the link.
    if (i == 0 && result == kErrorConnectionLost) return false;
    *code = result;
    return true;
  }
  *code = 0;
  return true;
}

void TjzSingleUserProtocol::GetServerNames(TStrings* list, int timeout_ms) {
  if (list == nullptr) return;
  list->Clear();
  list->Add("Local server");
}

void TjzSingleUserProtocol::HangUp(TjzConnection* connection) {
  const TjzClientID client_id = connection->ClientID();
  HandleConnectionGone(connection);
  RemoveConnection(client_id);
}

LRESULT TjzSingleUserProtocol::WindowProcedure(UINT message, WPARAM wparam, LPARAM lparam) {
  // Nothing may leave a window procedure: a step that fails is logged and answered with 0.
  try {
    if (message == connect_request_msg_) {
      if (!Listening()) return 0;
      return AcceptClient(wparam, reinterpret_cast<HWND>(lparam)) ? static_cast<LRESULT>(kSingleUserAck) : 0;
    }
    if (message == find_partner_msg_) {
      const HWND client = reinterpret_cast<HWND>(wparam);
      if (Listening() && lparam == static_cast<LPARAM>(kSingleUserAck) && IsWindow(client))
        PostMessage(client, kPartnerAnswerMessage, reinterpret_cast<WPARAM>(NotifyWindow()), kSingleUserAck);
      return 0;
    }
    if (message == kPartnerAnswerMessage) {
      const HWND server = reinterpret_cast<HWND>(wparam);
      // The first answer only: a second server that answers too is not asked.
      if (!Listening() && partner_found_ == nullptr && lparam == static_cast<LPARAM>(kSingleUserAck) &&
          IsWindow(server))
        partner_found_ = server;
      return 0;
    }
    if (message == kSingleUserLinkFailedMessage) {
      // Whoever posts it, only a link already marked failed, or one whose partner window is gone
      // indeed, is dropped.
      if (!Listening())
        if (TjzSingleUserConnection* connection = FindSingleUserConnection(wparam)) {
          if (lparam == kSingleUserPartnerGone && !connection->Removed() &&
              !IsWindow(connection->PartnerWindow())) {
            connection->SetHangingUp(false);
            HangUp(connection);
          } else {
            DropFailedConnection(connection);
          }
        }
      return 0;
    }
    if (message == WM_COPYDATA) {
      const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      if (record == nullptr) return 0;
      if (record->dwData == kSingleUserData) {
        ReceiveCopyData(wparam, record);
      } else if (record->dwData == kSingleUserHangUp) {
        PartnerHungUp(wparam);
      }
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

TjzSingleUserConnection* TjzSingleUserProtocol::FindSingleUserConnection(WPARAM client_id) const {
  // An id wider than 32 bits names no link: it must not be cut down to one that does.
  if (client_id == 0 || client_id > 0xFFFFFFFFu) return nullptr;
  return static_cast<TjzSingleUserConnection*>(FindConnection(static_cast<TjzClientID>(client_id)));
}

bool TjzSingleUserProtocol::FromPartner(const TjzSingleUserConnection* connection) const {
  return GetMessageSourceProcess() == WindowProcess(connection->PartnerWindow());
}

void TjzSingleUserProtocol::ReceiveCopyData(WPARAM client_id, const COPYDATASTRUCT* record) {
  TjzSingleUserConnection* connection = FindSingleUserConnection(client_id);
  if (connection == nullptr) {
    LogStringFmt("Could not find connection for client %d", {static_cast<std::uint64_t>(client_id)});
    return;
  }
  if (!FromPartner(connection)) {
    LogStringFmt("Dropped a record for client %d that did not come from its partner.",
                 {static_cast<std::uint64_t>(client_id)});
    return;
  }
  // A link that a reader of the bus found at fault delivers nothing more: it is dropped before
  // the next record.
  if (connection->Failed()) {
    DropFailedConnection(connection);
    return;
  }
  // The record's own length decides what may be read; the message's second word must agree.
  const DWORD length = record->cbData;
  auto* data = static_cast<std::uint8_t*>(record->lpData);
  const char* fault = nullptr;
  if (data == nullptr || length < static_cast<DWORD>(kKeepAliveTokenSize)) {
    fault = "shorter than a token";
  } else if (length == static_cast<DWORD>(kKeepAliveTokenSize)) {
    if (jzbytes::GetI32(data) != kKeepAliveToken) fault = "a 4-byte record that is not a token";
  } else if (length < static_cast<DWORD>(kMessageHeaderSize)) {
    fault = "shorter than a message header";
  } else if (length > 0x7FFFFFFFu || static_cast<DWORD>(jzbytes::GetI32(data + 4)) != length) {
    fault = "its length word disagrees with its size";
  }
  if (fault != nullptr) {
    LogStringFmt(
        "Dropped a record of %d bytes for client %d: %s.",
        {static_cast<std::uint32_t>(length), static_cast<std::uint64_t>(client_id), std::string(fault)});
    return;
  }
  PinConnection(connection);
  const Unpin unpin(this, connection);
  ReceiveMessage(connection, data, static_cast<int>(length));
  DropFailedConnection(connection);
}

void TjzSingleUserProtocol::PartnerHungUp(WPARAM client_id) {
  TjzSingleUserConnection* connection = FindSingleUserConnection(client_id);
  if (connection == nullptr) return;
  if (!FromPartner(connection)) {
    LogStringFmt("Ignored a hang-up for client %d that did not come from its partner.",
                 {static_cast<std::uint64_t>(client_id)});
    return;
  }
  connection->SetHangingUp(false);
  HangUp(connection);
}

bool TjzSingleUserProtocol::AcceptClient(WPARAM client_id, HWND partner_window) {
  if (client_id == 0 || client_id > 0xFFFFFFFFu || !IsWindow(partner_window) ||
      GetMessageSourceProcess() != WindowProcess(partner_window)) {
    LogStringFmt("Refused a link for client %d: its window is not of the process that asks.",
                 {static_cast<std::uint64_t>(client_id)});
    return false;
  }
  const auto id = static_cast<TjzClientID>(client_id);
  if (TjzSingleUserConnection* known = FindSingleUserConnection(client_id)) {
    // The same request again (its first answer was lost to the client): still accepted.
    if (known->PartnerWindow() == partner_window) return true;
    LogStringFmt("Refused a link for client %d: another window holds that id.",
                 {static_cast<std::uint32_t>(id)});
    return false;
  }
  auto* connection = new TjzSingleUserConnection(this, partner_window);
  connection->SetClientID(id);
  bool added = false;
  try {
    added = AddConnection(connection);
  } catch (...) {
    connection->SetHangingUp(false);  // never a link: its end tells nobody
    connection->Free();
    throw;
  }
  if (!added) {
    connection->SetHangingUp(false);
    connection->Free();
    return false;
  }
  try {
    HandleClientAdded(id);
  } catch (...) {
    // The client is told "refused" by the answer; a notice as well would reach the link it may
    // make on its second request.
    if (TjzConnection* added = FindConnection(id)) added->SetHangingUp(false);
    RemoveConnection(id);
    throw;
  }
  return true;
}
