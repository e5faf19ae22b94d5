// Entry variants for hosts that pass LabVIEW handles or VEE string arrays.
#pragma once

#include <cstdint>
#include <vector>

#include "FerroxDef.h"

namespace ferrox {

// Parses a VEE parameter string array into `list` (which owns the records)
// and describes it in `params`. 0, -4 for a malformed array, -6 for a field
// that is not a valid number.
int32_t GetParamsFromPPChar(TEccParams &params, std::vector<TEccParam> &list,
                            char *const *appParams);

}  // namespace ferrox
