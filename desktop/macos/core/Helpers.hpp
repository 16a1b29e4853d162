// Lenient readers of agent replies and the display formatters every screen
// uses. Replies stay untyped (nlohmann::json): a missing or mistyped value
// reads as the empty text or 0, never as an error.
//
// The formatters depend on the clock, the locale and the local time zone; all
// three come from one process-wide FormatEnv that tests replace.
//
// Each idea has a file of its own; this header gathers them for the screens.
#pragma once

#include "desktop/macos/core/AfterAction.hpp"
#include "desktop/macos/core/Arithmetic.hpp"
#include "desktop/macos/core/FormatClock.hpp"
#include "desktop/macos/core/Formatters.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"
