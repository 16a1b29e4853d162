// Pieces shared by the resource commands, each in its own header: the volume
// record and its lookups (volumes.hpp), the REST client they use
// (apiclient.hpp), the size parsers (sizes.hpp), the printing of generic
// replies (answers.hpp) and the reader of a typed answer (prompt.hpp).
#pragma once

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/apiclient.hpp"
#include "cli/internal/cmd/prompt.hpp"
#include "cli/internal/cmd/sizes.hpp"
#include "cli/internal/cmd/volumes.hpp"
