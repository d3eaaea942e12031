#include "sysutil/console.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvo::sysutil {
namespace {

std::string drain(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Whatever else writes to descriptor 1 after the take (stdio, a plain write, a started program)
// lands on standard error; only the taken copy reaches the real standard output.
TEST(TakeStandardOutput, LeavesTheStreamToItsOwner) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  int out_pipe[2], err_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  ASSERT_EQ(::pipe(err_pipe), 0);
  ASSERT_GE(::dup2(out_pipe[1], 1), 0);
  ASSERT_GE(::dup2(err_pipe[1], 2), 0);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  std::string owned_error;
  {
    auto owned = TakeStandardOutput();
    if (!owned) {
      owned_error = owned.error();
    } else {
      std::printf("noise from stdio\n");
      std::fflush(stdout);
      (void)!::write(1, "noise from write\n", 17);
      (void)!std::system("echo noise from a program");
      (void)WriteAll(*owned, "{\"jsonrpc\":\"2.0\"}\n");
      // The copy is not handed to programs started later.
      EXPECT_NE(::fcntl(owned->Get(), F_GETFD) & FD_CLOEXEC, 0);
    }
  }
  std::fflush(stdout);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ASSERT_EQ(owned_error, "");
  EXPECT_EQ(drain(out_pipe[0]), "{\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(drain(err_pipe[0]), "noise from stdio\nnoise from write\nnoise from a program\n");
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
}

}  // namespace
}  // namespace korvo::sysutil
