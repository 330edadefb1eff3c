#include "qor_mesh/buffered_file.hpp"

#include "qor_mesh/mesh_error.hpp"
#include "qor_mesh/text_file.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_mesh {

namespace {

// The longest file name the platform's file systems take, in bytes.
constexpr std::size_t kNameMax = 255;

// `base` cut so that "." base "." 12 hex digits ".tmp" stays within kNameMax
// bytes (a target of a long name would otherwise never be written), never in
// the middle of a UTF-8 sequence.
std::string temporary_base(const std::string& base) {
    constexpr std::size_t room = kNameMax - 18;
    if (base.size() <= room) return base;
    std::size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(base[n]) & 0xC0) == 0x80) --n;
    return base.substr(0, n);
}

// The file that writing `path` replaces: the final target of a link, also when
// that target does not exist yet, so a dangling link is written through and
// stays a link. A loop of links is ELOOP.
std::string final_target(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::string out(real);
        std::free(real);
        return out;
    }
    std::string at = path;
    for (int hop = 0; hop < 40; ++hop) {
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(at.c_str(), to.data(), to.size());
        if (n < 0) throw MeshError::from_errno(errno);
        if (static_cast<std::size_t>(n) == to.size()) throw MeshError::from_errno(ENAMETOOLONG);
        to.resize(static_cast<std::size_t>(n));
        if (to.empty() || to[0] != '/') {
            const std::size_t slash = at.rfind('/');
            to = (slash == std::string::npos ? std::string() : at.substr(0, slash + 1)) + to;
        }
        at = std::move(to);
    }
    throw MeshError::from_errno(ELOOP);
}

}  // namespace

BufferedFile::BufferedFile(const std::string& path) : path_(path) {
    // The C interface would cut the path at the NUL and create another file.
    if (path_.find('\0') != std::string::npos) throw MeshError::io("path contains a NUL character");
    path_ = final_target(path_);
    struct stat existing {};
    const bool found = ::stat(path_.c_str(), &existing) == 0;
    // Writing into a pipe would wait for a reader, and putting a regular file
    // in the stead of a pipe, a device or a folder would destroy it.
    if (found && !S_ISREG(existing.st_mode))
        throw FileRefused("is not a regular file; nothing was written", S_ISDIR(existing.st_mode) ? EISDIR : 0);
    // Renaming over a file needs only a writable folder, and the system lets
    // the superuser write anything: the mode bits alone say read-only.
    if (found && (existing.st_mode & 0222) == 0)
        throw FileRefused(kReadOnlyRefusal, EACCES);
    // A fresh name beside the target, created exclusively: nothing that is
    // already there (a file of the user's, a link) is opened or removed.
    const std::size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
    const std::string base = temporary_base(slash == std::string::npos ? path_ : path_.substr(slash + 1));
    std::random_device entropy;
    std::mt19937_64 pick((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy());
    for (int attempt = 0; attempt < 100; ++attempt) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string tag(12, '0');
        for (char& c : tag) c = kHex[pick() & 15];
        tmp_path_ = folder + "." + base + "." + tag + ".tmp";
        fd_ = ::open(tmp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) {
        const int err = errno;
        tmp_path_.clear();
        throw MeshError::from_errno(err);
    }
    if (found) (void)::fchmod(fd_, existing.st_mode & 07777);
}

BufferedFile::~BufferedFile() { discard(); }

void BufferedFile::discard() noexcept {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    if (!tmp_path_.empty()) ::unlink(tmp_path_.c_str());
}

void BufferedFile::flush_buffer() {
    std::size_t done = 0;
    while (done < used_) {
        ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            discard();
            throw MeshError::from_errno(err);
        }
        done += static_cast<std::size_t>(n);
    }
    used_ = 0;
}

void BufferedFile::write(std::string_view text) {
    if (fd_ < 0) throw MeshError::io("write to a closed file");
    while (!text.empty()) {
        if (used_ == kBufferSize) flush_buffer();
        std::size_t n = std::min(text.size(), kBufferSize - used_);
        std::memcpy(buffer_ + used_, text.data(), n);
        used_ += n;
        text.remove_prefix(n);
    }
}

void BufferedFile::put(char c) {
    if (used_ == kBufferSize) flush_buffer();
    buffer_[used_++] = c;
}

void BufferedFile::write_u64(std::uint64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    write(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void BufferedFile::commit() {
    if (fd_ < 0) throw MeshError::io("write to a closed file");
    flush_buffer();
    // On disk before it takes the target's name: after a crash the target is
    // the old file or the whole new one, never an empty one.
    if (::fsync(fd_) != 0) {
        const int err = errno;
        discard();
        throw MeshError::from_errno(err);
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        int err = errno;
        if (!tmp_path_.empty()) ::unlink(tmp_path_.c_str());
        throw MeshError::from_errno(err);
    }
    if (::rename(tmp_path_.c_str(), path_.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp_path_.c_str());
        throw MeshError::from_errno(err);
    }
    remove_stale_temporaries();
}

namespace {

bool is_temporary_of(std::string_view name, std::string_view base) {
    // "." base "." 12 hex digits ".tmp"
    if (name.size() != base.size() + 18 || name[0] != '.' || name.substr(1, base.size()) != base) return false;
    std::string_view rest = name.substr(base.size() + 1);
    if (rest[0] != '.' || rest.substr(13) != ".tmp") return false;
    for (char c : rest.substr(1, 12))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

void BufferedFile::remove_stale_temporaries() noexcept {
    const std::size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path_.substr(0, slash + 1);
    const std::string base = temporary_base(slash == std::string::npos ? path_ : path_.substr(slash + 1));
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temporary_of(entry->d_name, base)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Another save of the same file may still be writing a younger one.
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || now - st.st_mtime < kStaleSeconds) continue;
        (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace qor_mesh
