// Telling a service manager (systemd) how the service is doing, without
// libsystemd: each state is a datagram to the socket named by
// $NOTIFY_SOCKET. Where the variable is absent, and on Windows, every call
// does nothing and succeeds.
//
// The program's order: Ready once every socket is open; Reloading, the
// reload, then Ready again; Stopping when draining begins.
#pragma once

#include <string>
#include <string_view>

#include "socks5/errors.hpp"

namespace socks5::notify {

// Whether a service manager asked for notifications ($NOTIFY_SOCKET set).
bool Enabled();

// Sends one notification: newline-separated VARIABLE=VALUE assignments.
// The socket is a filesystem path, or an abstract name written with a
// leading '@'. Fails when the variable names neither, or the send fails.
Error Send(std::string_view state);

// "READY=1": start-up (or a reload) is complete.
Error Ready();
// "RELOADING=1" with "MONOTONIC_USEC=" the monotonic clock now, as the
// manager needs to match it with the READY=1 that ends the reload.
Error Reloading();
// "STOPPING=1": the service is stopping (draining).
Error Stopping();
// "STATUS=text": a one-line status the manager shows; line breaks in `text`
// become spaces, since each line of a notification is an assignment.
Error Status(std::string_view text);

// The notification Reloading sends at a given monotonic time.
std::string ReloadingMessage(unsigned long long monotonicMicroseconds);

// Whether standard error is connected to the journal: $JOURNAL_STREAM holds
// "DEVICE:INODE" of the journal's stream and standard error is that file.
// Log lines can then go without a timestamp, which the journal adds.
bool StderrIsJournal();

}  // namespace socks5::notify
