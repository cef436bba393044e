/*
 * Tests decodeMultipart, which reads a multipart/form-data body from a chunked source, binds the
 * first plain value of the field under test, and sends file parts to memory or to temporary files.
 * The parameterized cases run each body at several read sizes to show that framing does not depend
 * on where reads split the bytes. Other tests drive GeneratedSource callbacks to watch temporary
 * files while a body is still arriving. They check that TempFiles removes files on failure, on
 * removeAll or when it is destroyed. They also check that DiskBudget is shared between concurrent
 * bodies and given back, and that each MultipartLimits bound is enforced.
 */
#include "platform/web/binding/multipart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/binding/body_sources.hpp"
#include "platform/web/binding/decoder_cases.hpp"
#include "support/temp_dir.hpp"

namespace kelpo::web {
namespace {

using namespace decoder_cases;

using testing::GeneratedSource;
using testing::StringSource;

// Every helper below writes the delimiter "--XyZ", so the bodies they build match this boundary.
const std::string kType = "multipart/form-data; boundary=XyZ";

// A delimiter line, a Content-Disposition header and a blank line, then the value. The line end
// written after the value belongs to the next delimiter, so it is not part of the value. nl lets a
// case use bare LF line ends.
std::string valuePart(const std::string& name, const std::string& value, const std::string& nl = "\r\n") {
    return "--XyZ" + nl + "Content-Disposition: form-data; name=\"" + name + "\"" + nl + nl + value + nl;
}

// The filename parameter makes this a file part. The cases show a file part is never bound as the
// field's value.
std::string filePart(const std::string& name, const std::string& content, const std::string& nl = "\r\n") {
    return "--XyZ" + nl + "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"f.bin\"" + nl +
           "Content-Type: application/octet-stream" + nl + nl + content + nl;
}

// The closing delimiter, with "--" after the boundary.
const std::string kEnd = "--XyZ--\r\n";

// Reads the whole file in 4 KiB reads. When the file cannot be opened, the placeholder text makes
// the later content comparison fail with a readable message.
std::string readFile(const std::string& path) {
    std::string data;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<cannot open>";
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return data;
}

// Takes the same Case rows as the MessagePack tests, with the field expected after a multipart
// decode.
class MultipartCases : public ::testing::TestWithParam<Case> {};

// Every body gives the same answer whatever the sizes of the reads that bring it, so a
// boundary split between two reads is found as well as a whole one.
TEST_P(MultipartCases, SameResultForEveryReadSize) {
    const Case& c = GetParam();
    // Sizes 1 to 13 put read splits at every offset of a short boundary. 1 << 20 delivers each
    // body in a single read.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{8},
                              std::size_t{13}, std::size_t{1} << 20}) {
        // A fresh directory and TempFiles for each size, so files from one run cannot change the
        // next.
        test::TempDir dir("kelpo-binding-test");
        TempFiles files(dir.path());
        StringSource src(c.body, chunk);
        // Starting from kUntouched shows whether a failed or fieldless body wrote to out at all.
        std::string out = kUntouched;
        const sys::Status st = decodeMultipart(src, kType, kSN, out, files);
        EXPECT_EQ(st.ok(), c.ok) << "chunk " << chunk << ": " << (st.ok() ? "" : st.error().message);
        // Cases with no expected field must leave out as kUntouched.
        EXPECT_EQ(out, c.field.value_or(kUntouched)) << "chunk " << chunk;
    }
}

