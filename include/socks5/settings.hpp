// What an embedder sets on a server beyond the classic record: deadlines,
// caps, listen and outbound addresses, logging and the UDP relay's
// behaviour. One plain value, apart from the server's runtime state; the
// server reads it when serving starts unless a field says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "socks5/hooks.hpp"
#include "socks5/log.hpp"
#include "socks5/login_guard.hpp"
#include "socks5/policy.hpp"

namespace socks5 {

// The UDP relay's mapping and filtering behaviour (Server::UDPNat).
enum class UDPNatMode : std::uint8_t { Symmetric, PortRestricted, Restricted, FullCone };

// An inclusive range of ports; Low 0 stands for no range.
struct UDPPortRange {
  std::uint16_t Low = 0;
  std::uint16_t High = 0;
  bool Set() const { return Low != 0; }
  bool Contains(std::uint16_t port) const { return port >= Low && port <= High; }
  friend bool operator==(const UDPPortRange&, const UDPPortRange&) = default;
};

struct ServerSettings {
  // A CONNECT relay ends once no byte has moved either way for this long (a
  // direction waiting for its user's rate is not idle). 0: no limit.
  std::chrono::milliseconds IdleTimeout{0};
  // Negotiation, sub-negotiation and request must be complete this long
  // after the connection was accepted, or the connection is closed. 0: no
  // limit.
  std::chrono::milliseconds HandshakeTimeout{10000};
  // A CONNECT's dial must connect within this, the name lookup's time
  // counted in, or it fails with reply 4. 0: no limit.
  std::chrono::milliseconds ConnectTimeout{10000};
  // The pause before the next of a name's addresses is tried while the
  // earlier attempts are still pending (a failed attempt starts the next at
  // once).
  std::chrono::milliseconds HappyEyeballsDelay{250};
  // A CONNECT's name lookup fails after this long (it also counts toward
  // ConnectTimeout). 0: no limit of its own.
  std::chrono::milliseconds LookupTimeout{10000};
  // Control connections served at once; one more is accepted and closed at
  // once. 0: automatic, from the open-file limit (AutomaticMaxConnections).
  std::size_t MaxConnections = 0;
  // Lets other processes listen on the same TCP and UDP port at the same
  // time (a new server started beside one that is draining). Off, a port
  // that another process holds fails ListenAndServe, as an ordinary bind
  // would, even though the server's own sockets share their port.
  bool ReusePort = false;
  // The load balancers trusted to send a PROXY protocol header (version 1
  // or 2). A connection from one of them must begin with a header, read
  // within HandshakeTimeout before any SOCKS byte, and the source it names
  // is the client's address for everything (UDP association, logs); a
  // missing or bad header closes the connection. A LOCAL header (the
  // balancer's own health check) keeps the connection's own address.
  // Connections from other addresses are served without a header. Empty:
  // no header is read from anyone.
  IPRangeSet ProxyProtocolFrom;
  // Further listen addresses, served like Addr (TCP and UDP on each):
  // "HOST:PORT", "[IPv6]:PORT", ":PORT" for every address. A UDP ASSOCIATE
  // reply names the UDP socket of the address the client's control
  // connection came in on.
  std::vector<std::string> ExtraAddrs;

  // The brake on password guessing: after LoginBrake.FailLimit failed
  // logins from one client address within LoginBrake.Window, its logins
  // are answered with failure without a check for LoginBrake.Block, twice
  // as long for each further block, up to LoginBrake.MaxBlock. FailLimit 0
  // turns it off. Read when the first login is checked.
  LoginGuardSettings LoginBrake;
  // Threads that check hashed passwords (0: one per processor), the checks
  // that may wait for one (as many again for clients that logged in from
  // their network before), and those one client network may have waiting;
  // a login beyond that fails without a check. Read when the first hash is
  // checked.
  std::size_t PasswordCheckThreads = 0;
  std::size_t MaxQueuedPasswordChecks = 64;
  std::size_t MaxQueuedPasswordChecksPerNetwork = 8;

