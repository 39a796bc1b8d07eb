/*
 * Builds the POSIX bind failure in Asio's system category, for comparing errors.
 */
#include "../system_errors.hpp"

#include <cerrno>

#include <asio/error.hpp>

namespace socks5::test {

std::error_code AddressNotAvailable() { return {EADDRNOTAVAIL, asio::error::get_system_category()}; }

}  // namespace socks5::test