// The framing rules shown here are these. A delimiter counts only at the start of a line, so
// "--XyZ" inside the preamble or content does not end anything. Everything after the closing
// delimiter is ignored. Spaces and tabs may follow a delimiter, but other text after it fails the
// body. With bare LF line ends, a carriage return before the LF stays in the value. Text after a
// part's line end, but before the next delimiter, joins the value. A body without a closing
// delimiter fails, and a later failure drops a value bound earlier.
INSTANTIATE_TEST_SUITE_P(
    Framing, MultipartCases,
    ::testing::Values(
        Case{"single", valuePart("sn", "77") + kEnd, true, "77"},
        Case{"preambleAndEpilogue",
             "This is the preamble.\r\nIt says --XyZ nothing.\r\n" + valuePart("sn", "77") + kEnd +
                 "epilogue --XyZ\r\n--XyZ--\r\ngarbage",
             true, "77"},
        Case{"finalBoundaryWithoutLineEnd", valuePart("sn", "77") + "--XyZ--", true, "77"},
        Case{"paddingAfterBoundaries", "--XyZ \t\r\nContent-Disposition: form-data; name=sn\r\n\r\n7\r\n--XyZ-- \r\n",
             true, "7"},
        Case{"lfOnly", valuePart("sn", "5", "\n") + "--XyZ--\n", true, "5"},
        Case{"lfOnlyValueKeepsCarriageReturn", valuePart("sn", "5\r", "\n") + "--XyZ--\n", true, "5\r"},
        Case{"contentLooksLikeBoundary", valuePart("sn", "a\r\n--XyZa\r\n--XyZ-x\r\n-XyZ\r\n--Xy") + kEnd, true,
             "a\r\n--XyZa\r\n--XyZ-x\r\n-XyZ\r\n--Xy"},
        Case{"lineEndsInContentKept", valuePart("sn", "\r\n77\r\n\r\n") + kEnd, true, "\r\n77\r\n\r\n"},
        Case{"emptyValue", valuePart("sn", "") + kEnd, true, ""}, Case{"noParts", kEnd, true, std::nullopt},
        Case{"missingFinalBoundary", valuePart("sn", "77"), false, std::nullopt},
        Case{"endsInsideContent", "--XyZ\r\nContent-Disposition: form-data; name=sn\r\n\r\n77", false, std::nullopt},
        Case{"endsInsideHeader", "--XyZ\r\nContent-Disposition: form-data; name=sn\r\n", false, std::nullopt},
        Case{"emptyBody", "", false, std::nullopt}, Case{"noBoundaryAtAll", "sn=77", false, std::nullopt},
        Case{"textBeforeABoundaryIsContent", valuePart("sn", "1") + "more\r\n" + kEnd, true, "1\r\nmore"},
        Case{"garbageAfterBoundaryLine",
             "--XyZ\r\nContent-Disposition: form-data; name=sn\r\n\r\n7\r\n--XyZ x\r\n" + kEnd, false, std::nullopt},
        Case{"failureLaterDropsEarlierValue", valuePart("sn", "1") + "--XyZ\r\nno colon here\r\n\r\nx\r\n" + kEnd,
             false, std::nullopt}));

// Only the first plain value of the exact name binds, so a second part with the same name is
// ignored; the MessagePack decoder, by contrast, keeps the last value. A filename="" part counts
// as a value, and a value may follow a file part of the same name. Header names are matched
// without regard to case, folded lines join, and only the first Content-Disposition counts. Parts
// without a usable form-data name are skipped, while a header line that is malformed in syntax
// fails the whole body.
INSTANTIATE_TEST_SUITE_P(
    Parts, MultipartCases,
    ::testing::Values(
        Case{"firstValueWins", valuePart("sn", "1") + valuePart("sn", "2") + kEnd, true, "1"},
        Case{"otherNamesIgnored", valuePart("SN", "1") + valuePart("snx", "2") + kEnd, true, std::nullopt},
        Case{"fileIsNoValue", filePart("sn", "file content") + kEnd, true, std::nullopt},
        Case{"valueAfterFile", filePart("sn", "f") + valuePart("sn", "9") + kEnd, true, "9"},
        Case{"emptyFilenameIsAValue",
             "--XyZ\r\nContent-Disposition: form-data; name=sn; filename=\"\"\r\n\r\n4\r\n" + kEnd, true, "4"},
        Case{"headerNameCase", "--XyZ\r\ncontent-DISPOSITION: form-data; name=sn\r\n\r\n3\r\n" + kEnd, true, "3"},
        Case{"foldedHeader", "--XyZ\r\nContent-Disposition: form-data;\r\n\tname=sn\r\n\r\n6\r\n" + kEnd, true, "6"},
        Case{"firstDispositionCounts",
             "--XyZ\r\nContent-Disposition: form-data; name=sn\r\nContent-Disposition: "
             "form-data; name=x\r\n\r\n8\r\n" +
                 kEnd,
             true, "8"},
        Case{"extendedName", "--XyZ\r\nContent-Disposition: form-data; name*=UTF-8''%73n\r\n\r\n2\r\n" + kEnd, true,
             "2"},
        Case{"noDisposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\n1\r\n" + kEnd, true, std::nullopt},
        Case{"notFormData", "--XyZ\r\nContent-Disposition: attachment; name=sn\r\n\r\n1\r\n" + kEnd, true,
             std::nullopt},
        Case{"malformedDisposition", "--XyZ\r\nContent-Disposition: form-data; name\r\n\r\n1\r\n" + kEnd, true,
             std::nullopt},
        Case{"spaceBeforeColonIsAnotherHeader", "--XyZ\r\nContent-Disposition : form-data; name=sn\r\n\r\n1\r\n" + kEnd,
             true, std::nullopt},
        Case{"noHeaders", "--XyZ\r\n\r\n1\r\n" + kEnd, true, std::nullopt},
        Case{"headerWithoutColon", "--XyZ\r\nContent-Disposition form-data\r\n\r\n1\r\n" + kEnd, false, std::nullopt},
        Case{"headerStartsWithSpace", "--XyZ\r\n Content-Disposition: form-data; name=sn\r\n\r\n1\r\n" + kEnd, false,
             std::nullopt},
        Case{"controlByteInHeader",
             std::string("--XyZ\r\nContent-Disposition: form-data; name=sn\x01\r\n\r\n1\r\n") + kEnd, false,
             std::nullopt},
        Case{"badHeaderName", "--XyZ\r\nContent(Disposition): x\r\n\r\n1\r\n" + kEnd, false, std::nullopt}));

