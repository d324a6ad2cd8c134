// Umbrella header of the exchange encoding library.
#pragma once

#include "vek/exchange/error.hpp"