  // The local address outgoing TCP connections and UDP exchange sockets
  // leave from, per family; unset: the system's choice.
  std::optional<asio::ip::address_v4> OutboundIPv4;
  std::optional<asio::ip::address_v6> OutboundIPv6;
  // The address UDP ASSOCIATE replies name (behind NAT or a balancer);
  // unset: ServerAddr's IP, or when that is unspecified the local address
  // of the client's control connection.
  std::optional<asio::ip::address> UDPAdvertiseIP;

  // Error logs failures; Info adds access policy refusals; Debug also turns
  // the trace lines on for this server's own I/O threads, read when serving
  // starts. Other servers in the process keep their own; the process-wide
  // Debug switch turns trace lines on for every server whatever this says.
  LogLevel Verbosity = LogLevel::Error;
  // One access line per finished session and per ended UDP association
  // (AccessLine), written through the log, whatever Verbosity says.
  bool AccessLog = false;

  // The I/O threads that serve connections and datagrams, read when
  // serving starts. 0: one per core.
  std::size_t Threads = 0;

  // Name lookups (of CONNECT and datagram targets), read when serving
  // starts; each server has its own lookup pool and DNS resolver, made then
  // and ended with the server.
  // How names are looked up (see Resolver); unset: as UseResolver last set
  // it for the process.
  std::optional<Resolver> LookupResolver;
  // The DNS resolver's name servers (as UseResolver takes them, empty for
  // resolv.conf's); unset: UseResolver's. ListenAndServe fails when they
  // are not addresses.
  std::optional<std::string> DNSServers;
  // The lookup pool's threads, the lookups one client may run and have
  // waiting, and the server's own lookups that may wait (see LookupPool).
  std::size_t LookupThreads = kLookupThreads;
  std::size_t LookupsPerClient = kLookupsPerClient;
  std::size_t LookupQueuePerClient = kLookupQueuePerClient;
  std::size_t LookupQueue = kLookupQueue;
  // The prefixes that group client addresses into the networks that the
  // lookups, the password checks and the outbound UDP ports are shared
  // between (see ClientNetworkPrefix), read when serving starts.
  ClientNetworkPrefix ClientNetworks;
  // Pipes this server's relays may splice bulk transfers through at once,
  // two descriptors each, read when serving starts; unset: automatic, an
  // eighth of the open-file limit up to 4096. 0: relays always copy.
  std::optional<std::size_t> MaxRelayPipes;
  // Payloads held per exchange while its socket is dialled.
  std::size_t MaxPendingDatagrams = 64;
  // A remembered local address unused this long may be dropped.
  std::chrono::seconds UDPSrcIdle{600};
  // Exchanges (outbound sockets) one association may hold; a datagram for a
  // new destination beyond it ends the least recently used one first. 0 for
  // no cap.
  std::size_t MaxUDPExchanges = 1024;
  // Outbound UDP sockets (exchanges) of every association together. At the
  // budget a new exchange takes a socket from the association that holds
  // the most (its least recently used exchange ends); when that is the
  // asker itself at its fair share (the budget over the live associations)
  // its datagram is dropped. 0: automatic (AutomaticMaxUDPSockets).
  std::size_t MaxUDPSockets = 0;
  // Local addresses remembered per association (and server-wide when
  // associations are not enforced); the least recently used go first.
  std::size_t MaxRememberedUDPSources = 4096;
  // How the UDP relay maps a client to outbound sockets and which senders'
  // datagrams reach it:
  //   Symmetric: a socket per destination, answers from that destination
  //     only (address- and port-dependent mapping and filtering).
  //   PortRestricted, Restricted, FullCone: one socket per client address
  //     and family for every destination (a mapping), so every destination
  //     sees the same source; it lets through senders the client has sent
  //     to (address and port), any port of an address it has sent to, or
  //     any sender at all.
  UDPNatMode UDPNat = UDPNatMode::Symmetric;
  // Outbound UDP sockets bind to a port of this range (Low 0: any port).
  // A socket that cannot get one is not made: its datagram is dropped.
  UDPPortRange OutboundUDPPorts;
  // Lines about dropped datagrams (and UDP exchanges that could not be
  // made) are what any sender can cause: each kind is logged at most once
  // per this interval, with a count of the others. Zero logs every one.
  std::chrono::milliseconds UDPDropLogInterval{1000};
};

}  // namespace socks5