// Each type in the list is refused before any part is bound: the wrong subtype, no boundary, an
// empty boundary, another type, or a trailing parameter with no '='.
TEST(MultipartContentType, MustBeFormDataWithABoundary) {
    const std::string body = valuePart("sn", "1") + kEnd;
    for (const char* type : {"multipart/mixed; boundary=XyZ", "multipart/form-data",
                             "multipart/form-data; boundary=", "multipart/form-data; boundary=\"\"", "text/plain",
                             "multipart/form-data; boundary=XyZ; x"}) {
        TempFiles files;
        StringSource src(body);
        std::string out = kUntouched;
        EXPECT_FALSE(decodeMultipart(src, type, kSN, out, files).ok()) << type;
        EXPECT_EQ(out, kUntouched);
    }
    TempFiles files;
    StringSource src(body);
    std::string out;
    // The media type and the parameter name are matched without regard to case, and a quoted
    // boundary is unquoted.
    EXPECT_TRUE(decodeMultipart(src, "Multipart/Form-Data; BOUNDARY=\"XyZ\"", kSN, out, files).ok());
    EXPECT_EQ(out, "1");
}

TEST(MultipartFiles, LargeFileGoesToATemporaryFileThatTempFilesRemoves) {
    test::TempDir dir("kelpo-binding-test");
    const std::string big(1000, 'b');
    std::string out;
    std::vector<std::string> paths;
    {
        TempFiles files(dir.path());
        MultipartLimits limits;
        // A budget of 300 bytes for file content held in memory.
        limits.fileMemoryBytes = 300;
        // The first file stays in memory, leaving 100 bytes of the budget: the big one goes to
        // the temporary file, the next small one to memory and the last one after the big.
        const std::string last(150, 'c');
        // The sizes work out as follows. a takes 200 bytes, leaving 100. b, at 1000 bytes, goes to
        // disk. ccc takes 3, leaving 97. d, at 150 bytes, no longer fits, so it is appended to the
        // same temporary file. The single path therefore holds big followed by last. The 7-byte
        // reads split every part across reads.
        StringSource src(filePart("a", std::string(200, 'a')) + filePart("b", big) + filePart("c", "ccc") +
                             filePart("d", last) + valuePart("sn", "5") + kEnd,
                         7);
        ASSERT_TRUE(decodeMultipart(src, kType, kSN, out, files, limits).ok());
        EXPECT_EQ(out, "5");
        paths = files.paths();
        ASSERT_EQ(paths.size(), 1u);
        // rfind with start 0 can match only at position 0, so this checks that the path starts
        // with the directory and the "kelpo-multipart-" prefix.
        EXPECT_EQ(paths[0].rfind(dir.path() + "/kelpo-multipart-", 0), 0u) << paths[0];
        EXPECT_EQ(readFile(paths[0]), big + last);
        struct stat st {};
        ASSERT_EQ(::stat(paths[0].c_str(), &st), 0);
        // The temporary file is readable and writable only by its owner.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Once TempFiles leaves scope, the directory is empty: its destructor removes the file without
    // an explicit removeAll.
    EXPECT_TRUE(dir.entries().empty());
}

TEST(MultipartFiles, FileExistsWhileTheBodyIsStillArriving) {
    test::TempDir dir("kelpo-binding-test");
    TempFiles files(dir.path());
    MultipartLimits limits;
    limits.fileMemoryBytes = 10;
    std::vector<std::string> seenDuringRead;
    int step = 0;
    GeneratedSource src([&](std::string& piece) {
        switch (step++) {
            case 0:
                // The first piece carries a 100-byte file, well past the 10-byte memory budget,
                // and then the opening of the next delimiter. Decoding it must create the
                // temporary file before the source is asked again.
                piece = filePart("f", std::string(100, 'x')) + "--XyZ\r\n";
                return true;
            case 1:
                // The directory is listed in the middle of the body, before the second piece is
                // served.
                seenDuringRead = dir.entries();
                piece = "Content-Disposition: form-data; name=sn\r\n\r\n1\r\n" + kEnd;
                return true;
            default:
                return false;
        }
    });
    std::string out;
    ASSERT_TRUE(decodeMultipart(src, kType, kSN, out, files, limits).ok());
    EXPECT_EQ(seenDuringRead.size(), 1u);
    // A successful decode keeps the file until removeAll or the TempFiles destructor removes it.
    EXPECT_EQ(dir.entries().size(), 1u);
    files.removeAll();
    EXPECT_TRUE(dir.entries().empty());
}

TEST(MultipartFiles, FailureRemovesTheFilesAtOnce) {
    test::TempDir dir("kelpo-binding-test");
    TempFiles files(dir.path());
    MultipartLimits limits;
    limits.fileMemoryBytes = 10;
    // The file spills to disk and then the body fails, because no closing delimiter follows.
    StringSource src(filePart("f", std::string(100, 'x')) + valuePart("sn", "1"));  // no end
    std::string out = kUntouched;
    EXPECT_FALSE(decodeMultipart(src, kType, kSN, out, files, limits).ok());
    EXPECT_EQ(out, kUntouched);
    // The file is gone as soon as decodeMultipart returns, not only when the TempFiles object is
    // destroyed.
    EXPECT_EQ(files.size(), 0u);
    EXPECT_TRUE(dir.entries().empty());
}

TEST(MultipartFiles, UnwritableDirectoryFailsTheBody) {
    TempFiles files("/nonexistent/kelpo");
    MultipartLimits limits;
    limits.fileMemoryBytes = 10;
    StringSource src(filePart("f", std::string(100, 'x')) + kEnd);
    std::string out;
    const sys::Status st = decodeMultipart(src, kType, kSN, out, files, limits);
    ASSERT_FALSE(st.ok());
    // The error message names the temporary file path that could not be created.
    EXPECT_NE(st.error().message.find("/nonexistent/kelpo/kelpo-multipart-"), std::string::npos) << st.error().message;
}

TEST(MultipartFiles, LargeBodyStreamsThroughASmallBudget) {
    test::TempDir dir("kelpo-binding-test");
    TempFiles files(dir.path());
    MultipartLimits limits;
    limits.fileMemoryBytes = 64 << 10;
    // 128 pieces of 64 KiB come to 8 MiB, 128 times the memory budget, so the content has to
    // stream to disk.
    constexpr std::size_t kChunks = 128;  // 8 MiB of content in 64 KiB pieces
    std::size_t step = 0;
    GeneratedSource src([&](std::string& piece) {
        if (step == 0) {
            piece = "--XyZ\r\nContent-Disposition: form-data; name=f; filename=big\r\n\r\n";
        } else if (step <= kChunks) {
            // Each piece gets a different letter, so a piece written twice or out of order would
            // still show in the file size check.
            piece.assign(64 << 10, static_cast<char>('a' + step % 26));
        } else if (step == kChunks + 1) {
            // The line end before the delimiter ends the file's content and is not written to it.
            piece = "\r\n" + valuePart("sn", "ok") + kEnd;
        } else {
            return false;
        }
        ++step;
        return true;
    });
    std::string out;
    ASSERT_TRUE(decodeMultipart(src, kType, kSN, out, files, limits).ok());
    EXPECT_EQ(out, "ok");
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(files.paths()[0].c_str(), &st), 0);
    // The file holds exactly 128 × 65536 bytes, with no framing bytes added.
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), kChunks * (64 << 10));
}

