// A fresh prefix for each test and small helpers to look at the registry.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <comrt/win.h>

// Makes a temporary directory, points VDS_PREFIX at it and removes it again.
class TempPrefix {
public:
    TempPrefix();
    ~TempPrefix();
    TempPrefix(const TempPrefix&) = delete;
    TempPrefix& operator=(const TempPrefix&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::string m_old;
    bool m_hadOld = false;
};

class PrefixTest : public ::testing::Test {
protected:
    void SetUp() override { m_prefix = std::make_unique<TempPrefix>(); }
    void TearDown() override { m_prefix.reset(); }
    const std::string& Prefix() const { return m_prefix->Path(); }
    std::string RegFile() const { return Prefix() + "/system.reg"; }

private:
    std::unique_ptr<TempPrefix> m_prefix;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// Every key and value below root\sub, one line each ("a\b" and
// "a\b|name=type:data"), sorted; empty when the key does not exist.
std::vector<std::string> DumpKey(HKEY root, const std::string& sub);

// Reads a REG_SZ / REG_DWORD value; "<error N>" / ~0u when it cannot.
std::string QueryString(HKEY root, const std::string& sub, const char* name);
DWORD QueryDword(HKEY root, const std::string& sub, const char* name);
bool KeyExists(HKEY root, const std::string& sub);
LSTATUS SetString(HKEY root, const std::string& sub, const char* name, const std::string& value);

// Runs fn in a child process; returns its exit status (fn's result), or -1.
int InChild(const std::function<int()>& fn);
