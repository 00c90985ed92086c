// Precompiled header for the targets that use Asio coroutines (and through it fmt and
// Boost.JSON, which they all use too).
#pragma once
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
