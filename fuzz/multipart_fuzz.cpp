// Multipart form bodies. The input's first line is the Content-Type value (so the
// boundary parameter is fuzzed too); the rest is the body, read in uneven pieces. Limits
// are small so the temporary-file path and every limit are reached with small inputs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_util.hpp"
#include "platform/web/binding/multipart.hpp"

namespace {
std::string& scratchDir() {
    static std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kelpo-fuzz-XXXXXX";
        if (::mkdtemp(t.data()) == nullptr) kelpo::fuzz::fail("mkdtemp");
        return t;
    }();
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelpo;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto nl = in.find('\n');
    if (nl == std::string_view::npos) return 0;
    const std::string_view contentType = in.substr(0, nl);
    const std::string_view rest = in.substr(nl + 1);

    web::MultipartLimits limits;
    limits.fileMemoryBytes = 64;
    limits.extraMemoryBytes = 256;
    limits.maxParts = 8;
    limits.maxHeaderFields = 16;
    limits.maxHeaderBlockBytes = 512;

    std::string out = "unchanged";
    {
        web::TempFiles files(scratchDir());
        fuzz::ChoppedBody body(rest, size % 13 + 1);
        const auto status = web::decodeMultipart(body, contentType, {"SN", "sn"}, out, files, limits);
        if (!status.ok()) {
            fuzz::check(out == "unchanged", "multipart: field written on failure");
            fuzz::check(files.size() == 0, "multipart: temporary files left after a failure");
        }
        for (const auto& p : files.paths()) {
            fuzz::check(::access(p.c_str(), F_OK) == 0, "multipart: a kept temporary file is missing");
        }
    }
    // Every file of the request is gone once it ends.
    static_cast<void>(::rmdir(scratchDir().c_str()));
    fuzz::check(::access(scratchDir().c_str(), F_OK) != 0, "multipart: temporary files left after the request");
    if (::mkdir(scratchDir().c_str(), 0700) != 0) fuzz::fail("mkdir");
    return 0;
}
