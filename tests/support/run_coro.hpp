// Runs a coroutine to completion on a fresh io_context, for tests.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::testing {

template <class T>
T RunCoro(boost::asio::io_context& context, boost::asio::awaitable<T> coro) {
  // Stored by a wrapper, since co_spawn's handler form needs a default-constructible T.
  std::optional<T> result;
  std::exception_ptr failure;
  auto wrapper = [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(inner));
  };
  boost::asio::co_spawn(context, wrapper(std::move(coro), result), [&](std::exception_ptr e) { failure = e; });
  context.run();
  context.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void RunCoro(boost::asio::io_context& context, boost::asio::awaitable<void> coro) {
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(coro), [&](std::exception_ptr e) { failure = e; });
  context.run();
  context.restart();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane::testing
