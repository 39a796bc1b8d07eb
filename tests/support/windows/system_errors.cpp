/*
 * Builds the Winsock bind failure in Asio's system category, for comparing errors.
 */
#include "../system_errors.hpp"

#include <winsock2.h>

#include <asio/error.hpp>

namespace socks5::test {

std::error_code AddressNotAvailable() { return {WSAEADDRNOTAVAIL, asio::error::get_system_category()}; }

}  // namespace socks5::test