// File content kept on disk is bounded per body; past the bound the body fails at once, its
// files are gone and its bytes are given back.
TEST(MultipartDisk, EachBodyKeepsAtMostItsBoundOnDisk) {
    struct DiskCase {
        const char* label;
        std::vector<std::size_t> files;  // sizes of the file parts, all on disk
        bool ok;
    } cases[] = {
        {"one file at the bound", {800}, true},
        {"one file a byte past it", {801}, false},
        {"two files at the bound", {400, 400}, true},
        {"two files past it", {400, 401}, false},
        {"many small files past it", {100, 100, 100, 100, 100, 100, 100, 100, 1}, false},
    };
    for (const DiskCase& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir("kelpo-binding-test");
        // A 1 MiB shared budget is far above every case, so only the 800-byte limit for each body
        // decides.
        DiskBudget budget(1 << 20);
        TempFiles files(dir.path(), budget);
        MultipartLimits limits;
        // A zero memory budget sends every byte of file content to disk.
        limits.fileMemoryBytes = 0;
        limits.fileDiskBytes = 800;
        // The value part comes first, so the failing cases also show that a value bound earlier is
        // dropped when a later file passes the bound.
        std::string body = valuePart("sn", "7");
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            body += filePart("f" + std::to_string(i), std::string(c.files[i], 'x'));
        }
        StringSource src(body + kEnd, 64);
        std::string out = kUntouched;
        const sys::Status st = decodeMultipart(src, kType, kSN, out, files, limits);
        EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().message);
        // In the failing cases, 801 bytes in total (for example 400 + 401, or 8 × 100 + 1) pass
        // the 800-byte bound by one byte.
        EXPECT_EQ(out, c.ok ? "7" : kUntouched);
        if (c.ok) {
            std::size_t total = 0;
            for (const std::size_t n : c.files) total += n;
            // The bytes counted by TempFiles and by the budget both match the content sizes
            // exactly, with no framing counted.
            EXPECT_EQ(files.bytes(), total);
            EXPECT_EQ(budget.used(), total);
            files.removeAll();
        }
        EXPECT_TRUE(dir.entries().empty());
        // Every run gives all of its bytes back to the budget, whether through removeAll or
        // through the failure.
        EXPECT_EQ(budget.used(), 0u);
    }
}

