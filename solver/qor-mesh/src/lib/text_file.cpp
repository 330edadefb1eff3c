#include "qor_mesh/text_file.hpp"

#include "qor_linalg/format.hpp"
#include "qor_mesh/mesh_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_mesh {

namespace {
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

std::string read_text_file(const std::string& path, std::uint64_t limit) {
    // The C interface would silently cut the path at the NUL and open another file.
    if (path.find('\0') != std::string::npos) throw MeshError::io("path contains a NUL character");
    // Without O_NONBLOCK opening a pipe waits for a writer.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) throw MeshError::from_errno(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) throw MeshError::from_errno(errno);
    if (S_ISDIR(st.st_mode)) throw MeshError::from_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) throw FileRefused("is not a regular file");
    const std::string too_large = "is larger than " + std::to_string(limit / 1'000'000) + " MB";
    if (static_cast<std::uint64_t>(st.st_size) > limit) throw FileRefused(too_large);
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw MeshError::from_errno(errno);
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (text.size() + static_cast<std::size_t>(n) > limit) throw FileRefused(too_large);
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!qor::is_utf8(text)) throw MeshError::io("file is not valid UTF-8 text");
    return text;
}

}  // namespace qor_mesh
