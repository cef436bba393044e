#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kelpo::fakes {

// A scratch directory standing in for /dev: plain files named like I2C adapter device
// files. Removed with everything in it when the object goes.
class I2cDevDir {
public:
    explicit I2cDevDir(std::initializer_list<const char*> files = {}) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelpo-i2c-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = tmpl;
        for (const char* f : files) {
            add(f);
        }
    }
    I2cDevDir(const I2cDevDir&) = delete;
    I2cDevDir& operator=(const I2cDevDir&) = delete;
    ~I2cDevDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    void add(const std::string& name) const {
        const int fd = ::open(file(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "create " + file(name));
        }
        ::close(fd);
    }
    void remove(const std::string& name) const { std::filesystem::remove(file(name)); }

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace kelpo::fakes
