// Feeds arbitrary bytes to the technique-file reader: as an enciphered file
// (first byte even) or as plain text that is enciphered first (first byte
// odd), then through the checksum, the records, the parameter index and the
// instrument tests. Deciphering what was enciphered must give the text's
// lines back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "UTechniqueFile.h"
#include "Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace ferrox;
    if (size < 1) return 0;
    const bool plain = (data[0] & 1) != 0;
    ++data;
    --size;
    const TEncryptionFile enc(kDefaultTechniqueKey);
    std::vector<std::string> lines;
    if (plain) {
        const std::string text(reinterpret_cast<const char *>(data), size);
        const std::vector<uint8_t> cipher = enc.EncryptBytes(text);
        lines = enc.DecryptBytes(cipher.data(), cipher.size());
        if (lines != SplitPlainLines(text.data(), text.size())) std::abort();
    } else {
        lines = enc.DecryptBytes(data, size);
    }
    (void)TEncryptionFile::CheckSum(lines);
    if (lines.empty()) return 0;
    std::vector<std::string> checked = lines;
    if (TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(checked)) {
        if (checked.size() + 1 != lines.size()) std::abort();
    } else if (checked != lines) {
        std::abort();
    }
    // Every later step also on lines whose checksum is wrong, so that the
    // fuzzer needs no checksum to reach them.
    (void)EccVersionText(lines[0]);
    TEccFile records;
    if (ParseEccRecords(lines, records) == 0 && records.size() + 1 != lines.size()) std::abort();
    for (const int device : {5, 12, 22, 24, 26}) {
        (void)IsEccFileCompatible(records, device);
        (void)IsAllowedTech(records, device);
    }
    for (const int pos : {PARAMSNB_POS, PARAMSNB_POS_ORCA4}) {
        TEccFileIndex index;
        if (ConvertEccStringsIntoArray(lines, pos, index) == 0) {
            if (index.empty()) std::abort();
            for (const TRecEccFileIndex &e : index) {
                const int32_t at = GetEccParamIndex(index, e.lbl);
                if (at < 0 || at > e.EccIndex) std::abort();
            }
        }
    }
    return 0;
}
