// Precompiled header for the targets that use Asio coroutines (and through it fmt and
// Boost.JSON, which they all use too).
#pragma once
#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>
