#include "platform/web/binding/multipart.hpp"

#include <fcntl.h>
#include <stdlib.h>  // mkostemp
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/sys/io.hpp"
#include "platform/sys/text.hpp"
#include "platform/web/binding/form.hpp"

namespace kelpo::web {

DiskBudget& DiskBudget::service() {
    static DiskBudget budget(kServiceBytes);
    return budget;
}

bool DiskBudget::take(std::uint64_t n) noexcept {
    std::uint64_t used = used_.load();
    do {
        if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
}

void DiskBudget::give(std::uint64_t n) noexcept { used_.fetch_sub(n); }

TempFiles::TempFiles() : budget_(&DiskBudget::service()) {
    const char* dir = std::getenv("TMPDIR");
    dir_ = dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

TempFiles::TempFiles(std::string dir) : TempFiles(std::move(dir), DiskBudget::service()) {}

TempFiles::TempFiles(std::string dir, DiskBudget& budget) : dir_(std::move(dir)), budget_(&budget) {}

TempFiles::~TempFiles() { removeAll(); }

sys::Result<sys::UniqueFd> TempFiles::create(std::string_view prefix) {
    std::string path = dir_;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(prefix);
    path.append("XXXXXX");
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return sys::errnoError("create temporary file", path, errno);
    try {
        paths_.push_back(path);
        charged_.push_back(0);
    } catch (...) {
        if (paths_.size() > charged_.size()) paths_.pop_back();
        ::unlink(path.c_str());
        ::close(fd);
        return sys::Error{"create temporary file " + path + ": out of memory", ENOMEM};
    }
    return sys::UniqueFd(fd);
}

bool TempFiles::charge(std::uint64_t n) noexcept {
    if (charged_.empty() || !budget_->take(n)) return false;
    charged_.back() += n;
    return true;
}

std::uint64_t TempFiles::bytes() const noexcept {
    std::uint64_t total = 0;
    for (const std::uint64_t n : charged_) total += n;
    return total;
}

void TempFiles::removeFrom(std::size_t keep) noexcept {
    while (paths_.size() > keep) {
        ::unlink(paths_.back().c_str());
        paths_.pop_back();
        budget_->give(charged_.back());
        charged_.pop_back();
    }
}

namespace {

using sys::Error;
using sys::Status;

constexpr std::size_t kBufferSize = 64 * 1024;
// A line read while looking for a boundary (preamble, separators, boundary lines) may not be
// longer than this, as in the platform's multipart reader.
constexpr std::size_t kMaxBoundaryLine = 4096;
constexpr std::int64_t kNameOverhead = 200;  // memory charged per named part
constexpr std::int64_t kFileOverhead = 100;  // and per file part on top
constexpr std::int64_t kHeaderOverhead = 400;
constexpr std::int64_t kFieldOverhead = 200;

Error fault(std::string_view what) { return Error{"read multipart body: " + std::string(what), 0}; }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view skipBlanks(std::string_view s) {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
    return s;
}

bool isTokenByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u <= 0x20 || u == 0x7f) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool isHeaderValueByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
}

// A window over the body: bytes are read in, looked at, then consumed.
class Window {
public:
    explicit Window(BodySource& src) : src_(src), buf_(kBufferSize) {}

    [[nodiscard]] std::string_view data() const { return {buf_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t n) { begin_ += n; }
    [[nodiscard]] bool eof() const { return eof_; }

    // Reads at least one more byte, or notes the end of the body.
    Status fill() {
        if (eof_) return {};
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == buf_.size()) return fault("window full");  // callers never let it fill
        auto n = src_.read(buf_.data() + end_, buf_.size() - end_);
        if (!n) return n.error();
        if (*n == 0) {
            eof_ = true;
        } else {
            end_ += std::min(*n, buf_.size() - end_);
        }
        return {};
    }

private:
    BodySource& src_;
    std::vector<char> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

struct PartHeader {
    std::optional<std::string> disposition;  // the first Content-Disposition value
    std::int64_t size = kHeaderOverhead;     // memory charged for the header
    std::int64_t fields = 0;
};

// What follows a possible boundary: +1 it is one (then "--", blank, line end or end of body),
// -1 it is not, 0 more bytes are needed to tell.
int matchAfterPrefix(std::string_view buf, std::size_t prefix, bool atEof) {
    if (buf.size() == prefix) return atEof ? +1 : 0;
    const char c = buf[prefix];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
    if (c == '-') {
        if (buf.size() == prefix + 1) return atEof ? -1 : 0;
        if (buf[prefix + 1] == '-') return +1;
    }
    return -1;
}

enum class Scan {
    More,
    End,
    Truncated
};
struct ScanResult {
    std::size_t n;  // bytes of part content at the start of the window
    Scan next;
};

// How much of buf is part content. total is the content seen so far: at the very start of a
// part a boundary may follow without a line end.
ScanResult scanUntilBoundary(std::string_view buf, std::string_view dashBoundary, std::string_view nlDashBoundary,
                             std::uint64_t total, bool atEof) {
    const Scan ended = atEof ? Scan::Truncated : Scan::More;
    if (total == 0) {
        if (startsWith(buf, dashBoundary)) {
            switch (matchAfterPrefix(buf, dashBoundary.size(), atEof)) {
                case -1:
                    return {dashBoundary.size(), Scan::More};
                case 0:
                    return {0, Scan::More};
                default:
                    return {0, Scan::End};
            }
        }
        if (startsWith(dashBoundary, buf)) return {0, ended};
    }
    if (const std::size_t i = buf.find(nlDashBoundary); i != std::string_view::npos) {
        switch (matchAfterPrefix(buf.substr(i), nlDashBoundary.size(), atEof)) {
            case -1:
                return {i + nlDashBoundary.size(), Scan::More};
            case 0:
                return {i, Scan::More};
            default:
                return {i, Scan::End};
        }
    }
    if (startsWith(nlDashBoundary, buf)) return {0, ended};
    // Up to the last line-end byte is content, and so is the tail when it cannot begin a
    // boundary.
    const std::size_t i = buf.rfind(nlDashBoundary[0]);
    if (i != std::string_view::npos && startsWith(nlDashBoundary, buf.substr(i))) {
        return {i, Scan::More};
    }
    return {buf.size(), ended};
}

class MultipartReader {
public:
    MultipartReader(BodySource& src, std::string_view boundary, std::size_t maxHeaderBlock)
        : in_(src),
          dashBoundary_("--" + std::string(boundary)),
          dashBoundaryDash_(dashBoundary_ + "--"),
          nlDashBoundary_("\r\n" + dashBoundary_),
          maxHeaderBlock_(maxHeaderBlock) {}

    // Moves to the next part: true when one begins, false at the final boundary.
    sys::Result<bool> nextPart() {
        bool expectNewPart = false;
        for (;;) {
            auto line = peekLine();
            if (!line) return line.error();
            const std::string_view text = line->text;
            if (line->atEof) {
                if (isFinalBoundary(text)) return false;
                return fault("body ends before its final boundary");
            }
            if (isDelimiter(text)) {
                in_.consume(text.size());
                ++partsRead_;
                return true;
            }
            if (isFinalBoundary(text)) {
                in_.consume(text.size());
                return false;
            }
            if (expectNewPart) return fault("expected a new part after a line end");
            if (partsRead_ > 0) {
                if (text != nl()) return fault("unexpected line between parts");
                expectNewPart = true;
            }
            in_.consume(text.size());  // preamble, or the line end before a boundary
        }
    }

    // Reads a header block up to its blank line. fieldsLeft bounds the header lines.
    sys::Result<PartHeader> readHeader(std::int64_t fieldsLeft) {
        PartHeader h;
        std::size_t blockBytes = 0;
        std::vector<std::string> keys;
        if (auto st = need(1); !st) return st.error();
        if (!in_.data().empty() && (in_.data()[0] == ' ' || in_.data()[0] == '\t')) {
            return fault("malformed part header: initial line begins with white space");
        }
        std::string line;
        for (;;) {
            if (auto st = readHeaderLine(line, blockBytes); !st) return st.error();
            if (line.empty()) return h;
            if (line.find(':') == std::string::npos) {
                return fault("malformed part header: missing colon");
            }
            std::string kv(sys::trimBlanks(line));
            if (auto st = appendContinuationLines(kv, blockBytes); !st) return st.error();
            const std::size_t colon = kv.find(':');
            const std::string_view key = std::string_view(kv).substr(0, colon);
            const std::string_view value = std::string_view(kv).substr(colon + 1);
            auto spaced = checkHeaderField(key, value);
            if (!spaced) return spaced.error();
            if (key.empty()) continue;
            if (--fieldsLeft < 0) return fault("too many part header lines (too large)");
            noteField(h, keys, key, value, *spaced);
        }
    }

    // Passes the content of the current part to sink(std::string_view) -> Status.
    template <class Sink>
    Status readContent(Sink&& sink) {
        std::uint64_t total = 0;
        for (;;) {
            const std::string_view buf = in_.data();
            const ScanResult s = scanUntilBoundary(buf, dashBoundary_, nlDashBoundary_, total, in_.eof());
            if (s.n > 0) {
                if (auto st = sink(buf.substr(0, s.n)); !st) return st;
                in_.consume(s.n);
                total += s.n;
            }
            if (s.next == Scan::End) return {};
            if (s.next == Scan::Truncated) return fault("body ends inside a part");
            if (s.n == 0) {
                if (auto st = in_.fill(); !st) return st;
            }
        }
    }

private:
    struct Line {
        std::string_view text;  // with its line end; valid until the window moves
        bool atEof;             // the body ended before a line end
    };

    [[nodiscard]] std::string_view nl() const { return lfOnly_ ? "\n" : "\r\n"; }

    Status need(std::size_t n) {
        while (in_.data().size() < n && !in_.eof()) {
            if (auto st = in_.fill(); !st) return st;
        }
        return {};
    }

    sys::Result<Line> peekLine() {
        std::size_t searched = 0;
        for (;;) {
            const std::string_view d = in_.data();
            const std::size_t nlAt = d.find('\n', searched);
            if (nlAt != std::string_view::npos && nlAt < kMaxBoundaryLine) {
                return Line{d.substr(0, nlAt + 1), false};
            }
            if (d.size() >= kMaxBoundaryLine) return fault("line too long");
            if (in_.eof()) return Line{d, true};
            searched = d.size();
            if (auto st = in_.fill(); !st) return st.error();
        }
    }

    // One physical header line, without its line end ("\r\n" or "\n").
    Status readHeaderLine(std::string& line, std::size_t& blockBytes) {
        line.clear();
        for (;;) {
            const std::string_view d = in_.data();
            const std::size_t nlAt = d.find('\n');
            const std::size_t take = nlAt == std::string_view::npos ? d.size() : nlAt + 1;
            blockBytes += take;
            if (blockBytes > maxHeaderBlock_) return fault("part header too large");
            line.append(d.substr(0, take));
            in_.consume(take);
            if (nlAt != std::string_view::npos) break;
            if (in_.eof()) return fault("body ends inside a part header");
            if (auto st = in_.fill(); !st) return st;
        }
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return {};
    }

    // Folded continuation lines of a header field, joined to it with a blank.
    Status appendContinuationLines(std::string& kv, std::size_t& blockBytes) {
        std::string more;
        for (;;) {
            if (auto st = need(1); !st) return st;
            const std::string_view d = in_.data();
            if (d.empty() || (d[0] != ' ' && d[0] != '\t')) return {};
            if (auto st = readHeaderLine(more, blockBytes); !st) return st;
            kv.push_back(' ');
            kv.append(sys::trimBlanks(more));
        }
    }

    // Whether the name holds a blank (kept, but as a name no lookup will match); a fault when
    // the name or the value holds a byte a header may not.
    static sys::Result<bool> checkHeaderField(std::string_view key, std::string_view value) {
        bool spaced = false;
        for (char c : key) {
            if (c == ' ') {
                spaced = true;
            } else if (!isTokenByte(c)) {
                return fault("malformed part header line");
            }
        }
        for (char c : value) {
            if (!isHeaderValueByte(c)) return fault("malformed part header line");
        }
        return spaced;
    }

    // Charges a field to the header's memory (each distinct name once) and keeps the first
    // Content-Disposition value.
    static void noteField(PartHeader& h, std::vector<std::string>& keys, std::string_view key, std::string_view value,
                          bool spaced) {
        ++h.fields;
        const std::string_view v = skipBlanks(value);
        const std::string folded = spaced ? std::string(key) : sys::lowerAscii(key);
        bool seen = false;
        for (const std::string& k : keys) seen = seen || k == folded;
        if (!seen) {
            keys.push_back(folded);
            h.size += static_cast<std::int64_t>(key.size()) + kFieldOverhead;
        }
        h.size += static_cast<std::int64_t>(v.size());
        if (!spaced && folded == "content-disposition" && !h.disposition) {
            h.disposition = std::string(v);
        }
    }

    bool isDelimiter(std::string_view line) {
        if (!startsWith(line, dashBoundary_)) return false;
        const std::string_view rest = skipBlanks(line.substr(dashBoundary_.size()));
        // Line ends are LF alone from here on when the first boundary line ends so.
        if (partsRead_ == 0 && rest == "\n") {
            lfOnly_ = true;
            nlDashBoundary_ = "\n" + dashBoundary_;
        }
        return rest == nl();
    }

    [[nodiscard]] bool isFinalBoundary(std::string_view line) const {
        if (!startsWith(line, dashBoundaryDash_)) return false;
        const std::string_view rest = skipBlanks(line.substr(dashBoundaryDash_.size()));
        return rest.empty() || rest == nl();
    }

    Window in_;
    std::string dashBoundary_;
    std::string dashBoundaryDash_;
    std::string nlDashBoundary_;
    std::size_t maxHeaderBlock_;
    std::size_t partsRead_ = 0;
    bool lfOnly_ = false;
};

std::int64_t asBudget(std::size_t n) {
    constexpr auto kMax = static_cast<std::size_t>(INT64_MAX / 4);
    return static_cast<std::int64_t>(n < kMax ? n : kMax);
}

// The name and file name of a part, from its Content-Disposition; empty when not given.
struct PartNames {
    std::string name;
    std::string filename;
};

PartNames partNames(const PartHeader& header) {
    PartNames names;
    if (header.disposition) {
        auto disposition = parseMediaType(*header.disposition);
        if (disposition && disposition->type == "form-data") {
            if (const std::string* n = disposition->param("name")) names.name = *n;
            if (const std::string* fn = disposition->param("filename")) names.filename = *fn;
        }
    }
    return names;
}

// The memory and disk budgets of one body, and the temporary file that takes file content
// past the memory budget (all parts in one file).
class PartBudget {
public:
    PartBudget(TempFiles& files, const MultipartLimits& limits)
        : files_(files),
          firstFile_(files.size()),
          memoryLeft_(asBudget(limits.fileMemoryBytes) + asBudget(limits.extraMemoryBytes)),
          fileMemoryLeft_(asBudget(limits.fileMemoryBytes)),
          diskLeft_(limits.fileDiskBytes) {}

    // Charges memory to the body; a fault once it is spent.
    Status charge(std::int64_t bytes) {
        memoryLeft_ -= bytes;
        if (memoryLeft_ < 0) return fault("body too large");
        return {};
    }

    // The content of a field part, kept in text when keep.
    Status readField(MultipartReader& reader, bool keep, std::string& text) {
        return reader.readContent([&](std::string_view chunk) -> Status {
            if (auto st = charge(static_cast<std::int64_t>(chunk.size())); !st) return st;
            if (keep) text.append(chunk);
            return {};
        });
    }

    // File content stays in memory while it fits; the first byte past the budget sends the
    // whole part to the temporary file. Nothing reads file parts, so content held in memory
    // is dropped when the part ends; only the budget remembers it.
    Status readFile(MultipartReader& reader) {
        std::string held;
        bool spilled = false;
        auto st = reader.readContent([&](std::string_view chunk) -> Status {
            if (!spilled && static_cast<std::int64_t>(held.size() + chunk.size()) <= fileMemoryLeft_) {
                held.append(chunk);
                return {};
            }
            if (!spilled) {
                spilled = true;
                if (auto w = spillWrite(held); !w) return w;
                held = std::string();
            }
            return spillWrite(chunk);
        });
        if (!st) return st;
        if (!spilled) {
            fileMemoryLeft_ -= static_cast<std::int64_t>(held.size());
            memoryLeft_ -= static_cast<std::int64_t>(held.size());
        }
        return {};
    }

    // Ends the body: the temporary file is closed, and removed when the body failed.
    Status failed(Error e) {
        spill_.reset();
        files_.removeFrom(firstFile_);
        return e;
    }
    void finish() { spill_.reset(); }

private:
    // Bytes go to disk only once they are charged: to this body's bound, then to the budget
    // of every body's files.
    Status spillWrite(std::string_view data) {
        if (data.empty()) return {};
        if (data.size() > diskLeft_) return fault("file parts too large for the temporary files of one body");
        if (!spill_) {
            auto fd = files_.create("kelpo-multipart-");
            if (!fd) return fd.error();
            spill_ = std::move(*fd);
            spillPath_ = files_.paths().back();
        }
        if (!files_.charge(data.size())) return fault("temporary files of all bodies are full");
        diskLeft_ -= data.size();
        if (!sys::writeAll(spill_.get(), data)) return sys::errnoError("write", spillPath_, errno);
        return {};
    }

    TempFiles& files_;
    const std::size_t firstFile_;
    std::int64_t memoryLeft_;
    std::int64_t fileMemoryLeft_;
    std::uint64_t diskLeft_;
    sys::UniqueFd spill_;
    std::string spillPath_;
};

// Reads one part's content: skipped when it is not a form field; kept in value when it is
// the field asked for and no part before gave it; file content charged and dropped.
Status readPart(MultipartReader& reader, PartBudget& budget, const PartHeader& header, const FieldSpec& f,
                std::optional<std::string>& value, std::int64_t& fieldsLeft) {
    const PartNames names = partNames(header);
    if (names.name.empty()) return reader.readContent([](std::string_view) { return Status{}; });
    if (auto st = budget.charge(static_cast<std::int64_t>(names.name.size()) + kNameOverhead); !st) return st;
    if (names.filename.empty()) {
        const bool keep = !value && names.name == f.formKey;
        std::string text;
        if (auto st = budget.readField(reader, keep, text); !st) return st;
        if (keep) value = std::move(text);
        return {};
    }
    if (auto st = budget.charge(header.size + kNameOverhead + kFileOverhead); !st) return st;
    fieldsLeft -= header.fields;
    return budget.readFile(reader);
}

}  // namespace

Status decodeMultipart(BodySource& body, std::string_view contentType, const FieldSpec& f, std::string& out,
                       TempFiles& files, const MultipartLimits& limits) {
    auto mt = parseMediaType(contentType);
    if (!mt) return mt.error();
    if (mt->type != "multipart/form-data") return fault("content type is not multipart/form-data");
    const std::string* boundary = mt->param("boundary");
    if (boundary == nullptr) return fault("no boundary in the content type");
    if (boundary->empty()) return fault("boundary is empty");

    MultipartReader reader(body, *boundary, limits.maxHeaderBlockBytes);
    PartBudget budget(files, limits);
    std::int64_t fieldsLeft = asBudget(limits.maxHeaderFields);
    std::size_t partsLeft = limits.maxParts;
    std::optional<std::string> value;
    for (;;) {
        auto more = reader.nextPart();
        if (!more) return budget.failed(more.error());
        if (!*more) break;
        auto header = reader.readHeader(fieldsLeft);
        if (!header) return budget.failed(header.error());
        if (partsLeft == 0) return budget.failed(fault("too many parts (too large)"));
        --partsLeft;

        const Status st = readPart(reader, budget, *header, f, value, fieldsLeft);
        if (!st) return budget.failed(st.error());
    }
    budget.finish();
    if (value) out = std::move(*value);
    return {};
}

}  // namespace kelpo::web
