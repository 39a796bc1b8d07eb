// System failures as the sockets of the system under test report them, for
// tests that make a hook fail as the system would.
#pragma once

#include <system_error>

namespace socks5::test {

// Binding to a local address the host does not have.
std::error_code AddressNotAvailable();

}  // namespace socks5::test
