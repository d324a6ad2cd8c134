// The public surface of vek's model library: whole transformer models from the planners.
#pragma once

#include "vek/model/encoder.hpp"
