/*
 * Builds the station's Settings from environment variables and credential files, checking each
 * value and returning the first wrong one as an error. Secrets (the database connection text and
 * the HTTPS key) are read only from regular files that group and others cannot read. The
 * certificate chain may have any mode, and every file read is size-limited through readUpTo. The
 * TLS files are read before the loopback check, which refuses plain HTTP on a bind address beyond
 * this machine unless KELPO_STATION_INSECURE_HTTP=1.
 */
#include "station/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/sys/unique_fd.hpp"

namespace kelpo::station {
namespace {

// An unset variable and one set to the empty string both count as not given, so the default stays.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] == '\0') return std::nullopt;
    return std::string(v);
}

// An open file's text, read until its end or until more than `limit` bytes are in (the caller
// says what too large means for it).
sys::Result<std::string> readUpTo(int fd, const std::string& path, std::size_t limit) {
    std::string text;
    char buf[4096];
    // Reads while no more than limit bytes are in, so it stops at most one buffer past the limit
    // and the caller spots a too-large file by size > limit. With limit 1048576, a file of 1048577
    // bytes comes back whole, one byte too many.
    while (text.size() <= limit) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            return sys::errnoError("read", path, errno);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

std::string trimmed(std::string s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && blank(s[start])) ++start;
    return s.substr(start);
}

// A host name as DNS writes it: labels of letters, digits and "-", joined by ".".
bool validHostName(std::string_view name) {
    // Only lower case passes, because readHosts folds the list to lower case first. 253 is the
    // longest DNS name; a leading or trailing dot, like the ".." checked below, would make an
    // empty label.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return name.find("..") == std::string_view::npos;
}

sys::Result<std::vector<std::string>> readHosts(const std::string& list) {
    std::vector<std::string> hosts;
    std::size_t at = 0;
    // The loop runs once more when at equals the size, so a trailing comma gives an empty name,
    // which validHostName refuses. "A.example, b.example" gives "a.example" and "b.example";
    // "a.example," is an error.
    while (at <= list.size()) {
        const auto comma = std::min(list.find(',', at), list.size());
        std::string name = trimmed(list.substr(at, comma - at));
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (!validHostName(name)) {
            return sys::Error{"KELPO_STATION_HOSTS must list host names separated by commas, not \"" + name + "\"", 0};
        }
        hosts.push_back(std::move(name));
        at = comma + 1;
    }
    return hosts;
}

// A certificate chain: public, so any mode; a regular file of a sane size.
sys::Result<std::string> readCertificateFile(const std::string& setting, const std::string& path) {
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return sys::errnoError("open", path, errno);
    }
    struct stat st {};
    // fstat checks the file already opened, so the checks and the read concern the same file.
    if (::fstat(fd.get(), &st) != 0) {
        return sys::errnoError("stat", path, errno);
    }
    constexpr off_t kMaxChain = 1 << 20;
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxChain) {
        return sys::Error{setting + " " + path + " is not a regular file of at most 1 MiB", 0};
    }
    auto text = readUpTo(fd.get(), path, static_cast<std::size_t>(kMaxChain));
    // The size is checked again after reading, since the file may have grown after fstat.
    if (text && text->size() > static_cast<std::size_t>(kMaxChain)) {
        return sys::Error{std::string(setting).append(" ").append(path).append(" is larger than 1 MiB"), 0};
    }
    return text;
}

