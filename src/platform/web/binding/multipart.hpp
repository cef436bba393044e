#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/error.hpp"
#include "platform/sys/unique_fd.hpp"
#include "platform/web/binding/source.hpp"

namespace kelpo::web {

// Bytes of temporary files that all requests together may keep on disk. The temporary
// directory of the board is a small tmpfs that also holds the hotspot marker, so no upload,
// and no number of concurrent ones, may fill it.
class DiskBudget {
public:
    // What the service allows: 32 MiB across all requests.
    static constexpr std::uint64_t kServiceBytes = std::uint64_t{32} << 20;
    // The budget every TempFiles made without one shares.
    static DiskBudget& service();

    explicit DiskBudget(std::uint64_t limit) : limit_(limit) {}
    DiskBudget(const DiskBudget&) = delete;
    DiskBudget& operator=(const DiskBudget&) = delete;

    // Takes n bytes when they fit under the limit with what is taken already.
    [[nodiscard]] bool take(std::uint64_t n) noexcept;
    void give(std::uint64_t n) noexcept;
    [[nodiscard]] std::uint64_t used() const noexcept { return used_.load(); }
    [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
};

// Temporary files of one request, unlinked when the request ends (on destruction). The
// bytes written to them are charged to a disk budget and given back when they are removed.
class TempFiles {
public:
    TempFiles();  // under $TMPDIR, or /tmp when it is unset or empty
    explicit TempFiles(std::string dir);
    TempFiles(std::string dir, DiskBudget& budget);
    ~TempFiles();
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;

    // Creates dir/<prefix>XXXXXX (mode 0600, close-on-exec), keeps its path and gives
    // the open descriptor.
    sys::Result<sys::UniqueFd> create(std::string_view prefix);

    // Charges n more bytes of the last created file to the budget; false when they do not
    // fit, and then nothing is charged.
    [[nodiscard]] bool charge(std::uint64_t n) noexcept;

    [[nodiscard]] const std::vector<std::string>& paths() const { return paths_; }
    [[nodiscard]] std::size_t size() const { return paths_.size(); }
    // Bytes charged for the files still kept.
    [[nodiscard]] std::uint64_t bytes() const noexcept;

    // Unlinks every file after the first keep ones and gives their bytes back.
    void removeFrom(std::size_t keep) noexcept;
    void removeAll() noexcept { removeFrom(0); }

private:
    std::string dir_;
    DiskBudget* budget_;
    std::vector<std::string> paths_;
    std::vector<std::uint64_t> charged_;  // per file, beside paths_
};

// Bounds of one multipart body. File content is held in memory up to fileMemoryBytes for all
// parts together; a file part that does not fit goes to a temporary file. Values, names and
// part headers share one memory budget of fileMemoryBytes + extraMemoryBytes with the file
// content held in memory.
struct MultipartLimits {
    std::size_t fileMemoryBytes = std::size_t{32} << 20;
    // File content of one body kept in temporary files; the files' budget bounds all bodies
    // together as well.
    std::size_t fileDiskBytes = std::size_t{16} << 20;
    std::size_t extraMemoryBytes = std::size_t{10} << 20;
    std::size_t maxParts = 1000;
    std::size_t maxHeaderFields = 10000;                      // header lines of all parts
    std::size_t maxHeaderBlockBytes = std::size_t{64} << 10;  // one part's header block
};

// Reads a multipart/form-data body to its final boundary and gives the first value of the
// part named f.formKey. contentType is the whole Content-Type header value; its "boundary"
// parameter separates the parts. A part whose Content-Disposition has a filename is a file,
// never a value. Preamble and epilogue are ignored; line ends are CRLF, or LF when the first
// boundary line ends so. Fails when the content type is not multipart/form-data with a
// boundary, on malformed framing or headers, on a body that ends before its final boundary,
// and when a limit is passed, the bytes kept on disk included (this body's, or all bodies'
// through the files' budget). On failure nothing is bound and the temporary files this call
// made are already removed; on success they stay in files until it is destroyed.
sys::Status decodeMultipart(BodySource& body, std::string_view contentType, const FieldSpec& f, std::string& out,
                            TempFiles& files, const MultipartLimits& limits = {});

}  // namespace kelpo::web
