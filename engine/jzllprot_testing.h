#pragma once
// Probes of the protocols, for tests that race a caller's read with the owner thread, count what a
// link holds or look at a protocol's state, and a switch of the scrambling's steps: only tests
// include this header (and the protocols unit, which defines what it declares).

#include <cstdint>

#include "engine/jzllprot.h"

// The scrambling's two widths of step, so that a test may check both on a processor that has the
// wide one.
struct TjzScrambleTesting {
  // Lets the scrambling take the wide steps (the default) or not; true when the processor has
  // them at all.
  static bool UseWideSteps(bool allowed);
};

// The protocol base: its start signal and a link's connection code.
struct TjzCommsProtocolTesting {
  // Signalled by Startup.
  static TjzEvent* StartedEvent(const TjzBaseCommsProtocol& protocol) { return protocol.started_event_; }
  // The connection code of a link; 0 when the id is not registered.
  static std::int32_t GetConnectionCode(const TjzBaseCommsProtocol& protocol, TjzClientID client_id);
};

struct TjzWinsockProtocolTesting {
  // What the owner met of a link while a caller reads it: its end (FD_CLOSE; left to the caller,
  // or the link is gone already), or a read notification it left to the caller (the end, if it
  // came, waits behind what the caller reads).
  static void OwnerMet(const TjzWinsockProtocol& protocol, TjzClientID client_id, bool* end, bool* read);
  // The bytes the link's receive buffer holds from the heap (its block, whatever is in it); -1 for
  // no such link.
  static int ReceiveBufferBytes(const TjzWinsockProtocol& protocol, TjzClientID client_id);
  // Messages waiting in a link's send queue (whole or in part).
  static int QueuedMessages(const TjzWinsockConnection& link) {
    return static_cast<int>(link.send_queue_.size());
  }
  // Whether the datagram socket is open.
  static bool ReceivingDatagrams(const TjzWinsockProtocol& protocol) { return protocol.receiving_datagrams_; }
};

// The same-machine protocol's registered messages and its search.
struct TjzSingleUserProtocolTesting {
  static UINT ConnectRequestMsg(const TjzSingleUserProtocol& protocol) {
    return protocol.connect_request_msg_;
  }
  static UINT FindPartnerMsg(const TjzSingleUserProtocol& protocol) { return protocol.find_partner_msg_; }
  // The server window that answered the last search; none at the start of each.
  static HWND PartnerFound(const TjzSingleUserProtocol& protocol) { return protocol.partner_found_; }
  // Set by StartReceiveDatagrams, cleared by StopReceiveDatagrams.
  static bool ReceivingDatagrams(const TjzSingleUserProtocol& protocol) {
    return protocol.receiving_datagrams_;
  }
};
