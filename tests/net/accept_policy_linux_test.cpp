// The errors exactly as accept(2) reports them on Linux: errno values in the system
// category, including the two that not every system defines.
#include <cerrno>

#include <gtest/gtest.h>
#include <boost/system/error_code.hpp>

#include "net/accept_policy.hpp"

namespace {

using boost::system::error_code;
using corvane::net::AcceptAction;
using corvane::net::ClassifyAcceptError;

// An error_code is a number plus a category, so the category must be the one the system reports,
// or the same number could classify differently.
error_code systemError(int value) { return error_code(value, boost::system::system_category()); }

// Linux accept also passes on network errors already pending on the new connection. Those say
// nothing about the listener, so they share the action of EAGAIN. Shortages of descriptors or
// memory get Retry, as do ECONNABORTED and ECONNRESET, while errors about the descriptor or the
// arguments get Fail.
TEST(ClassifyAcceptError, FollowsTheLinuxAcceptPage) {
  const struct {
    int errnum;
    AcceptAction want;
  } cases[] = {
      {EAGAIN, AcceptAction::AcceptAgain},
      {ETIMEDOUT, AcceptAction::AcceptAgain},
      {ENETDOWN, AcceptAction::AcceptAgain},
      {EPROTO, AcceptAction::AcceptAgain},
      {ENOPROTOOPT, AcceptAction::AcceptAgain},
      {EHOSTDOWN, AcceptAction::AcceptAgain},
      {ENONET, AcceptAction::AcceptAgain},
      {EHOSTUNREACH, AcceptAction::AcceptAgain},
      {EOPNOTSUPP, AcceptAction::AcceptAgain},
      {ENETUNREACH, AcceptAction::AcceptAgain},
      {EMFILE, AcceptAction::Retry},
      {ENFILE, AcceptAction::Retry},
      {ENOBUFS, AcceptAction::Retry},
      {ENOMEM, AcceptAction::Retry},
      {ECONNABORTED, AcceptAction::Retry},
      {ECONNRESET, AcceptAction::Retry},
      {EBADF, AcceptAction::Fail},
      {EINVAL, AcceptAction::Fail},
      {ENOTSOCK, AcceptAction::Fail},
      {EPERM, AcceptAction::Fail},
      {EFAULT, AcceptAction::Fail},
  };
  for (const auto& c : cases) {
    // The message names the failing row, since the loop goes on after a mismatch.
    EXPECT_EQ(ClassifyAcceptError(systemError(c.errnum)), c.want) << systemError(c.errnum).message();
  }
}

}  // namespace
