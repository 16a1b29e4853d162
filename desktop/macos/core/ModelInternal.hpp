// What every part of the application state's code (Model*.cpp) needs: the
// state's declaration, private members included. Only Model*.cpp include
// it; each includes what else it uses itself.
#pragma once

#include "desktop/macos/core/Model.hpp"
