#pragma once

#include "../src/pch_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
