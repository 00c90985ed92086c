/*
 * Sorts a failed accept into one of three actions by testing its error code against two groups.
 * Errors tied to a single connection are tested first, then shortages, and a code found in neither
 * group ends the listener. The groups mix exact Asio codes, portable conditions and raw system
 * numbers, because no one of these names every error on every platform.
 */
#include "net/accept_policy.hpp"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <iterator>

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

namespace corvane::net {
namespace {

namespace err = boost::asio::error;
using boost::system::error_code;

bool isOneOf(const error_code& ec, std::initializer_list<error_code> codes) {
  return std::any_of(codes.begin(), codes.end(), [&ec](const error_code& code) { return ec == code; });
}

// Compares by condition rather than by exact code, so the category that reported ec decides
// whether its own number means the same thing.
bool isOneOf(const error_code& ec, std::initializer_list<boost::system::errc::errc_t> conditions) {
  return std::any_of(conditions.begin(), conditions.end(),
                     [&ec](auto condition) { return ec == boost::system::errc::make_error_condition(condition); });
}

// Errors that not every system defines (Windows has neither, the BSDs lack ENONET),
// compared by number in the system's own category, where accept reports them. The 0
// ends the list and is never a failure.
constexpr int kOptionalConnectionErrors[] = {
#if defined(EHOSTDOWN)
    EHOSTDOWN,
#endif
#if defined(ENONET)
    ENONET,
#endif
    0};

// The category is checked first because the same number can mean something else in another one.
// Pass failures only: a success code has value 0 and would match the entry that ends the list.
bool isOptionalConnectionError(const error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         std::find(std::begin(kOptionalConnectionErrors), std::end(kOptionalConnectionErrors), ec.value()) !=
             std::end(kOptionalConnectionErrors);
}

// no_descriptors is the limit of this process; the system-wide limit has no Asio name and is
// matched as a condition.
bool isResourceShortage(const error_code& ec) {
  return isOneOf(ec, {error_code(err::no_descriptors), error_code(err::no_buffer_space), error_code(err::no_memory),
                      error_code(err::connection_aborted), error_code(err::connection_reset)}) ||
         isOneOf(ec, {boost::system::errc::too_many_files_open_in_system});
}

bool isConnectionError(const error_code& ec) {
  return isOneOf(ec, {error_code(err::timed_out), error_code(err::try_again), error_code(err::would_block),
                      error_code(err::interrupted), error_code(err::network_down), error_code(err::network_unreachable),
                      error_code(err::host_unreachable), error_code(err::no_protocol_option),
                      error_code(err::operation_not_supported)}) ||
         isOneOf(ec, {boost::system::errc::protocol_error}) || isOptionalConnectionError(ec);
}

}  // namespace

// For example, EMFILE is no connection error but is a shortage, so it gives Retry; EBADF is in
// neither group and gives Fail.
AcceptAction ClassifyAcceptError(const boost::system::error_code& ec) {
  if (isConnectionError(ec)) return AcceptAction::AcceptAgain;
  if (isResourceShortage(ec)) return AcceptAction::Retry;
  return AcceptAction::Fail;
}

}  // namespace corvane::net
