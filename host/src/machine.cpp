// The machine's folder at the start of a run: refused when it was named and is missing (a typo
// must not start work on an empty machine), made when asked for, and given its c: drive and a
// configuration file that shows every setting.
#include <host/machine.h>

#include <comrt/paths.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace vdshost {
namespace fs = std::filesystem;

const std::string& DefaultConfigText() {
    static const std::string text =
        "# c:\\mvvds10_fc.conf: settings of the hardware provider, read once when it is loaded.\n"
        "# Every key is shown at its default. To change one, take away the '#' at the start of\n"
        "# its line and write the value after '='; '#' starts a comment, \"\\#\" is a literal '#'.\n"
        "#\n"
        "# Trace log: 0 is off, 1 to 4 give more and more (4: every call of the provider).\n"
        "#TraceLevel=0\n"
        "# Largest size of the trace log in KiB; 0: no cap.\n"
        "#LogFileSize=0\n"
        "# Where the trace log goes.\n"
        "#LogFilePath=c:\\mvvds10_fc.log\n"
        "# 1: the free space of disk arrays is shown as unused extents of their drives.\n"
        "#ReportUnusedExtent=1\n"
        "# Seconds between two discoveries of the array when nothing asks for one.\n"
        "#ReDiscoveryDelay=180\n"
        "# 1: a new disk array takes whole drives only.\n"
        "#EnforceFullDriveArray=1\n";
    return text;
}

#ifndef _WIN32
namespace {

// Writes the file beside its place and links it in: a kill leaves no half-written file, and two
// first runs at once make it once (the second link finds it there).
void PlaceOnce(const fs::path& file, const std::string& text) {
    std::error_code ec;
    if (fs::exists(file, ec)) return;
    fs::path tmp = file;
    tmp += ".new";
    tmp += std::to_string(static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
    {
        std::ofstream out(tmp, std::ios::binary);
        out << text;
        out.flush();
        if (!out) {
            fs::remove(tmp, ec);
            return;
        }
    }
    fs::create_hard_link(tmp, file, ec);
    if (ec && !fs::exists(file)) {
        std::error_code ec2;
        fs::rename(tmp, file, ec2);
    }
    fs::remove(tmp, ec);
}

}  // namespace
#endif

bool PrepareMachine(bool create, std::string* message) {
#ifdef _WIN32
    // There the machine is the system itself (its registry and c:\): no folder to find or make,
    // and the system's c:\ is the administrator's to configure.
    (void)create;
    (void)message;
    return true;
#else
    const char* env = std::getenv("VDS_PREFIX");
    if (env && *env) {
        std::error_code ec;
        const fs::path named(env);
        const bool exists = fs::exists(named, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            *message = "the machine folder " + named.string() + " cannot be reached: " + ec.message();
            return false;
        }
        if (!exists && !create) {
            *message = "the machine folder " + named.string() +
                       " does not exist; give --init to make a new machine there";
            return false;
        }
        if (exists && !fs::is_directory(named, ec)) {
            *message = "the machine folder " + named.string() + " is not a folder";
            return false;
        }
    }
    // The default prefix, or a new machine asked for: made here (with its parents).
    const std::string prefix = comrt::Prefix();
    if (prefix.empty()) {
        *message = "the machine folder " + std::string(env && *env ? env : "~/.local/share/vdsraid") +
                   " cannot be made";
        return false;
    }
    std::error_code ec;
    const fs::path drive = fs::path(prefix) / "drive_c";
    fs::create_directory(drive, ec);  // a read-only prefix stays as it is
    if (fs::is_directory(drive, ec)) PlaceOnce(drive / "mvvds10_fc.conf", DefaultConfigText());
    return true;
#endif
}

}  // namespace vdshost
