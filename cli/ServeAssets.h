// The files of the page that `ferrox serve` serves, built into the command
// (cli/web/embed.cmake writes their bytes at build time): its HTML, script
// and style, and the chart library fetched from npm. Immutable.
#pragma once

#include <cstddef>
#include <string>

namespace ferrox::cli {

struct TAsset {
    const char *path;  // the URL path: "/app.js"
    const char *type;  // its Content-Type
    const unsigned char *data;
    size_t size;
};

extern const TAsset kServeAssets[];
extern const size_t kServeAssetCount;
// The file served at `url`, or null.
const TAsset *FindAsset(const char *url);

}  // namespace ferrox::cli
