// Protocol constants and the trace switches.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace socks5 {

// An owned, growable run of bytes, and a borrowed view of one.
using ByteSeq = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t Ver = 5;

inline constexpr std::uint8_t MethodNone = 0;
inline constexpr std::uint8_t MethodGSSAPI = 1;
inline constexpr std::uint8_t MethodUsernamePassword = 2;
inline constexpr std::uint8_t MethodUnsupportAll = 255;

inline constexpr std::uint8_t UserPassVer = 1;
inline constexpr std::uint8_t UserPassStatusSuccess = 0;
inline constexpr std::uint8_t UserPassStatusFailure = 1;

inline constexpr std::uint8_t CmdConnect = 1;
inline constexpr std::uint8_t CmdBind = 2;
inline constexpr std::uint8_t CmdUDP = 3;

inline constexpr std::uint8_t ATYPIPv4 = 1;
inline constexpr std::uint8_t ATYPDomain = 3;
inline constexpr std::uint8_t ATYPIPv6 = 4;

inline constexpr std::uint8_t RepSuccess = 0;
inline constexpr std::uint8_t RepServerFailure = 1;
inline constexpr std::uint8_t RepNotAllowed = 2;
inline constexpr std::uint8_t RepNetworkUnreachable = 3;
inline constexpr std::uint8_t RepHostUnreachable = 4;
inline constexpr std::uint8_t RepConnectionRefused = 5;
inline constexpr std::uint8_t RepTTLExpired = 6;
inline constexpr std::uint8_t RepCommandNotSupported = 7;
inline constexpr std::uint8_t RepAddressNotSupported = 8;

// When on, the message and relay code writes trace lines, wherever it runs.
// Off by default; an embedder (or a test) turns it on for the whole process.
inline std::atomic<bool> Debug{false};

// The trace switch of the thread that runs this code: on for the I/O threads
// of a server whose Verbosity is Debug. Each server sets it on its own
// threads only, so one server's log level never turns another's traces on
// or off. Code that runs on no server's thread sees it off.
inline thread_local bool ThreadTraces = false;

// Whether trace lines are written here: the process-wide Debug switch, or
// the switch of the server whose thread this is. Either one is enough.
inline bool DebugOn() { return Debug.load(std::memory_order_relaxed) || ThreadTraces; }

}  // namespace socks5
