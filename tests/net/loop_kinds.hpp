// Tests that run on each kind of loop this platform has.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "net/loop.hpp"

namespace corvane::testing {

inline std::string LoopKindName(const ::testing::TestParamInfo<net::Loop::Kind>& info) {
  return info.param == net::Loop::Kind::Edge ? "Edge" : "Asio";
}

// A context with a loop of the test's kind (the test skips where there is none).
class OnEachLoop : public ::testing::TestWithParam<net::Loop::Kind> {
 protected:
  void SetUp() override {
    loop_ = net::Loop::Make(GetParam(), ctx_.get_executor());
    if (!loop_) GTEST_SKIP() << "no loop of this kind here";
  }

  boost::asio::io_context ctx_;
  std::unique_ptr<net::Loop> loop_;
};

}  // namespace corvane::testing