// The HTTPS certificate and key: from the settings, else from the credentials, never half.
sys::Status readTls(Settings& s) {
    const auto certSetting = env("KELPO_STATION_TLS_CERT");
    const auto keySetting = env("KELPO_STATION_TLS_KEY");
    const auto certCredential = credentialFile("tls-cert");
    const auto keyCredential = credentialFile("tls-key");
    // The certificate and the key each come from their setting or from their credential, never
    // both for the same one; taking one from each place is accepted.
    if ((certSetting && certCredential) || (keySetting && keyCredential)) {
        return sys::Error{
            "set KELPO_STATION_TLS_CERT and KELPO_STATION_TLS_KEY or the credentials \"tls-cert\" and "
            "\"tls-key\", not both",
            0};
    }
    const auto certPath = certSetting ? certSetting : certCredential;
    const auto keyPath = keySetting ? keySetting : keyCredential;
    const std::string certName = certSetting ? "KELPO_STATION_TLS_CERT" : "the credential \"tls-cert\"";
    const std::string keyName = keySetting ? "KELPO_STATION_TLS_KEY" : "the credential \"tls-key\"";
    // Neither is given: plain HTTP, and s.tls stays unset.
    if (!certPath && !keyPath) return {};
    // Only one of the two given is refused rather than served without HTTPS.
    if (!certPath || !keyPath) {
        const std::string missing = certPath ? "KELPO_STATION_TLS_KEY (or the credential \"tls-key\")"
                                             : "KELPO_STATION_TLS_CERT (or the credential \"tls-cert\")";
        return sys::Error{"HTTPS needs a certificate and its key: " + (certPath ? certName : keyName) + " is given, " +
                              missing + " is not",
                          0};
    }
    auto certificate = readCertificateFile(certName, *certPath);
    if (!certificate) return certificate.error();
    // The key is read as the other secrets are: owner-only, or the server does not start.
    auto key = readSecretFile(keyName, *keyPath, 64 * 1024);
    if (!key) return key.error();
    // PEM ends its last line with a line end, which the secret reader trims.
    s.tls = Settings::Tls{std::move(certificate.value()), key.value() + "\n", certName + " and " + keyName};
    return {};
}

}  // namespace

bool loopbackAddress(const std::string& address) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24U) == 127U;
    }
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // Bytes 12 to 15 of a mapped address hold the IPv4 address, and byte 12 is its first
        // octet.
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

sys::Result<std::string> readSecretFile(const std::string& setting, const std::string& path, std::size_t maxBytes) {
    const std::string what = setting + " " + path;
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return sys::errnoError("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return sys::errnoError("stat", path, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return sys::Error{what + " is not a regular file", 0};
    }
    // Only the group and other read bits are refused: 0600 and 0400 pass, while 0640 or 0644 fail
    // with the mode in the message, such as "mode 0644".
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return sys::Error{what + " can be read by group or others (mode " + mode + "): make it 0600", 0};
    }
    auto text = readUpTo(fd.get(), path, maxBytes);
    if (!text) return text.error();
    if (text->size() > maxBytes) {
        return sys::Error{what + " is larger than " + std::to_string(maxBytes) + " bytes", 0};
    }
    // Surrounding spaces and line ends are trimmed, so a trailing newline in the file is not part
    // of the secret.
    return trimmed(std::move(*text));
}

// CREDENTIALS_DIRECTORY is where systemd places a service's credentials; a missing or zero-length
// file there counts as not given.
std::optional<std::string> credentialFile(const char* id) {
    const auto dir = env("CREDENTIALS_DIRECTORY");
    if (!dir) return std::nullopt;
    const std::string path = *dir + "/" + id;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return std::nullopt;
    return path;
}

