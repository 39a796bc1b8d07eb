// The default resolver when the process has run out of descriptors.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "socks5/hooks.hpp"

namespace socks5 {
namespace {

// Looks up localhost with every descriptor in use, prints the failure as
// [text] and exits.
[[noreturn]] void LookupWithoutDescriptors() {
  // The undefined-behaviour sanitizer checks a virtual call by probing
  // memory through a pipe; with no descriptor left it would report the
  // calls of the failure path, so they are made once beforehand.
  DefaultResolve("tcp", "localhost:no-such-service-name");
  (void)std::system_category().message(EMFILE);
  const rlimit limit{64, 64};
  setrlimit(RLIMIT_NOFILE, &limit);
  while (open("/dev/null", O_RDONLY) >= 0) {
  }
  auto [na, err] = DefaultResolve("tcp", "localhost:80");
  std::fprintf(stderr, "[%s]\n", err.message().c_str());
  std::fflush(stderr);
  std::_Exit(0);
}

// Out of descriptors, a lookup that fails says so, rather than calling the
// name unknown or giving an unrelated system error. Runs in a child process,
// which alone loses its descriptors.
TEST(DefaultResolve, OutOfDescriptorsIsTheCauseGiven) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LookupWithoutDescriptors(), ::testing::ExitedWithCode(0),
              "\\[lookup localhost: Too many open files\\]");
}

}  // namespace
}  // namespace socks5
