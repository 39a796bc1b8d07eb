// Shared pieces of the fuzz targets: a check that aborts with a message, the
// set-up that turns trace lines on (into a sink that drops them, so their
// formatting runs on every input), and a driver that runs a message reader
// over a MemoryReadStream to completion.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "../tests/support/memory_stream.hpp"
#include "socks5/address.hpp"
#include "socks5/errors.hpp"
#include "socks5/log.hpp"
#include "socks5/socks5.hpp"

#define FUZZ_CHECK(cond)                                                                     \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);         \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

namespace socks5::fuzz {

using test::MemoryReadStream;

inline void InitTracing() {
  SetLogSink([](std::string_view) {});
  Debug = true;
}

inline const Error& EOFError() {
  static const Error eof{asio::error::make_error_code(asio::error::eof)};
  return eof;
}

// What a reader returned and how many bytes it took from the stream.
template <class Record>
struct ReaderRun {
  Record record;
  Error err;
  std::size_t consumed = 0;
};

// The first input byte sets the largest piece one read hands over (1 to 8,
// or everything when it is a multiple of 9), so partial reads are exercised;
// the rest is the stream.
template <class Record, class Read>
std::optional<ReaderRun<Record>> RunReader(const std::uint8_t* data, std::size_t size, Read read) {
  if (size == 0) return std::nullopt;
  static asio::io_context io;
  const std::size_t chunk = data[0] % 9 == 0 ? size : data[0] % 9;
  MemoryReadStream stream(io.get_executor(), std::span<const std::uint8_t>(data + 1, size - 1),
                          chunk);
  ReaderRun<Record> run;
  bool finished = false;
  asio::co_spawn(io, read(stream), [&](std::exception_ptr e, std::tuple<Record, Error> result) {
    FUZZ_CHECK(!e);  // readers report failures as values, never by throwing
    run.record = std::move(std::get<0>(result));
    run.err = std::move(std::get<1>(result));
    finished = true;
  });
  io.restart();
  io.run();
  FUZZ_CHECK(finished);  // the stream always completes, so the reader must
  run.consumed = stream.consumed();
  return run;
}

// The stream bytes of an input to RunReader.
inline std::span<const std::uint8_t> StreamBytes(const std::uint8_t* data, std::size_t size) {
  return std::span<const std::uint8_t>(data + 1, size - 1);
}

// Checks the address text of a wire triple the way the relay uses it: where
// ParseAddress must take the text back, it gives back the triple (an
// IPv4-mapped IPv6 address and a name that is an IP literal come back as IP
// addresses).
inline void CheckAddressRoundTrip(std::uint8_t atyp, ByteView addr, ByteView port) {
  const std::string text = AddressFromTriple(atyp, addr, port);
  auto [atyp2, addr2, port2, err] = ParseAddress(text);
  if (err) {
    FUZZ_CHECK(atyp2 == 0 && addr2.empty() && port2.empty());
    // Only a name with a square bracket makes text the splitter refuses.
    FUZZ_CHECK(atyp == ATYPDomain);
    const std::string_view name(reinterpret_cast<const char*>(addr.data()) + 1, addr.size() - 1);
    FUZZ_CHECK(name.find_first_of("[]") != std::string_view::npos);
    return;
  }
  FUZZ_CHECK(port2.size() == 2 && port2[0] == port[0] && port2[1] == port[1]);
  auto same = [](ByteView a, ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  };
  switch (atyp) {
    case ATYPIPv4:
      FUZZ_CHECK(atyp2 == ATYPIPv4 && same(addr2, addr));
      break;
    case ATYPIPv6: {
      static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(mapped, mapped + 12, addr.begin()))
        FUZZ_CHECK(atyp2 == ATYPIPv4 && same(addr2, addr.subspan(12)));
      else
        FUZZ_CHECK(atyp2 == ATYPIPv6 && same(addr2, addr));
      break;
    }
    case ATYPDomain: {
      const std::string_view name(reinterpret_cast<const char*>(addr.data()) + 1, addr.size() - 1);
      if (name.find_first_of("[]") != std::string_view::npos) break;  // may change
      if (auto ip = ParseIP(name)) {
        if (ip->is_v6() && ip->to_v6().is_v4_mapped())
          ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6());
        if (ip->is_v4()) {
          const auto b = ip->to_v4().to_bytes();
          FUZZ_CHECK(atyp2 == ATYPIPv4 && same(addr2, b));
        } else {
          const auto b = ip->to_v6().to_bytes();
          FUZZ_CHECK(atyp2 == ATYPIPv6 && same(addr2, b));
        }
      } else {
        FUZZ_CHECK(atyp2 == ATYPDomain && same(addr2, addr));
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace socks5::fuzz
