// A fresh machine prefix (VDS_PREFIX, MVSIM_DB) in a temporary directory for one test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine.h"

// Each instance makes a temporary directory with a cleared drive C and points three environment
// variables at it; the destructor unsets them and deletes what was made. The variables are shared
// state, so two instances alive at once would overwrite each other's paths, and the first
// destroyed would unset them for both.
class TempPrefix {
public:
    TempPrefix() {
        m_dir = mvtest::MakeTempDir("mvhwprv");
        m_driveC = mvtest::DriveC(m_dir.string());
        mvtest::MakeDriveC(m_dir.string());
        mvtest::ClearDriveC(m_dir.string());
        mvtest::SetEnv("VDS_PREFIX", m_dir.string());
        mvtest::SetEnv("MVSIM_DB", (m_dir / "array.db").string());
        mvtest::SetEnv("MVSIM_JOURNAL", (m_dir / "journal.jsonl").string());
    }
    ~TempPrefix() {
        mvtest::UnsetEnv("VDS_PREFIX");
        mvtest::UnsetEnv("MVSIM_DB");
        mvtest::UnsetEnv("MVSIM_JOURNAL");
        mvtest::ClearDriveC(m_dir.string());
        std::error_code ec;
        // Newest first, so a file recorded after its directory goes before it: remove() deletes a
        // directory only when empty. The error code overload keeps a failed removal from throwing
        // out of the destructor.
        for (auto name = m_written.rbegin(); name != m_written.rend(); ++name)
            std::filesystem::remove(m_driveC / *name, ec);
        std::filesystem::remove_all(m_dir, ec);
    }
    TempPrefix(const TempPrefix&) = delete;
    TempPrefix& operator=(const TempPrefix&) = delete;

    const std::filesystem::path& dir() const { return m_dir; }
    // A file in c:\ of the machine; what a test writes or expects there is removed at the end
    // (on Windows c:\ outlives the prefix).
    std::filesystem::path DriveC(const std::string& name) const {
        m_written.push_back(name);
        return m_driveC / name;
    }

    void Write(const std::string& name, const std::string& text) const {
        std::ofstream out(DriveC(name), std::ios::binary);
        out << text;
    }
    std::string Read(const std::string& name) const { return ReadFile(DriveC(name)); }
    std::string Journal() const { return ReadFile(m_dir / "journal.jsonl"); }
    static std::string ReadFile(const std::filesystem::path& path) {
        // A file that cannot be opened reads as an empty string, so callers cannot tell missing
        // from empty.
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path m_dir;
    std::filesystem::path m_driveC;
    // Mutable because the const DriveC() records names here; a repeated name is harmless, as
    // removing an absent file is no error.
    mutable std::vector<std::string> m_written;
};
