#include "dovecote/handle_err.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace dovecote {
namespace {

struct Case {
  core::Failure err;
  int errCode;
  std::string line;
  int status;
};

TEST(HandleErr, Report) {
  const Case cases[] = {
      {core::Failure::Of("address already in use"), 1, "OSError: [Errno 98] Address already in use",
       1},
      {core::Failure::Of("invalid port"), 1,
       "socket.gaierror: [Errno -8] Servname not supported for ai_socktype", 1},
      {core::Failure::Of("permission denied"), 1, "PermissionError: [Errno 13] Permission denied",
       1},
      // A known cause counts with the known status even when the code differs.
      {core::Failure::Of("address already in use"), 7, "OSError: [Errno 98] Address already in use",
       1},
      // Only the whole text counts, case-sensitively; an unreduced failure is
      // reported whole.
      {core::Failure{"listen tcp 0.0.0.0:8000: bind: address already in use",
                     "address already in use"},
       1, "Unknown error: listen tcp 0.0.0.0:8000: bind: address already in use", 1},
      {core::Failure::Of("Address already in use"), 1, "Unknown error: Address already in use", 1},
      {core::Failure::Of("invalid port "), 1, "Unknown error: invalid port ", 1},
      {core::Failure::Of("listen tcp: address ::1:8000: too many colons in address"), 1,
       "Unknown error: listen tcp: address ::1:8000: too many colons in address", 1},
      {core::Failure::Of("accept tcp [::]:8000: accept4: cannot allocate memory"), 3,
       "Unknown error: accept tcp [::]:8000: accept4: cannot allocate memory", 3},
      {core::Failure::Of(""), 1, "Unknown error: ", 1},
  };
  for (const Case& c : cases) {
    ErrReport got = errReport(c.err, c.errCode);
    EXPECT_EQ(got.line, c.line) << c.err.text;
    EXPECT_EQ(got.status, c.status) << c.err.text;
  }
}

TEST(HandleErrDeathTest, PrintsTheLineAndExitsWithTheStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The report goes to standard output; the child points it at standard
  // error, which is what the death test sees.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        handleErr(core::Failure::Of("permission denied"), 1);
      },
      ::testing::ExitedWithCode(1), "^PermissionError: \\[Errno 13\\] Permission denied\n$");
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        handleErr(core::Failure::Of("something else"), 5);
      },
      ::testing::ExitedWithCode(5), "^Unknown error: something else\n$");
}

}  // namespace
}  // namespace dovecote