// A slow upload that never ends stops at the bound instead of filling the disk.
TEST(MultipartDisk, EndlessFileStopsAtTheBound) {
    test::TempDir dir("kelpo-binding-test");
    // 64 MiB for the shared budget, so the 1 MiB limit for the body is what stops the upload.
    DiskBudget budget(std::uint64_t{64} << 20);
    TempFiles files(dir.path(), budget);
    MultipartLimits limits;
    limits.fileMemoryBytes = 64 << 10;
    limits.fileDiskBytes = 1 << 20;
    bool started = false;
    std::size_t servedContent = 0;
    GeneratedSource src([&](std::string& piece) {
        if (!started) {
            piece = "--XyZ\r\nContent-Disposition: form-data; name=f; filename=big\r\n\r\n";
            started = true;
        } else {
            piece.assign(16 << 10, 'x');
            servedContent += piece.size();
        }
        return true;  // never ends
    });
    std::string out;
    const sys::Status st = decodeMultipart(src, kType, kSN, out, files, limits);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("too large"), std::string::npos) << st.error().message;
    // The decoder may have taken at most the 1 MiB disk bound plus 128 KiB for bytes read ahead or
    // still held in memory before it refused the upload.
    EXPECT_LE(servedContent, (std::size_t{1} << 20) + (std::size_t{128} << 10));
    EXPECT_TRUE(dir.entries().empty());
    EXPECT_EQ(budget.used(), 0u);
}

