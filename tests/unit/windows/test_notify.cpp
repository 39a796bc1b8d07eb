// Service manager notifications on Windows, where service controls take
// their place: every call does nothing and succeeds.
#include <cstdlib>

#include <gtest/gtest.h>

#include "ops/notify.hpp"

namespace socks5 {
namespace {

TEST(Notify, DoesNothingOnWindows) {
  _putenv_s("NOTIFY_SOCKET", "/run/systemd/notify");
  EXPECT_FALSE(notify::Enabled());
  EXPECT_FALSE(notify::Ready());
  EXPECT_FALSE(notify::StderrIsJournal());
  _putenv_s("NOTIFY_SOCKET", "");
}

}  // namespace
}  // namespace socks5
