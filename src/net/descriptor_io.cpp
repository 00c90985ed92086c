/*
 * Translates the outcome of a descriptor call into the error codes Asio's operations use, so
 * callers can compare against the same values.
 */
#include "net/descriptor_io.hpp"

#include <boost/asio/error.hpp>

namespace corvane::net {

boost::system::error_code IoResult::code() const noexcept {
  switch (kind) {
    case Kind::Moved:
      return {};
    case Kind::WouldBlock:
      return boost::asio::error::would_block;
    case Kind::Ended:
      return boost::asio::error::eof;
    case Kind::Failed:
      break;
  }
  return {error, boost::system::system_category()};
}

}  // namespace corvane::net
