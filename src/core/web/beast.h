#pragma once
// Boost.Beast for the page server, beside Asio's alias (core/support/asio.h).
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/support/asio.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;
