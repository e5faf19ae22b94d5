// Kept for the files that include it; the codes live in UProtocol.h.
#pragma once

#include "UProtocol.h"
