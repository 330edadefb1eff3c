// qor_mesh::BufferedFile: a file written through an 8192-byte buffer that
// replaces its target only when complete.
//
// The constructor creates a temporary ".<name>.<12 random hex digits>.tmp"
// beside the target, exclusively (permission bits 0666 before the process's
// file-creation mask; an existing file or link is never opened or removed, so
// a file of the user's named like a temporary is safe); commit()
// flushes, closes and renames it onto the path. Until then an existing file at
// the path is untouched, and a writer destroyed without commit() (an error, an
// exception) removes its temporary, so a failed write never leaves a partial
// or corrupt file behind and never destroys the previous one. No directories
// are created. A path containing a NUL character is refused before anything is
// created.
//
// The rules are those of the package's Python writers (qorvane/_atomic.py),
// with the same sentences, so that every file a user saves behaves alike:
//   - a symbolic link is written through: the file it finally points to is
//     replaced, or created when the link dangles, and the link stays;
//   - a path naming anything but a regular file (after links) is refused with
//     FileRefused "is not a regular file; nothing was written" (text_file.hpp,
//     errno EISDIR for a folder): writing into a pipe would wait for a reader,
//     and a file put in the stead of a pipe, device or folder destroys it;
//   - a file without any write permission bit is refused with FileRefused
//     kReadOnlyRefusal (errno EACCES): the rename would replace it in a
//     writable folder, and the superuser passes every access() test;
//   - the temporary is flushed to disk (fsync) before the rename, so a crash
//     leaves the old file or the whole new one;
//   - the temporary's name is cut to fit 255 bytes, so a long target name is
//     still written.
// A new file gets 0666 less the file-creation mask, an existing one keeps its
// permission bits.
//
// After a successful commit() the target's own temporaries that an
// interrupted write left behind (regular files of this user named like the
// writer's, unchanged for kStaleSeconds) are removed; younger ones may belong
// to a save still running.
//
// Every failure throws MeshError of kind Io with the system's description
// ("No such file or directory (os error 2)"); the first failure ends the
// writing. Not copyable; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor_mesh {

// The refusal of a read-only target; it completes a sentence that begins with the path.
inline constexpr const char* kReadOnlyRefusal =
    "is read-only; nothing was written: save under another name, or make it writable first";

class BufferedFile {
public:
    static constexpr std::size_t kBufferSize = 8192;
    static constexpr long kStaleSeconds = 600;

    explicit BufferedFile(const std::string& path);
    ~BufferedFile();
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    void write(std::string_view text);
    void put(char c);
    void write_u64(std::uint64_t value);  // plain decimal

    // Flushes, closes and moves the temporary onto the path.
    void commit();

    const std::string& path() const { return path_; }

private:
    void flush_buffer();
    void discard() noexcept;
    void remove_stale_temporaries() noexcept;

    std::string path_;
    std::string tmp_path_;
    int fd_ = -1;
    std::size_t used_ = 0;
    char buffer_[kBufferSize];
};

}  // namespace qor_mesh