sys::Result<Settings> readSettings(const Defaults& defaults) {
    Settings s;
    s.dataDir = defaults.dataDir;
    if (auto port = env("KELPO_STATION_PORT")) {
        const std::string& p = *port;
        // The port must be at most five digits before stoi, so stoi neither throws nor overflows:
        // "8080" passes, while "0", "65536" and "80a" are refused.
        if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) < 1 ||
            std::stoi(p) > 65535) {
            return sys::Error{"KELPO_STATION_PORT must be a port number from 1 to 65535, not \"" + p + "\"", 0};
        }
        s.port = std::stoi(p);
    }
    if (auto bind = env("KELPO_STATION_BIND")) {
        in_addr v4{};
        in6_addr v6{};
        // The bind must be a numeric IPv4 or IPv6 address; a host name is refused.
        if (::inet_pton(AF_INET, bind->c_str(), &v4) != 1 && ::inet_pton(AF_INET6, bind->c_str(), &v6) != 1) {
            return sys::Error{"KELPO_STATION_BIND must be an IPv4 or IPv6 address, not \"" + *bind + "\"", 0};
        }
        s.bind = *bind;
    }
    if (auto data = env("KELPO_STATION_DATA")) s.dataDir = *data;
    const auto database = env("KELPO_STATION_DATABASE");
    const auto databaseFile = env("KELPO_STATION_DATABASE_FILE");
    const auto credential = credentialFile("database");
    // At most one database source is allowed: the connection text itself, a file holding it, or
    // the credential.
    if (int(database.has_value()) + int(databaseFile.has_value()) + int(credential.has_value()) > 1) {
        return sys::Error{
            "set one of KELPO_STATION_DATABASE, KELPO_STATION_DATABASE_FILE and the credential \"database\", not more",
            0};
    }
    if (database) {
        s.database = *database;
    } else if (databaseFile || credential) {
        const std::string setting = databaseFile ? "KELPO_STATION_DATABASE_FILE" : "the credential \"database\"";
        const std::string& path = databaseFile ? *databaseFile : *credential;
        auto text = readSecretFile(setting, path, 64 * 1024);
        if (!text) return text.error();
        // A file that is empty after trimming is refused, not taken as no database.
        if (text.value().empty()) {
            return sys::Error{setting + " " + path + " is empty", 0};
        }
        s.database = std::move(text.value());
    }
    s.pageDir = env("KELPO_STATION_PAGE_DIR").value_or(defaults.pageDir);
    if (auto chart = env("KELPO_STATION_CHARTJS")) s.chartJs = *chart;
    if (auto hosts = env("KELPO_STATION_HOSTS")) {
        auto names = readHosts(*hosts);
        if (!names) return names.error();
        s.hosts = std::move(names.value());
    }
    if (auto insecure = env("KELPO_STATION_INSECURE_HTTP")) {
        if (*insecure != "0" && *insecure != "1") {
            return sys::Error{"KELPO_STATION_INSECURE_HTTP must be 1 (or 0), not \"" + *insecure + "\"", 0};
        }
        s.insecureHttp = *insecure == "1";
    }
    // readTls runs before the loopback check below, which needs to know whether s.tls was set.
    if (auto st = readTls(s); !st) return st.error();
    // Beyond this machine, the line network would carry records and logins in clear text.
    if (!s.tls && !s.insecureHttp && !loopbackAddress(s.bind)) {
        return sys::Error{"KELPO_STATION_BIND " + s.bind +
                              " reaches beyond this machine without HTTPS: set KELPO_STATION_TLS_CERT and "
                              "KELPO_STATION_TLS_KEY, or KELPO_STATION_INSECURE_HTTP=1 to serve plain HTTP "
                              "on a closed network deliberately",
                          0};
    }
    if (auto idle = env("KELPO_STATION_SESSION_IDLE_MINUTES")) {
        const std::string& m = *idle;
        // Up to a week: a session is a shift's, not a standing pass.
        if (m.size() > 5 || m.find_first_not_of("0123456789") != std::string::npos || std::stoi(m) < 1 ||
            std::stoi(m) > 10080) {
            return sys::Error{
                "KELPO_STATION_SESSION_IDLE_MINUTES must be a whole number of minutes from 1 to 10080, not \"" + m +
                    "\"",
                0};
        }
        s.sessionIdle = std::time_t{std::stoi(m)} * 60;
    }
    if (auto open = env("KELPO_STATION_OPEN_READS")) {
        if (*open != "0" && *open != "1") {
            return sys::Error{"KELPO_STATION_OPEN_READS must be 1 (or 0), not \"" + *open + "\"", 0};
        }
        s.openReads = *open == "1";
    }
    return s;
}

std::string listenAddress(const Settings& s) {
    const bool v6 = s.bind.find(':') != std::string::npos;
    return (v6 ? "[" + s.bind + "]" : s.bind) + ":" + std::to_string(s.port);
}

}  // namespace kelpo::station
