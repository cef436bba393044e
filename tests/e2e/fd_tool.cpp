// A stand-in for every device tool that records which descriptors it inherited.
//
// First it lists its own open descriptors (readdir over /proc/self/fd, leaving out only the
// descriptor of that directory stream itself) into ./fds-<name>-<pid> in its working
// directory, "<fd> <target>" per line; then it plays the tool named by the base name of
// argv[0], so the service's endpoints get the answers they expect:
//   pexo_id             prints an identity line
//   kelpo_sn_prog.sh    prints its argument
//   wpa_passphrase      reads standard input to its end, prints a network block
//   iw                  prints a link report with a signal line
//   anything else       prints nothing
// FD_TOOL_DELAY_MS (environment) holds each run that long before the listing, so that
// several tools run at once and each listing sees the others' pipes if they leak.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

void writeAll(int fd, const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::exit(3);
        off += static_cast<std::size_t>(n);
    }
}

std::string listDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) std::exit(4);
    const int own = ::dirfd(dir);
    std::string listing;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        listing += std::to_string(fd) + " " +
                   (n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n))) + "\n";
    }
    ::closedir(dir);
    return listing;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* delay = std::getenv("FD_TOOL_DELAY_MS"); delay != nullptr) {
        const long ms = std::atol(delay);
        timespec ts{ms / 1000, (ms % 1000) * 1000000};
        while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
    }
    const std::string listing = listDescriptors();
    const char* slash = std::strrchr(argv[0], '/');
    const std::string name = slash != nullptr ? slash + 1 : argv[0];

    const std::string record = "./fds-" + name + "-" + std::to_string(::getpid());
    const int out = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) return 5;
    writeAll(out, listing);
    ::close(out);

    if (name == "pexo_id") {
        writeAll(1, "KTV6-100116001\n");
    } else if (name == "kelpo_sn_prog.sh") {
        writeAll(1, std::string(argc > 1 ? argv[1] : "") + "\n");
    } else if (name == "wpa_passphrase") {
        char buf[4096];
        while (::read(0, buf, sizeof buf) > 0) {}
        writeAll(1, std::string("network={\n\tssid=\"") + (argc > 1 ? argv[1] : "") + "\"\n\tpsk=0a1b\n}\n");
    } else if (name == "iw") {
        writeAll(1, "Connected to 00:11:22:33:44:55 (on wlan0)\n\tsignal: -42 dBm\n");
    }
    return 0;
}
