// Scratch directories for tests: a private mkdtemp folder removed with its contents,
// and the listing and recursive removal that tests use to check what code left behind.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace gfex_test {

// Names in dir, without "." and "..", sorted; empty when dir cannot be read.
inline std::vector<std::string> ListDirectory(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                names.emplace_back(e->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Removes path and, for a directory, everything below it; links are removed, not followed.
inline void RemoveTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : ListDirectory(path)) {
            RemoveTree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// A private folder under the temporary directory, named <stem>.XXXXXX, removed with its
// contents (its own permissions restored first, for tests that take them away).
class CTempDir {
public:
    explicit CTempDir(const char* stem) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~CTempDir() {
        if (!m_path.empty()) {
            std::error_code ignored;
            std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    bool Ok() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }

    // Writes content to name in the folder; the file's path.
    std::string Write(const std::string& name, const std::string& content) const {
        const std::string path = m_path + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        EXPECT_TRUE(out) << "cannot write " << path;
        return path;
    }

private:
    std::string m_path;
};

}  // namespace gfex_test
