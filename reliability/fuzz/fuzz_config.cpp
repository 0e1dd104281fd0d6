// The configuration file reader over arbitrary file contents: every key the module reads,
// as text and as a number, into the buffers the module gives it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    if (text.empty()) text.push_back('\n');
    FILE* stream = fmemopen(text.data(), text.size(), "r");
    if (stream == nullptr) return 0;
    ConfigFile cfg{stream};
    static const char* const kKeys[] = {"TraceLevel", "LogFileSize", "LogFilePath", "ReportUnusedExtent",
                                        "ReDiscoveryDelay", "EnforceFullDriveArray", "T", ""};
    for (const char* key : kKeys) {
        char value[CONFIG_VALUE_SIZE + 16];
        std::memset(value, 0x5A, sizeof value);
        if (ReadConfigValue(&cfg, key, value) == CFG_OK) {
            // The value and its terminator fit the buffer the callers give.
            if (std::memchr(value, 0, CONFIG_VALUE_SIZE) == nullptr) __builtin_trap();
        }
        int n = 0;
        GetConfigInt(&cfg, key, 7, &n);
        char small[8];
        std::memset(small, 0x5A, sizeof small);
        // A value that does not fit is refused (and the buffer left as it was); one taken is
        // terminated within the buffer.
        if (GetConfigString(&cfg, key, "dflt", small, sizeof small) == CFG_OK &&
            std::memchr(small, 0, sizeof small) == nullptr)
            __builtin_trap();
    }
    std::fclose(stream);
    return 0;
}
