#pragma once
// The client configuration: the protocol and the server name that the engine takes from the
// machine-wide registry key, and the names of the protocol types.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/jzllbase.h"

// The protocol of a transport or a client, one byte. ptRegistry takes it from the client
// configuration.
enum TjzProtocolType : std::uint8_t { ptSingleUser = 0, ptTCPIP = 1, ptIPXSPX = 2, ptRegistry = 3 };

// The run-time type names ("ptSingleUser", "ptTCPIP", "ptIPXSPX", "ptRegistry"), as a published
// property is stored by name; "" for a value outside the type.
std::string_view ProtocolTypeName(TjzProtocolType type);
// The value of a run-time type name (exact comparison); nullopt for any other text.
std::optional<TjzProtocolType> ProtocolTypeFromName(std::string_view name);

// The protocol classes are named by the protocol type that selects them: ptSingleUser for the
// same-machine protocol, ptTCPIP and ptIPXSPX for the socket protocols. The transport maps the
// type to its class.
// "Single User", "TCP/IP", "IPX/SPX"; "" for any other value (ptRegistry is no class).
std::string_view ProtocolClassName(TjzProtocolType protocol_class);

// The registry key of the client configuration below HKEY_LOCAL_MACHINE: text 1009 of the client
// message table ("\Software\Kelvane\Jazmer\2.0") and "\Client Configuration".
ShortString ClientConfigKey();

// The protocol class of the client configuration, and its name as read.
// Its "Protocol" value (cut to 255 characters) is compared with "TCP/IP", "IPX/SPX" and
// "Single User" in that order, without regard to the case of A to Z; a match gives that class and
// keeps the name as read. No match, a missing value, key or registry gives the default class,
// ptSingleUser, named "Single User". The protocol override, when set, is returned instead.
// Nothing is cached: every call reads the registry afresh. Never raises.
void GetClientProtocol(TjzProtocolType& protocol_class, ShortString& name);
// The "ServerName" value of the client configuration, cut to 63 characters; empty when it is
// missing. The server-name override, when set, is returned instead (cut to 63). Never raises.
void GetClientServerName(ShortStr<63>& name);
// "IPX/SPX" gives ptIPXSPX and "TCP/IP" ptTCPIP, by exact comparison; any other text
// ptSingleUser. Never ptRegistry.
TjzProtocolType ProtocolFromName(std::string_view name);

// The process-wide override slots, empty when the program starts (they are constant-initialised,
// so no start-up step is needed). Nothing in the program fills them; nullopt empties a slot.
// Thread: set them while no other thread reads the configuration.
void SetClientProtocolOverride(std::optional<TjzProtocolType> protocol_class);
void SetClientServerNameOverride(std::optional<std::string> server_name);
