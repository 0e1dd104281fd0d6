// The registrar over arbitrary registry scripts: register, then unregister, in a prefix of
// its own. A script is taken whole or refused whole; neither may crash or leak.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <comrt/atl.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/mvfuzz-rgs.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    setenv("VDS_PREFIX", tmpl, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string script(reinterpret_cast<const char*>(data), size);
    if (script.find('\0') != std::string::npos) return 0;
    // A registry as big as the scripts have made it would slow every later run.
    std::filesystem::remove(std::string(std::getenv("VDS_PREFIX")) + "/system.reg");
    CRegObject reg;
    reg.AddReplacementA("MODULE", "c:\\windows\\system32\\mvhwprv.dll");
    reg.AddReplacementA("CLSID", "{B371F52A-5A59-4739-B321-4733A1908F4E}");
    reg.StringRegisterA(script.c_str());
    reg.StringUnregisterA(script.c_str());
    return 0;
}
