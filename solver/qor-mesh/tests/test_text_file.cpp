/*
 * Checks read_text_file against real files in a fresh temporary folder. A table of cases covers
 * plain reads and the exact error messages, with one FileCase per row deciding what is put on disk
 * and what must come back. A separate test covers refusals, which arrive as FileRefused and depend
 * on the kind of file or on the size limit passed in.
 */
#include "qor_mesh/text_file.hpp"

#include "qor_mesh/mesh_error.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace qor_mesh;
namespace fs = std::filesystem;

namespace {

struct FileCase {
    const char* label;
    std::string name;      // relative to a fresh directory
    std::string contents;  // written to `name` unless empty
    std::string message;   // empty: the read succeeds
};

// Lets the test framework print a case by its label.
std::ostream& operator<<(std::ostream& os, const FileCase& c) { return os << c.label; }

class ReadTextFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ReadTextFile, ReadsOrNamesTheProblem) {
    const FileCase& c = GetParam();
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qor-text-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    fs::create_directory(dir / "sub");
    if (!c.contents.empty()) std::ofstream(dir / c.name, std::ios::binary) << c.contents;
    const std::string path = (dir / c.name).string();
    if (c.message.empty()) {
        EXPECT_EQ(read_text_file(path), c.contents);
    } else {
        try {
            read_text_file(path);
            // Not fatal, so the folder is still removed below.
            ADD_FAILURE() << "no error";
        } catch (const MeshError& e) {
            EXPECT_EQ(e.kind(), MeshError::Kind::Io);
            EXPECT_EQ(e.message(), c.message);
        }
    }
    fs::remove_all(dir);
}

// The path with a NUL is given with its length 7, since a string built from the bare literal would
// end at "a.msh". The bytes E2 82 begin a three-byte character that the file does not finish.
// Labels become test names, so they must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadTextFile,
    ::testing::Values(
        FileCase{"plain", "a.msh", "$Nodes\n0\n", ""},
        FileCase{"utf8_name_and_text", "\xC3\xA9.msh", "caf\xC3\xA9\n", ""},
        FileCase{"missing", "none.msh", "", "No such file or directory (os error 2)"},
        FileCase{"directory", "sub", "", "Is a directory (os error 21)"},
        FileCase{"not_utf8", "b.msh", "$Nodes\n\xFF\xFE\n", "file is not valid UTF-8 text"},
        FileCase{"truncated_utf8", "c.msh", "ok \xE2\x82", "file is not valid UTF-8 text"},
        FileCase{"nul_in_path", std::string("a.msh\0x", 7), "", "path contains a NUL character"}),
    [](const auto& info) { return std::string(info.param.label); });

// A pipe without a writer must not block the reader, and a device must not
// be read to the end.
TEST(ReadTextFileRefuses, PipesDevicesAndFilesBeyondTheLimit) {
    char tmpl[] = "/tmp/qor-text-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    std::ofstream(dir / "big.msh", std::ios::binary) << std::string(2'000'001, 'x');
    // Returns the refusal's message, or "read" when the file was accepted; an error of another
    // type escapes and fails the test.
    auto refusal = [](const fs::path& p, std::uint64_t limit) -> std::string {
        try {
            read_text_file(p.string(), limit);
        } catch (const FileRefused& e) {
            EXPECT_EQ(e.kind(), MeshError::Kind::Io);
            return e.message();
        }
        return "read";
    };
    EXPECT_EQ(refusal(dir / "pipe", kTextFileLimit), "is not a regular file");
    EXPECT_EQ(refusal(dir / "zero", kTextFileLimit), "is not a regular file");
    EXPECT_EQ(refusal(dir / "big.msh", 2'000'000), "is larger than 2 MB");
    // The limit is inclusive: the file of 2,000,001 bytes passes here and is one byte too long
    // above.
    EXPECT_EQ(read_text_file((dir / "big.msh").string(), 2'000'001).size(), 2'000'001u);
    fs::remove_all(dir);
}

}  // namespace
