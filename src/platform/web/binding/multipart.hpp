#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/error.hpp"
#include "platform/sys/unique_fd.hpp"
#include "platform/web/binding/source.hpp"

namespace kelpo::web {

// Temporary files of one request, unlinked when the request ends (on destruction).
class TempFiles {
public:
    TempFiles();                       // under $TMPDIR, or /tmp when it is unset or empty
    explicit TempFiles(std::string dir);
    ~TempFiles();
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;

    // Creates dir/<prefix>XXXXXX (mode 0600, close-on-exec), keeps its path and gives
    // the open descriptor.
    sys::Result<sys::UniqueFd> create(std::string_view prefix);

    [[nodiscard]] const std::vector<std::string>& paths() const { return paths_; }
    [[nodiscard]] std::size_t size() const { return paths_.size(); }

    // Unlinks every file after the first keep ones.
    void removeFrom(std::size_t keep) noexcept;
    void removeAll() noexcept { removeFrom(0); }

private:
    std::string dir_;
    std::vector<std::string> paths_;
};

// Bounds of one multipart body. File content is held in memory up to fileMemoryBytes for all
// parts together; a file part that does not fit goes to a temporary file. Values, names and
// part headers share one memory budget of fileMemoryBytes + extraMemoryBytes with the file
// content held in memory.
struct MultipartLimits {
    std::size_t fileMemoryBytes = std::size_t{32} << 20;
    std::size_t extraMemoryBytes = std::size_t{10} << 20;
    std::size_t maxParts = 1000;
    std::size_t maxHeaderFields = 10000;                 // header lines of all parts
    std::size_t maxHeaderBlockBytes = std::size_t{64} << 10;  // one part's header block
};

// Reads a multipart/form-data body to its final boundary and gives the first value of the
// part named f.formKey. contentType is the whole Content-Type header value; its "boundary"
// parameter separates the parts. A part whose Content-Disposition has a filename is a file,
// never a value. Preamble and epilogue are ignored; line ends are CRLF, or LF when the first
// boundary line ends so. Fails when the content type is not multipart/form-data with a
// boundary, on malformed framing or headers, on a body that ends before its final boundary,
// and when a limit is passed. On failure nothing is bound and the temporary files this call
// made are already removed; on success they stay in files until it is destroyed.
sys::Status decodeMultipart(BodySource& body, std::string_view contentType, const FieldSpec& f,
                            std::string& out, TempFiles& files,
                            const MultipartLimits& limits = {});

}  // namespace kelpo::web
