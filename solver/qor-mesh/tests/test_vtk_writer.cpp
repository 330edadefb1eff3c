/*
 * Checks write_vtk and write_vtk_cells, first for the exact text they produce and then for how
 * they replace files on disk. The text tests compare against kQuadFile or search for single lines.
 * The file tests prepare a TempDir with spit, write the mesh of unit_quad, and compare both the
 * contents and the folder listing, so a leftover temporary fails them. The fsync defined here
 * stands in for the system's in the whole program and is steered through two globals, which a test
 * must set and reset itself.
 */
#include "qor_mesh/vtk_writer.hpp"

#include "qor_mesh/mesh_error.hpp"
#include "qor_mesh/structured.hpp"
#include "qor_mesh/text_file.hpp"

#include "qor_mesh/buffered_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <csignal>
#include <ctime>
#include <unistd.h>

using namespace qor_mesh;
namespace fs = std::filesystem;

// fsync of this test program: fails with g_fsync_error when set, and records
// the name of the file it was asked to flush. The library's calls reach it
// (the library is linked statically).
std::atomic<int> g_fsync_error{0};
// Each call overwrites the name, so a test sees the last file flushed since it cleared this.
std::string g_fsynced;

extern "C" int fsync(int fd) {
    char link[64];
    // The link /proc/self/fd/N points to the file open as descriptor N, which gives the name back
    // from the number.
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // With an error code read_symlink does not throw, so no exception leaves this C function; on
    // failure the recorded name is empty.
    std::error_code ec;
    g_fsynced = fs::read_symlink(link, ec).filename().string();
    if (const int e = g_fsync_error.load()) {
        errno = e;
        return -1;
    }
    // Goes to the kernel directly, since a call to fsync would end up in this function again.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

// A fresh folder for one test. The destructor removes it with its contents, also when a failed
// ASSERT leaves the test early.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qor-vtk-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    // Returns a string, the form in which the writers take a path.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Throws when the file is missing or is not UTF-8, so a test that expects a file fails without a
// check of its own.
std::string slurp(const std::string& path) { return read_text_file(path); }

// The names in a folder, sorted: a write leaves no temporary behind.
std::vector<std::string> entries(const fs::path& dir) {
    // The iterator also lists names that begin with a dot, as the writer's temporaries do. Its
    // order is unspecified, hence the sort.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

using Names = std::vector<std::string>;

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the next line runs.
void spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The nodes are numbered row by row, so the cell names them as 0, 1, 3, 2 to go round the square.
Mesh unit_quad() {
    Mesh m;
    m.dim = 2;
    m.cell_type = CellType::Quad4;
    m.nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    m.cells = {{0, 1, 3, 2}};
    return m;
}

// The complete file for unit_quad without fields. In "CELLS 1 5" the 5 counts the numbers in the
// list below it: the node count 4 and the four ids. Type 9 is a quadrilateral. Coordinates have
// twelve decimals.
const std::string kQuadFile =
    "# vtk DataFile Version 3.0\n"
    "Qorvane output\n"
    "ASCII\n"
    "DATASET UNSTRUCTURED_GRID\n"
    "POINTS 4 double\n"
    "0.000000000000e0 0.000000000000e0 0.000000000000e0\n"
    "1.000000000000e0 0.000000000000e0 0.000000000000e0\n"
    "0.000000000000e0 1.000000000000e0 0.000000000000e0\n"
    "1.000000000000e0 1.000000000000e0 0.000000000000e0\n"
    "CELLS 1 5\n"
    "4 0 1 3 2\n"
    "CELL_TYPES 1\n"
    "9\n";

TEST(VtkWriter, SingleQuadWithoutFields) {
    TempDir dir;
    write_vtk(dir / "q.vtk", unit_quad(), {}, {});
    EXPECT_EQ(slurp(dir / "q.vtk"), kQuadFile);
    EXPECT_EQ(entries(dir.path()), Names{"q.vtk"});
}

TEST(VtkWriter, CoordinateNumberFormat) {
    TempDir dir;
    Mesh m;
    m.cell_type = CellType::Point1;
    m.dim = 0;
    const double inf = std::numeric_limits<double>::infinity();
    // The values cover a negative number, a three-digit exponent, negative zero, NaN, both
    // infinities and rounding in the last digit.
    m.nodes = {{1.5, 0.001, 0.0}, {-25000, 1e100, -0.0}, {std::nan(""), inf, -inf},
               {0.1, 1.0 / 3.0, 2.0 / 3.0}};
    write_vtk(dir / "p.vtk", m, {}, {});
    const std::string text = slurp(dir / "p.vtk");
    // The exponent has neither a plus sign nor padding; printf with %.12e would give
    // 1.500000000000e+00.
    EXPECT_NE(text.find("\n1.500000000000e0 1.000000000000e-3 0.000000000000e0\n"), std::string::npos);
    EXPECT_NE(text.find("\n-2.500000000000e4 1.000000000000e100 -0.000000000000e0\n"), std::string::npos);
    EXPECT_NE(text.find("\nNaN inf -inf\n"), std::string::npos);
    EXPECT_NE(text.find("\n1.000000000000e-1 3.333333333333e-1 6.666666666667e-1\n"), std::string::npos)
        << text;
    // Nodes without cells still get both cell sections, with zero counts.
    EXPECT_NE(text.find("CELLS 0 0\nCELL_TYPES 0\n"), std::string::npos);
}

TEST(VtkWriter, Tet10LastMidNodesSwapped) {
    TempDir dir;
    Mesh m;
    m.cell_type = CellType::Tet10;
    // The positions do not matter here: the check is about the order of ids in the CELLS line,
    // whose size is 1 + 10 = 11.
    m.nodes.assign(10, Point{0, 0, 0});
    m.cells = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
    write_vtk(dir / "t.vtk", m, {}, {});
    const std::string text = slurp(dir / "t.vtk");
    EXPECT_NE(text.find("CELLS 1 11\n10 0 1 2 3 4 5 6 7 9 8\nCELL_TYPES 1\n24\n"), std::string::npos);
    EXPECT_EQ(m.cells[0], (NodeList{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << "the mesh is not touched";
}

// Field values have ten decimals, two fewer than coordinates. The expected text is kQuadFile with
// the data sections appended, so fields must not change what comes before them.
TEST(VtkWriter, PointDataBeforeCellDataNamesAndValueFormat) {
    TempDir dir;
    std::vector<double> temp{0.1, 0, -1, 2.5};
    std::vector<Point> disp{{1, -2, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    std::vector<double> vm{3};
    // A blank and a tab in a name both become an underscore, since a header line is split at white
    // space.
    VtkField points[] = {{"von Mises stress", temp}, {"u", disp}};
    VtkField cells[] = {{"a\tb", vm}};
    write_vtk(dir / "f.vtk", unit_quad(), points, cells);
    const std::string text = slurp(dir / "f.vtk");
    EXPECT_EQ(text, kQuadFile +
                        "POINT_DATA 4\n"
                        "SCALARS von_Mises_stress double 1\nLOOKUP_TABLE default\n"
                        "1.0000000000e-1\n0.0000000000e0\n-1.0000000000e0\n2.5000000000e0\n"
                        "VECTORS u double\n"
                        "1.0000000000e0 -2.0000000000e0 0.0000000000e0\n"
                        "0.0000000000e0 0.0000000000e0 0.0000000000e0\n"
                        "0.0000000000e0 0.0000000000e0 0.0000000000e0\n"
                        "0.0000000000e0 0.0000000000e0 0.0000000000e0\n"
                        "CELL_DATA 1\n"
                        "SCALARS a_b double 1\nLOOKUP_TABLE default\n3.0000000000e0\n");
}

TEST(VtkWriter, LineBreakInFieldNameCannotBreakTheFile) {
    TempDir dir;
    std::vector<double> v{1};
    // A control character is replaced one for one, so the final return leaves a trailing
    // underscore. The second literal is in two parts because the c of "ctrl" would otherwise be
    // read as a further hex digit of \x01.
    VtkField cells[] = {{"two\nlines\r", v}, {"tab\tand\x01" "ctrl", v}};
    write_vtk(dir / "n.vtk", unit_quad(), {}, cells);
    EXPECT_NE(slurp(dir / "n.vtk").find("\nSCALARS two_lines_ double 1\n"), std::string::npos);
    EXPECT_NE(slurp(dir / "n.vtk").find("\nSCALARS tab_and_ctrl double 1\n"), std::string::npos);
}

// A header line "SCALARS  double 1" would read as a field named "double".
TEST(VtkWriter, EmptyFieldNameIsWrittenAsAnUnderscore) {
    TempDir dir;
    std::vector<double> v{1};
    std::vector<Point> w{{1, 2, 3}};
    VtkField cells[] = {{"", v}, {"", w}};
    write_vtk(dir / "e.vtk", unit_quad(), {}, cells);
    const std::string text = slurp(dir / "e.vtk");
    EXPECT_NE(text.find("\nSCALARS _ double 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nVECTORS _ double\n"), std::string::npos) << text;
}

TEST(VtkWriter, MixedMeshEachCellItsOwnType) {
    TempDir dir;
    MixedMesh mm;
    mm.dim = 2;
    mm.nodes = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}};
    // The size in the CELLS line adds up over both types: 1 + 3 for the triangle and 1 + 4 for the
    // quadrilateral make 9. The types 5 and 9 follow in cell order.
    mm.cells = {{CellType::Tri3, {1, 4, 2}}, {CellType::Quad4, {0, 1, 2, 3}}};
    std::vector<double> p{1, 2};
    VtkField fields[] = {{"p", p}};
    write_vtk_cells(dir / "m.vtk", mm, fields);
    EXPECT_EQ(slurp(dir / "m.vtk"),
              "# vtk DataFile Version 3.0\nQorvane finite-volume output\nASCII\nDATASET UNSTRUCTURED_GRID\n"
              "POINTS 5 double\n"
              "0.000000000000e0 0.000000000000e0 0.000000000000e0\n"
              "1.000000000000e0 0.000000000000e0 0.000000000000e0\n"
              "1.000000000000e0 1.000000000000e0 0.000000000000e0\n"
              "0.000000000000e0 1.000000000000e0 0.000000000000e0\n"
              "2.000000000000e0 0.000000000000e0 0.000000000000e0\n"
              "CELLS 2 9\n3 1 4 2\n4 0 1 2 3\nCELL_TYPES 2\n5\n9\n"
              "CELL_DATA 2\nSCALARS p double 1\nLOOKUP_TABLE default\n1.0000000000e0\n2.0000000000e0\n");
}

// No values match no cells, so this is valid input and the field's header is still written.
TEST(VtkWriter, EmptyCellFieldOnMeshWithoutCells) {
    TempDir dir;
    MixedMesh mm;
    std::vector<double> none;
    VtkField fields[] = {{"x", none}};
    write_vtk_cells(dir / "e.vtk", mm, fields);
    const std::string text = slurp(dir / "e.vtk");
    const std::string tail = "CELL_TYPES 0\nCELL_DATA 0\nSCALARS x double 1\nLOOKUP_TABLE default\n";
    // Fatal, since the subtraction below would wrap round for a text shorter than the tail.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(VtkWriter, BrokenInputIsRefusedBeforeTheFileIsTouched) {
    TempDir dir;
    spit(dir / "keep.vtk", "old");
    // Three values fit neither the four nodes nor the single cell, so the same field is wrong for
    // both writers.
    std::vector<double> three{1, 2, 3};
    VtkField fields[] = {{"t", three}};
    EXPECT_THROW(write_vtk(dir / "keep.vtk", unit_quad(), fields, {}), qor::InternalError);
    EXPECT_THROW(write_vtk_cells(dir / "keep.vtk", MixedMesh::from(unit_quad()), fields), qor::InternalError);
    Mesh bad = unit_quad();
    bad.cells[0][2] = 4;  // node index out of range
    EXPECT_THROW(write_vtk(dir / "keep.vtk", bad, {}, {}), qor::InternalError);
    // Replaces the whole cell, so the bad index from the step before is gone and the node count is
    // the one thing wrong.
    bad.cells[0] = {0, 1, 2};  // too few nodes for a Quad4
    EXPECT_THROW(write_vtk(dir / "keep.vtk", bad, {}, {}), qor::InternalError);
    EXPECT_EQ(slurp(dir / "keep.vtk"), "old");
    EXPECT_EQ(entries(dir.path()), Names{"keep.vtk"});
}

// Writes unit_quad to a path that must fail and returns the error for the caller to inspect. If
// nothing is thrown, the failure is recorded and a placeholder returned, so the caller's checks
// still run. An exception of another type passes through.
MeshError write_error(const std::string& path) {
    try {
        write_vtk(path, unit_quad(), {}, {});
    } catch (const MeshError& e) {
        return e;
    }
    ADD_FAILURE() << "no error writing " << path;
    return MeshError::io("");
}

TEST(VtkWriter, MissingDirectoryIsAnIoError) {
    TempDir dir;
    MeshError e = write_error(dir / "no/such/dir/x.vtk");
    EXPECT_EQ(e.kind(), MeshError::Kind::Io);
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    // The writer does not create missing parent folders.
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(VtkWriter, NulInPathCreatesNoFile) {
    TempDir dir;
    // The NUL is added as a string of length one, because a literal would end there. A system call
    // would see just "a.vtk", so without the check a file of that name could appear.
    const std::string path = dir / "a.vtk" + std::string(1, '\0') + "b";
    MeshError e = write_error(path);
    EXPECT_EQ(e.kind(), MeshError::Kind::Io);
    EXPECT_EQ(e.message(), "path contains a NUL character");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A folder, or a link to one, is refused like a pipe, with the errno of a folder.
TEST(VtkWriter, DirectoryAsTargetLeavesNothingBehind) {
    TempDir dir;
    fs::create_directory(dir / "d");
    fs::create_directory_symlink(dir / "d", dir / "link");
    for (const std::string& path : {dir / "d", dir / "link"}) {
        try {
            write_vtk(path, unit_quad(), {}, {});
            ADD_FAILURE() << "no error for " << path;
        } catch (const FileRefused& e) {
            EXPECT_EQ(e.kind(), MeshError::Kind::Io);
            EXPECT_EQ(e.message(), "is not a regular file; nothing was written");
            // The error number tells a folder from a pipe, for which the message is the same.
            EXPECT_EQ(e.error_number(), EISDIR);
        }
    }
    EXPECT_TRUE(fs::is_directory(dir / "d") && fs::is_empty(dir / "d"));
    EXPECT_EQ(entries(dir.path()), (Names{"d", "link"}));
}

// A file without write permission bits is kept, also for the superuser (whom
// access() lets write anything) and through a link: renaming over it would
// only need a writable folder.
TEST(VtkWriter, ReadOnlyFileIsRefusedAndKept) {
    TempDir dir;
    spit(dir / "plate.vtk", "old");
    ::chmod((dir / "plate.vtk").c_str(), 0444);
    fs::create_symlink(dir / "plate.vtk", dir / "link.vtk");
    for (const std::string& path : {dir / "plate.vtk", dir / "link.vtk"}) {
        try {
            write_vtk(path, unit_quad(), {}, {});
            ADD_FAILURE() << "no error for " << path;
        } catch (const FileRefused& e) {
            EXPECT_EQ(e.message(),
                      "is read-only; nothing was written: save under another name, or make it writable first");
            EXPECT_EQ(e.error_number(), EACCES);
        }
    }
    // Read through the real name: the attempt through the link must not have changed the target
    // either.
    EXPECT_EQ(slurp(dir / "plate.vtk"), "old");
    EXPECT_TRUE(fs::is_symlink(dir / "link.vtk"));
    EXPECT_EQ(entries(dir.path()), (Names{"link.vtk", "plate.vtk"}));
}

// A link whose target does not exist yet is written through: the target is
// created and the link stays, through a chain of links and a relative one.
TEST(VtkWriter, DanglingLinkIsWrittenThrough) {
    TempDir dir;
    fs::create_directory(dir / "out");
    // A relative target counts from the folder of the link, not from the working directory.
    fs::create_symlink("out/r.vtk", dir / "rel.vtk");
    fs::create_symlink(dir / "out/a.vtk", dir / "abs.vtk");
    // Two steps: chain.vtk leads to abs2.vtk, which leads to out/c.vtk.
    fs::create_symlink("abs2.vtk", dir / "chain.vtk");
    fs::create_symlink(dir / "out/c.vtk", dir / "abs2.vtk");
    for (const char* link : {"rel.vtk", "abs.vtk", "chain.vtk"}) write_vtk(dir / link, unit_quad(), {}, {});
    for (const char* link : {"rel.vtk", "abs.vtk", "chain.vtk", "abs2.vtk"})
        EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
    EXPECT_EQ(entries(dir.path()), (Names{"abs.vtk", "abs2.vtk", "chain.vtk", "out", "rel.vtk"}));
    EXPECT_EQ(entries(dir / "out"), (Names{"a.vtk", "c.vtk", "r.vtk"}));
    for (const char* name : {"a.vtk", "c.vtk", "r.vtk"}) EXPECT_EQ(slurp(dir / ("out/" + std::string(name))), kQuadFile) << name;
}

// A loop of links is the system's error, and nothing is created.
TEST(VtkWriter, LoopOfLinksIsAnIoError) {
    TempDir dir;
    // Each link names the other, so following them never reaches a file.
    fs::create_symlink("b.vtk", dir / "a.vtk");
    fs::create_symlink("a.vtk", dir / "b.vtk");
    MeshError e = write_error(dir / "a.vtk");
    EXPECT_EQ(e.message(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(entries(dir.path()), (Names{"a.vtk", "b.vtk"}));
}

// The new text is on disk before it takes the target's name; a failed flush
// keeps the previous file and leaves no temporary.
TEST(VtkWriter, TheTemporaryIsFlushedToDiskBeforeTheRename) {
    TempDir dir;
    spit(dir / "a.vtk", "previous");
    // Earlier writes in this program have left a name here.
    g_fsynced.clear();
    write_vtk(dir / "a.vtk", unit_quad(), {}, {});
    // The temporary has a leading dot and lies under the target's name. A flush of another file
    // after it would replace the recorded name and fail this check.
    EXPECT_TRUE(g_fsynced.starts_with(".a.vtk.") && g_fsynced.ends_with(".tmp")) << g_fsynced;
    spit(dir / "a.vtk", "previous");
    g_fsync_error = EIO;
    MeshError e = write_error(dir / "a.vtk");
    // Reset before the checks: the setting is global, and later writes would fail with it.
    g_fsync_error = 0;
    EXPECT_EQ(e.message(), "Input/output error (os error 5)");
    EXPECT_EQ(slurp(dir / "a.vtk"), "previous");
    EXPECT_EQ(entries(dir.path()), Names{"a.vtk"});
}

// A name near the longest the system takes is written: the temporary's name
// is cut to fit, and a stale temporary of that cut name is swept.
TEST(VtkWriter, NameNearTheLongestIsWritten) {
    TempDir dir;
    // Both stems have 251 bytes, so ".vtk" brings the name to the limit of 255. The second
    // consists of 125 two-byte characters and one more byte, so a cut after 237 bytes falls inside
    // a character.
    for (const std::string& stem : {std::string(251, 'p'), [] {
             std::string s;
             for (int i = 0; i < 125; ++i) s += "\xc3\xa9";  // é
             return s + "p";
         }()}) {
        const std::string name = stem + ".vtk";
        ASSERT_LE(name.size(), 255u);
        spit(dir / name, "old");
        write_vtk(dir / name, unit_quad(), {}, {});
        EXPECT_EQ(slurp(dir / name), kQuadFile);
        EXPECT_EQ(entries(dir.path()), Names{name});
        fs::remove(dir / name);
    }
    const std::string name = std::string(251, 'p') + ".vtk";
    // The temporary's name also has to fit in 255 bytes: a dot, 237 bytes of the target's name, a
    // dot, twelve digits and ".tmp" make 1 + 237 + 1 + 12 + 4 = 255.
    const std::string stale = dir / ("." + name.substr(0, 237) + ".0123456789ab.tmp");
    spit(stale, "left over");
    const std::time_t old = std::time(nullptr) - 3600;
    // Access and modification time are set one hour back, so that the file counts as old.
    struct timespec times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
    write_vtk(dir / name, unit_quad(), {}, {});
    EXPECT_EQ(entries(dir.path()), Names{name});
}

TEST(VtkWriter, ReplacesExistingFileKeepingItsModeAndSymlinks) {
    TempDir dir;
    spit(dir / "old.vtk", "old contents that are longer than nothing");
    ::chmod((dir / "old.vtk").c_str(), 0640);
    fs::create_symlink(dir / "old.vtk", dir / "link.vtk");
    write_vtk(dir / "link.vtk", unit_quad(), {}, {});
    EXPECT_TRUE(fs::is_symlink(dir / "link.vtk"));
    EXPECT_EQ(slurp(dir / "old.vtk"), kQuadFile);
    struct stat st {};
    ::stat((dir / "old.vtk").c_str(), &st);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A named pipe, a device or a link to one is refused: writing into a pipe
// would wait for a reader, and replacing either by a regular file would
// destroy it.
TEST(VtkWriter, PipesAndDevicesAreRefused) {
    TempDir dir;
    const std::string pipe = dir / "pipe.vtk";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir / "null.vtk");
    for (const std::string& path : {pipe, dir / "null.vtk"}) {
        try {
            write_vtk(path, unit_quad(), {}, {});
            ADD_FAILURE() << "no error for " << path;
        } catch (const FileRefused& e) {
            EXPECT_EQ(e.kind(), MeshError::Kind::Io);
            EXPECT_EQ(e.message(), "is not a regular file; nothing was written");
        }
    }
    // Still a pipe, so it was not renamed over.
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_EQ(entries(dir.path()), (Names{"null.vtk", "pipe.vtk"}));
}

// A new file gets the mode the file-creation mask gives (not the private
// mode of a temporary file).
TEST(VtkWriter, NewFileTakesTheModeOfTheMask) {
    TempDir dir;
    // The mask 027 turns the usual 0666 into 0640, whereas a private temporary has 0600. The mask
    // applies to the whole process, so it is put back right after the write.
    const mode_t old = ::umask(027);
    write_vtk(dir / "new.vtk", unit_quad(), {}, {});
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new.vtk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A successful write removes the temporaries of its own target that an
// interrupted write left, once they are old; young ones, other targets' and
// look-alikes stay.
TEST(VtkWriter, StaleTemporariesOfTheTargetAreRemoved) {
    TempDir dir;
    // The four names differ in one respect each from what may be removed: stale is the match,
    // young has a current time, other belongs to b.vtk, and odd has capital letters in its digits.
    const std::string stale = dir / ".a.vtk.0123456789ab.tmp";
    const std::string young = dir / ".a.vtk.ba9876543210.tmp";
    const std::string other = dir / ".b.vtk.0123456789ab.tmp";
    const std::string odd = dir / ".a.vtk.0123456789AB.tmp";
    for (const std::string& p : {stale, young, other, odd}) spit(p, "left over");
    const std::time_t old = std::time(nullptr) - 3600;
    // young is missing from this list on purpose and keeps the time at which it was just written.
    for (const std::string& p : {stale, other, odd}) {
        struct timespec times[2] = {{old, 0}, {old, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    write_vtk(dir / "a.vtk", unit_quad(), {}, {});
    EXPECT_EQ(entries(dir.path()),
              (Names{".a.vtk.0123456789AB.tmp", ".a.vtk.ba9876543210.tmp", ".b.vtk.0123456789ab.tmp", "a.vtk"}));
}

// Files and links named like an old fixed temporary ("a.vtk.tmp") are the
// user's: they are neither written through nor removed.
TEST(VtkWriter, FilesNamedLikeATemporaryAreLeftAlone) {
    TempDir dir;
    spit(dir / "soft-target", "keep me");
    spit(dir / "hard-target", "keep me too");
    fs::create_symlink(dir / "soft-target", dir / "a.vtk.tmp");
    // A hard link shares its contents with hard-target, so writing into b.vtk.tmp would change
    // that file as well.
    fs::create_hard_link(dir / "hard-target", dir / "b.vtk.tmp");
    write_vtk(dir / "a.vtk", unit_quad(), {}, {});
    write_vtk(dir / "b.vtk", unit_quad(), {}, {});
    EXPECT_EQ(slurp(dir / "soft-target"), "keep me");
    EXPECT_EQ(slurp(dir / "hard-target"), "keep me too");
    for (const char* name : {"a.vtk", "b.vtk"}) {
        EXPECT_FALSE(fs::is_symlink(dir / name)) << name;
        EXPECT_EQ(slurp(dir / name), kQuadFile) << name;
    }
    EXPECT_TRUE(fs::is_symlink(dir / "a.vtk.tmp"));
    EXPECT_EQ(slurp(dir / "b.vtk.tmp"), "keep me too");
    EXPECT_EQ(entries(dir.path()), (Names{"a.vtk", "a.vtk.tmp", "b.vtk", "b.vtk.tmp", "hard-target", "soft-target"}));
}

// A write that fails part-way (file size limit) leaves the previous file as it
// was and no temporary behind.
TEST(VtkWriter, FailureMidWriteKeepsThePreviousFile) {
    TempDir dir;
    const std::string path = dir / "big.vtk";
    spit(path, "previous");
    // The size limit cannot easily be lifted again, so it is set in a child process and the test
    // program keeps its own limits.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default the signal would kill the process at the limit; ignored, it lets the write
        // fail with an error the writer can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{20000, 20000};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // The 11 * 11 * 11 = 1331 nodes take at least 51 bytes a line, over 67,000 bytes in all,
        // so the limit of 20,000 is hit while the points are being written.
        Mesh m = cuboid(1, 1, 1, 10, 10, 10, CellType::Hex8);
        // The exit code reports the outcome: 0 for the expected error, 1 for no error, 2 for
        // another message, 3 for another exception. The child leaves through _exit, which skips
        // destructors; that of TempDir would delete the folder the parent still checks.
        int code = 1;
        try {
            write_vtk(path, m, {}, {});
        } catch (const MeshError& e) {
            code = e.message() == "File too large (os error 27)" ? 0 : 2;
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // False when a signal ended the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(path), "previous");
    EXPECT_EQ(entries(dir.path()), Names{"big.vtk"});
}

}  // namespace
