// The plain accept, through Asio's portable wrapper of it (Winsock on Windows).
#include <boost/asio/detail/socket_ops.hpp>

#include "net/accept.hpp"

namespace corvane::net {

boost::system::error_code TryAccept(boost::asio::ip::tcp::acceptor& acceptor, Accepted& out) {
  namespace ops = boost::asio::detail::socket_ops;
  // Goes in as the room for the address and comes back as its length, which the resize below
  // needs.
  std::size_t size = out.remote.capacity();
  boost::system::error_code ec;
  const Descriptor fd = ops::accept(acceptor.native_handle(), out.remote.data(), &size, ec);
  if (ec) return ec;
  out.fd = fd;
  out.remote.resize(size);
  return {};
}

// Closes a descriptor that no Asio socket owns, hence the empty state. A failure is dropped, since
// the caller gets no result to act on.
void CloseDescriptor(Descriptor fd) {
  boost::asio::detail::socket_ops::state_type state = 0;
  boost::system::error_code ignored;
  boost::asio::detail::socket_ops::close(fd, state, true, ignored);
}

}  // namespace corvane::net
