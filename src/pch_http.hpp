// The http layer is the only one that sees Beast.
#pragma once

#include "pch_core.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
