// A fresh machine prefix (VDS_PREFIX, MVSIM_DB) in a temporary directory for one test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempPrefix {
public:
    TempPrefix() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mvhwprv-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        m_dir = pattern;
        std::filesystem::create_directories(m_dir / "drive_c");
        setenv("VDS_PREFIX", m_dir.c_str(), 1);
        setenv("MVSIM_DB", (m_dir / "array.db").c_str(), 1);
        setenv("MVSIM_JOURNAL", (m_dir / "journal.jsonl").c_str(), 1);
    }
    ~TempPrefix() {
        unsetenv("VDS_PREFIX");
        unsetenv("MVSIM_DB");
        unsetenv("MVSIM_JOURNAL");
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    TempPrefix(const TempPrefix&) = delete;
    TempPrefix& operator=(const TempPrefix&) = delete;

    const std::filesystem::path& dir() const { return m_dir; }
    std::filesystem::path DriveC(const std::string& name) const { return m_dir / "drive_c" / name; }

    void Write(const std::string& name, const std::string& text) const {
        std::ofstream out(DriveC(name), std::ios::binary);
        out << text;
    }
    std::string Read(const std::string& name) const { return ReadFile(DriveC(name)); }
    std::string Journal() const { return ReadFile(m_dir / "journal.jsonl"); }
    static std::string ReadFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path m_dir;
};