// Bodies decoded at the same time share one budget: the body that would pass it fails and its
// files go at once, while the others keep theirs; once they end the budget is whole again.
TEST(MultipartDisk, ConcurrentBodiesShareOneBudget) {
    test::TempDir dir("kelpo-binding-test");
    // The shared budget of 1000 bytes is lower than the sum of two bodies' limits of 800 each, so
    // bodies that are each within their own bound can still run it out.
    DiskBudget budget(1000);
    MultipartLimits limits;
    limits.fileMemoryBytes = 0;
    limits.fileDiskBytes = 800;

    // Each held body sends its file, then waits for its release before its end.
    struct Held {
        // Fulfilling the promise lets the held body's source serve its closing delimiter.
        std::promise<void> release;
        std::thread thread;
        sys::Status status;
        std::string out;
    };
    auto startHeld = [&](Held& h, const std::string& sn, std::size_t fileBytes) {
        // The thread keeps references to h and to the test's locals, so each Held must outlive its
        // thread. Both threads are joined before the scope ends.
        h.thread = std::thread([&h, &dir, &budget, &limits, sn, fileBytes] {
            std::shared_future<void> released = h.release.get_future().share();
            // The TempFiles object lives inside the thread, so the held body's files stay on disk
            // until that body ends.
            TempFiles files(dir.path(), budget);
            int step = 0;
            GeneratedSource src([&](std::string& piece) {
                switch (step++) {
                    case 0:
                        piece = valuePart("sn", sn) + filePart("f", std::string(fileBytes, 'x'));
                        return true;
                    case 1:
                        // Blocks the decode inside the source until the release, keeping this
                        // body's 450 bytes charged to the budget.
                        released.wait();
                        piece = kEnd;
                        return true;
                    default:
                        return false;
                }
            });
            h.status = decodeMultipart(src, kType, kSN, h.out, files, limits);
        });
    };
    auto waitForUsed = [&](std::uint64_t n) {
        // Polls for up to 500 × 10 ms, about five seconds, until the other thread's file has been
        // charged.
        for (int i = 0; i < 500 && budget.used() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return budget.used() == n;
    };

    Held a;
    Held b;
    startHeld(a, "A", 450);
    ASSERT_TRUE(waitForUsed(450));
    startHeld(b, "B", 450);
    ASSERT_TRUE(waitForUsed(900));
    EXPECT_EQ(dir.entries().size(), 2u);

    // A third body that needs more than is left fails while the others still hold theirs.
    {
        TempFiles files(dir.path(), budget);
        // 900 are used and 200 more would make 1100, over the shared 1000, even though 200 is
        // within the 800-byte limit for one body.
        StringSource src(valuePart("sn", "C") + filePart("f", std::string(200, 'x')) + kEnd);
        std::string out = kUntouched;
        EXPECT_FALSE(decodeMultipart(src, kType, kSN, out, files, limits).ok());
        EXPECT_EQ(out, kUntouched);
        // The failed body's files are gone while its TempFiles object still exists, and the held
        // bodies keep their two files.
        EXPECT_EQ(files.size(), 0u) << "its files are removed at once";
        EXPECT_EQ(dir.entries().size(), 2u);
        EXPECT_EQ(budget.used(), 900u);
        // A body that fits in what is left is served.
        StringSource small(valuePart("sn", "D") + filePart("f", std::string(100, 'x')) + kEnd);
        out = kUntouched;
        EXPECT_TRUE(decodeMultipart(small, kType, kSN, out, files, limits).ok());
        EXPECT_EQ(out, "D");
        EXPECT_EQ(budget.used(), 1000u);
    }
    // Leaving the block destroys that TempFiles, which gives D's 100 bytes back.
    EXPECT_EQ(budget.used(), 900u);

    a.release.set_value();
    b.release.set_value();
    a.thread.join();
    b.thread.join();
    EXPECT_TRUE(a.status.ok()) << a.status.error().message;
    EXPECT_TRUE(b.status.ok()) << b.status.error().message;
    EXPECT_EQ(a.out, "A");
    EXPECT_EQ(b.out, "B");
    // Each held body's TempFiles is destroyed when its thread ends, which removes its file and
    // gives its 450 bytes back.
    EXPECT_TRUE(dir.entries().empty());
    EXPECT_EQ(budget.used(), 0u);

    // With the budget whole again, the body that failed fits.
    TempFiles files(dir.path(), budget);
    StringSource again(valuePart("sn", "C") + filePart("f", std::string(200, 'x')) + kEnd);
    std::string out;
    EXPECT_TRUE(decodeMultipart(again, kType, kSN, out, files, limits).ok());
    EXPECT_EQ(out, "C");
}

TEST(MultipartDisk, BudgetTakesOnlyWhatFits) {
    DiskBudget budget(100);
    EXPECT_TRUE(budget.take(60));
    // 60 + 41 = 101 would pass the limit, so the call fails and takes nothing. 40 more then fits
    // exactly.
    EXPECT_FALSE(budget.take(41));
    EXPECT_TRUE(budget.take(40));
    EXPECT_FALSE(budget.take(1));
    // Even the largest value is refused, with nothing taken.
    EXPECT_FALSE(budget.take(std::numeric_limits<std::uint64_t>::max()));
    budget.give(100);
    EXPECT_EQ(budget.used(), 0u);
    // The budget returned by service() has a limit of 32 MiB.
    EXPECT_EQ(DiskBudget::service().limit(), std::uint64_t{32} << 20);
}

// Parts of "--XyZ\r\nContent-Disposition: form-data; name=pN\r\n\r\nv\r\n", without end.
GeneratedSource manyParts(std::size_t& made) {
    // The callback keeps a reference to made, so the counter must outlive the source. Each call
    // serves the next part, pN = v, and the source never ends.
    return GeneratedSource([&made](std::string& piece) {
        piece = valuePart("p" + std::to_string(made++), "v");
        return true;  // never ends
    });
}

TEST(MultipartLimits, TooManyPartsAreRefusedBeforeReadingOn) {
    std::size_t made = 0;
    GeneratedSource src = manyParts(made);
    TempFiles files;
    std::string out;
    const sys::Status st = decodeMultipart(src, kType, kSN, out, files);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("too many parts"), std::string::npos) << st.error().message;
    // 1001 parts, plus at most one window of read-ahead.
    EXPECT_LT(src.served(), 1001 * valuePart("p1000", "v").size() + (64 << 10));
}

