#pragma once

// The daemon's one logging call, log_printf: the line goes to standard error and to the logger.
#include "core/logger.h"
