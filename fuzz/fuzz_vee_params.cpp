// Feeds arbitrary VEE parameter string arrays to the parser of the VEE entry
// variants. The input is split at its zero bytes into the strings of the
// array (a VEE string cannot hold one); each string gets a block of its own,
// exactly as long as it is, so that reading past a terminator or past the
// 255 bytes that count is caught. The array ends with a null pointer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FerroxDef.h"
#include "LabviewVee.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace ferrox;
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<char *> strings;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0) continue;
        const size_t len = i - start;
        std::unique_ptr<char[]> s(new char[len + 1]);
        if (len != 0) std::memcpy(s.get(), data + start, len);
        s[len] = '\0';
        strings.push_back(s.get());
        blocks.push_back(std::move(s));
        start = i + 1;
    }
    strings.push_back(nullptr);

    TEccParams params{};
    std::vector<TEccParam> list;
    const int32_t r = GetParamsFromPPChar(params, list, strings.data());
    if (r != ERR_NOERROR && r != ERR_GEN_INVALIDPARAMETERS && r != ERR_GEN_FUNCTIONFAILED)
        std::abort();
    if (r == ERR_NOERROR) {
        // One record per string after the count, all of them described.
        if (params.len < 1 || static_cast<size_t>(params.len) != list.size() ||
            params.pParams != list.data() || list.size() + 1 >= strings.size())
            std::abort();
        for (const TEccParam &p : list) {
            // The label is the first field: never empty, so its first byte is set.
            if (p.ParamStr[0] == '\0') std::abort();
        }
    }

    // The exported variants: a parse failure is -4, and no exception leaves
    // them; with no connection behind ID 0 a good list ends in the plain
    // export's own refusal.
    const int32_t a = OV_LoadTechnique_VEE(0, 0, "ocv.ecc", strings.data(), 1, 1, 0);
    const int32_t b = OV_UpdateParameters_VEE(0, 0, 0, strings.data(), "ocv.ecc");
    if (r != ERR_NOERROR && (a != ERR_GEN_INVALIDPARAMETERS || b != ERR_GEN_INVALIDPARAMETERS))
        std::abort();
    if (r == ERR_NOERROR && (a == ERR_NOERROR || b == ERR_NOERROR)) std::abort();
    return 0;
}