TEST(MultipartLimits, ThePartBoundIsInclusive) {
    std::string body;
    for (int i = 0; i < 5; ++i) body += valuePart("p", "v");
    MultipartLimits limits;
    // With maxParts at 5, five parts are allowed and a sixth fails the body.
    limits.maxParts = 5;
    TempFiles files;
    std::string out;
    // Five filler parts and the sn part make six, so this fails.
    StringSource five(body + valuePart("sn", "x") + kEnd);
    EXPECT_FALSE(decodeMultipart(five, kType, kSN, out, files, limits).ok());
    StringSource fewer(body + kEnd);
    EXPECT_TRUE(decodeMultipart(fewer, kType, kSN, out, files, limits).ok());
}

TEST(MultipartLimits, ValuesShareTheMemoryBudget) {
    MultipartLimits limits;
    limits.fileMemoryBytes = 0;
    // "sn" costs 2 + 200 = 202, leaving 798 for its value. 799 bytes go one past the budget.
    limits.extraMemoryBytes = 1000;  // a name costs its length and 200
    TempFiles files;
    std::string out = kUntouched;
    StringSource fits(valuePart("sn", std::string(798, 'v')) + kEnd);
    EXPECT_TRUE(decodeMultipart(fits, kType, kSN, out, files, limits).ok());
    EXPECT_EQ(out.size(), 798u);
    out = kUntouched;
    StringSource tooBig(valuePart("sn", std::string(799, 'v')) + kEnd);
    EXPECT_FALSE(decodeMultipart(tooBig, kType, kSN, out, files, limits).ok());
    // "a" costs 201 + 300 = 501, and "sn" costs 202 + 300 = 502. Together that is 1003, over 1000,
    // even though the value of each part alone would fit.
    StringSource spread(valuePart("a", std::string(300, 'v')) + valuePart("sn", std::string(300, 'v')) + kEnd);
    EXPECT_FALSE(decodeMultipart(spread, kType, kSN, out, files, limits).ok());
    // out is still untouched after both failures, so a failed decode binds nothing.
    EXPECT_EQ(out, kUntouched);
}

