// The catalogue of API-key providers as the management API lists it.
#pragma once

#include "provider/catalogue.hpp"

#include <boost/json/array.hpp>

namespace tessary::commands {

// API-key providers only (OAuth sign-in providers have their own flow),
// sorted by display_name bytes; equal names keep the catalogue's order.
// Members in their fixed order; required and forwarded headers stay out.
boost::json::array list_providers(const provider::Catalogue& catalogue);

}  // namespace tessary::commands
