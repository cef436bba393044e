#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/temp_dir.hpp"

namespace kelpo::fakes {

// A scratch directory standing in for /dev: plain files named like I2C adapter device
// files. Removed with everything in it when the object goes.
class I2cDevDir {
public:
    explicit I2cDevDir(std::initializer_list<const char*> files = {}) {
        for (const char* f : files) {
            add(f);
        }
    }

    void add(const std::string& name) const {
        const int fd = ::open(file(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "create " + file(name));
        }
        ::close(fd);
    }
    void remove(const std::string& name) const { std::filesystem::remove(file(name)); }

    [[nodiscard]] const std::string& path() const { return dir_.path(); }
    [[nodiscard]] std::string file(const std::string& name) const { return dir_.file(name); }

private:
    test::TempDir dir_{"kelpo-i2c"};
};

}  // namespace kelpo::fakes