TEST(MultipartLimits, EndlessValueIsRefusedAtTheBudget) {
    std::size_t step = 0;
    GeneratedSource src([&](std::string& piece) {
        // The first piece opens the sn value, and every later piece adds 4 KiB to it without ever
        // ending it.
        piece = step++ == 0 ? "--XyZ\r\nContent-Disposition: form-data; name=sn\r\n\r\n" : std::string(4096, 'v');
        return true;
    });
    MultipartLimits limits;
    limits.fileMemoryBytes = 1 << 20;
    limits.extraMemoryBytes = 1 << 20;
    TempFiles files;
    std::string out;
    EXPECT_FALSE(decodeMultipart(src, kType, kSN, out, files, limits).ok());
    // The value is refused after about the two 1 MiB budgets together, plus at most 128 KiB read
    // ahead.
    EXPECT_LT(src.served(), (std::size_t{2} << 20) + (128 << 10));
}

TEST(MultipartLimits, HeaderBlockIsBounded) {
    MultipartLimits limits;
    limits.maxHeaderBlockBytes = 100;
    TempFiles files;
    std::string out;
    const std::string header = "Content-Disposition: form-data; name=sn\r\n";
    // Counted from the first header line through the blank line, the block here is exactly 100
    // bytes. That is 41 for the disposition line, then 3 for "X: ", 52 for the h's, and 2 + 2 for
    // the two line ends.
    StringSource fits("--XyZ\r\n" + header + "X: " + std::string(100 - header.size() - 7, 'h') + "\r\n\r\n1\r\n" +
                      kEnd);
    EXPECT_TRUE(decodeMultipart(fits, kType, kSN, out, files, limits).ok());
    // With 100 h's the block comes to 148 bytes, well over the 100-byte bound.
    StringSource tooLong("--XyZ\r\n" + header + "X: " + std::string(100, 'h') + "\r\n\r\n1\r\n" + kEnd);
    EXPECT_FALSE(decodeMultipart(tooLong, kType, kSN, out, files, limits).ok());
    std::size_t step = 0;
    GeneratedSource endless([&](std::string& piece) {
        // A header line that never ends is refused at the bound and is never read to the end.
        piece = step++ == 0 ? "--XyZ\r\nX: " : std::string(1000, 'h');
        return true;
    });
    EXPECT_FALSE(decodeMultipart(endless, kType, kSN, out, files, limits).ok());
}

TEST(MultipartLimits, HeaderLinesAreCounted) {
    MultipartLimits limits;
    limits.maxHeaderFields = 3;
    TempFiles files;
    std::string out;
    // Three header lines are within a limit of three fields. A fourth line fails the body, even
    // though it is well formed.
    StringSource three("--XyZ\r\nA: 1\r\nB: 2\r\nContent-Disposition: form-data; name=sn\r\n\r\n1\r\n" + kEnd);
    EXPECT_TRUE(decodeMultipart(three, kType, kSN, out, files, limits).ok());
    StringSource four("--XyZ\r\nA: 1\r\nB: 2\r\nC: 3\r\nContent-Disposition: form-data; name=sn\r\n\r\n1\r\n" + kEnd);
    EXPECT_FALSE(decodeMultipart(four, kType, kSN, out, files, limits).ok());
}

TEST(MultipartLimits, BoundaryLinesAreBounded) {
    TempFiles files;
    std::string out;
    // Under the default limits, a 5000-byte line before the first delimiter is refused and a
    // 4000-byte one is read.
    StringSource longPreamble(std::string(5000, 'p') + "\r\n" + valuePart("sn", "1") + kEnd);
    EXPECT_FALSE(decodeMultipart(longPreamble, kType, kSN, out, files).ok());
    StringSource shortPreamble(std::string(4000, 'p') + "\r\n" + valuePart("sn", "1") + kEnd);
    EXPECT_TRUE(decodeMultipart(shortPreamble, kType, kSN, out, files).ok());
}

TEST(MultipartSource, ReadErrorFailsTheBody) {
    const std::string body = valuePart("sn", "1") + kEnd;
    TempFiles files;
    std::string out = kUntouched;
    // Reads come in 4-byte pieces, and the source is set to fail before the whole body has been
    // served.
    StringSource src(body, 4, body.size() - 3);
    const sys::Status st = decodeMultipart(src, kType, kSN, out, files);
    ASSERT_FALSE(st.ok());
    // The source's error code reaches the returned status, and out stays untouched.
    EXPECT_EQ(st.error().code, 104);
    EXPECT_EQ(out, kUntouched);
}

}  // namespace
}  // namespace kelpo::web
