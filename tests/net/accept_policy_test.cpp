/*
 * Pins the action chosen for accept errors spelled with the portable names of Boost.Asio and
 * Boost.System, so the table does not depend on raw errno numbers. Each row is one error code,
 * classified on its own with no state carried between rows.
 */
#include "net/accept_policy.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

namespace {

using boost::system::error_code;
using corvane::net::AcceptAction;
using corvane::net::ClassifyAcceptError;
namespace err = boost::asio::error;
namespace errc = boost::system::errc;

TEST(ClassifyAcceptError, TellsTheThreeActionsApart) {
  const struct {
    // Asio's enumerators convert to error_code by themselves. The errc values do not, so those
    // rows call make_error_code, which gives codes of the generic category: the classifier has to
    // recognise these as well as system codes. The operation_aborted row is what a pending accept
    // completes with once it is cancelled or its acceptor closed, hence Fail rather than another
    // try.
    error_code ec;
    AcceptAction want;
  } cases[] = {
      // Time-outs and errors of the connection being accepted: accept the next one.
      {err::timed_out, AcceptAction::AcceptAgain},
      {err::try_again, AcceptAction::AcceptAgain},
      {err::would_block, AcceptAction::AcceptAgain},
      {err::network_down, AcceptAction::AcceptAgain},
      {errc::make_error_code(errc::protocol_error), AcceptAction::AcceptAgain},
      {err::no_protocol_option, AcceptAction::AcceptAgain},
      {err::host_unreachable, AcceptAction::AcceptAgain},
      {err::operation_not_supported, AcceptAction::AcceptAgain},
      {err::network_unreachable, AcceptAction::AcceptAgain},
      // Shortages and peers that left: back off, then retry.
      {err::no_descriptors, AcceptAction::Retry},
      {errc::make_error_code(errc::too_many_files_open_in_system), AcceptAction::Retry},
      {err::no_buffer_space, AcceptAction::Retry},
      {err::no_memory, AcceptAction::Retry},
      {err::connection_aborted, AcceptAction::Retry},
      {err::connection_reset, AcceptAction::Retry},
      // The listener itself is broken, or closed.
      {err::bad_descriptor, AcceptAction::Fail},
      {err::invalid_argument, AcceptAction::Fail},
      {err::not_socket, AcceptAction::Fail},
      {err::no_permission, AcceptAction::Fail},
      {err::operation_aborted, AcceptAction::Fail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyAcceptError(c.ec), c.want) << c.ec.message();
  }
}

}  // namespace
