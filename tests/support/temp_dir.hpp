#pragma once

// A fresh private directory for a test's files, removed with everything in it when the
// object goes (unreadable entries a test left behind included).

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kelpo::test {

class TempDir {
public:
    // "<parent>/<prefix>.XXXXXX"; the parent is created when missing.
    explicit TempDir(std::string_view prefix = "kelpo-test",
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::filesystem::create_directories(parent);
        std::string tmpl = std::filesystem::absolute(parent / (std::string(prefix) + ".XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
        }
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        ::chmod(path_.c_str(), 0700);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string file(std::string_view relative) const { return path_ + "/" + std::string(relative); }

    // Writes a file below the directory (parents created) with the given mode; returns its
    // absolute path.
    std::string write(std::string_view relative, std::string_view content, mode_t mode = 0644) const {
        const std::filesystem::path p = file(relative);
        std::filesystem::create_directories(p.parent_path());
        {
            std::ofstream f(p, std::ios::binary | std::ios::trunc);
            f << content;
        }
        ::chmod(p.c_str(), mode);
        return p.string();
    }
    // An executable file (a script whose first line names its interpreter).
    std::string executable(std::string_view relative, std::string_view content) const {
        return write(relative, content, 0755);
    }

    // The names directly in the directory.
    [[nodiscard]] std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(path_.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            ::closedir(d);
        }
        return names;
    }

private:
    std::string path_;
};

}  // namespace kelpo::test
