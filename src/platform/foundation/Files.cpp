/*
 * Wraps POSIX calls into the file helpers of the platform layer: whole and ranged reads, atomic
 * replace and append, existence and size checks, removal, directory creation and listing, path
 * joining, and a per-process temporary folder. Most calls report failure as false or nullopt and,
 * when given an ErrorPtr, an Error in the POSIX domain naming errno and the path. Fd owns
 * descriptors so early returns close them. The temporary folder is created lazily under a mutex,
 * tied to the creating process id, and removed at exit.
 */
#include "platform/foundation/Files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/runtime/ProcessExit.h"

namespace platform::files {

namespace {

bool fail(ErrorPtr* error, int err, std::string_view op, const std::string& path) {
    if (error) {
        char buf[256];
        // This is the GNU form of strerror_r, which returns a pointer to the message, either
        // inside buf or to a static string.
        const char* msg = ::strerror_r(err, buf, sizeof buf);
        *error = Error::make(kPOSIXErrorDomain, err, std::string(op) + " " + path + ": " + msg);
    }
    return false;
}

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Hands the descriptor over without closing it; the destructor then sees -1 and does nothing.
    int release() { return std::exchange(fd, -1); }
};

bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write of zero bytes sets no errno, so EIO is set for the caller's error report.
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool writeFileAtomic(const std::string& path, std::string_view data, ErrorPtr* error, mode_t mode) {
    if (path.empty() || path.back() == '/') return fail(error, EINVAL, "write", path);
    std::string dir = parentOf(path);
    std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    // The temporary file sits in the target's own directory, so the final rename stays on one
    // filesystem and replaces the target in one step; readers see either the old file or the
    // complete new one.
    std::string tmp = joinPath(dir, "." + name + ".tmp-XXXXXX");
    // mkostemp fills in the X's and creates the file exclusively with mode 0600; O_CLOEXEC keeps
    // it out of exec'd children.
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.fd < 0) return fail(error, errno, "create temporary file for", path);
    auto abandon = [&](int err, const char* op) {
        ::close(fd.release());
        ::unlink(tmp.c_str());
        return fail(error, err, op, path);
    };
    if (::fchmod(fd.fd, mode) != 0) return abandon(errno, "chmod");
    if (!writeAll(fd.fd, data.data(), data.size())) return abandon(errno, "write");
    // The data reaches the disk before the rename publishes it, so a crash cannot leave the new
    // name with missing contents.
    if (::fsync(fd.fd) != 0) return abandon(errno, "fsync");
    // Some filesystems report write errors only at close, so its result is checked too.
    if (::close(fd.release()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(error, err, "close", path);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(error, err, "rename", path);
    }
    // Make the rename itself durable.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.fd >= 0) ::fsync(dfd.fd);
    return true;
}

bool writeFileAtomic(const std::string& path, std::span<const uint8_t> data, ErrorPtr* error, mode_t mode) {
    return writeFileAtomic(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), error,
                           mode);
}

bool appendFile(const std::string& path, std::string_view data, ErrorPtr* error) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.fd < 0) return fail(error, errno, "open", path);
    if (!writeAll(fd.fd, data.data(), data.size())) return fail(error, errno, "append", path);
    return true;
}

std::optional<std::string> readFile(const std::string& path, ErrorPtr* error) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        fail(error, errno, "open", path);
        return std::nullopt;
    }
    struct stat st {};
    // open() succeeds on a directory, so a directory is refused here with EISDIR; a failed fstat
    // just skips this check and the size hint.
    if (::fstat(fd.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        fail(error, EISDIR, "read", path);
        return std::nullopt;
    }
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    // Reads until end of file instead of stopping at st_size, so files that report size 0 or grow
    // meanwhile are read whole.
    for (;;) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fail(error, errno, "read", path);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::optional<std::vector<uint8_t>> readFileBytes(const std::string& path, ErrorPtr* error) {
    auto s = readFile(path, error);
    if (!s) return std::nullopt;
    return std::vector<uint8_t>(s->begin(), s->end());
}

std::optional<std::string> readRange(const std::string& path, uint64_t offset, size_t length, ErrorPtr* error) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        fail(error, errno, "open", path);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) {
        fail(error, errno, "stat", path);
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        fail(error, EISDIR, "read", path);
        return std::nullopt;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // An offset at or past the end gives an empty string, not an error; for example size 100,
    // offset 90 and length 50 is clamped to 10 bytes.
    if (offset >= size) return std::string();
    length = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
    std::string out(length, '\0');
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd.fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fail(error, errno, "read", path);
            return std::nullopt;
        }
        if (n == 0) break;  // the file shrank meanwhile
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    // Uses lstat, so a dangling symbolic link still counts as existing; isDirectory and
    // isRegularFile follow links.
    return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<uint64_t> fileSize(const std::string& path, ErrorPtr* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        fail(error, errno, "stat", path);
        return std::nullopt;
    }
    return static_cast<uint64_t>(st.st_size);
}

bool remove(const std::string& path, ErrorPtr* error) {
    // A path that is already gone counts as removed; ::remove also removes empty directories.
    if (::remove(path.c_str()) == 0 || errno == ENOENT) return true;
    return fail(error, errno, "remove", path);
}

bool removeAll(const std::string& path, ErrorPtr* error) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(error, ec.value(), "remove", path);
    return true;
}

// Walks each prefix of the path and creates it in turn; "/a/b" tries "" (skipped), then "/a" and
// "/a/b". Every level created gets mode, reduced by the umask.
bool makeDirectories(const std::string& path, mode_t mode, ErrorPtr* error) {
    if (path.empty()) return fail(error, EINVAL, "mkdir", path);
    if (isDirectory(path)) return true;
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        cur = path.substr(0, slash);
        pos = slash + 1;
        if (cur.empty() || cur == "." || cur == "..") continue;
        if (::mkdir(cur.c_str(), mode) != 0) {
            int err = errno;
            if (err == EEXIST && isDirectory(cur)) continue;
            // An existing non-directory in the way is reported as ENOTDIR rather than EEXIST.
            return fail(error, err == EEXIST ? ENOTDIR : err, "mkdir", cur);
        }
    }
    return true;
}

std::optional<std::vector<std::string>> listDirectory(const std::string& path, ErrorPtr* error) {
    DIR* d = ::opendir(path.c_str());
    if (!d) {
        fail(error, errno, "list", path);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    std::string out(a);
    // Exactly one '/' ends up at the seam: "a/" + "/b" and "a" + "b" both give "a/b".
    if (out.back() == '/' && b.front() == '/') {
        out.pop_back();
    } else if (out.back() != '/' && b.front() != '/') {
        out += '/';
    }
    out += b;
    return out;
}

namespace {

struct TempState {
    std::mutex mutex;
    // The pid that created path; a forked child sees a different pid and makes its own folder.
    pid_t owner = 0;
    std::string path;
    bool cleanupRegistered = false;
};

TempState& tempState() {
    static TempState* s = new TempState();  // never destroyed: used from the exit handler
    return *s;
}

void removeTemporaryDirectoryAtExit() {
    auto& s = tempState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A forked child inherits this handler; it must not take its parent's directory.
    if (s.owner == ::getpid() && !s.path.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(s.path, ec);
        s.path.clear();
    }
}

}  // namespace

std::string processTemporaryDirectory() {
    auto& s = tempState();
    std::lock_guard<std::mutex> lock(s.mutex);
    pid_t pid = ::getpid();
    if (s.owner == pid && !s.path.empty()) return s.path;
    std::string base = "/tmp";
    // TMPDIR is used only when it is absolute and an existing directory; otherwise /tmp.
    if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/' && isDirectory(t)) base = t;
    std::string tmpl = joinPath(base, "tidecast-" + std::to_string(pid) + "-XXXXXX");
    // On mkdtemp failure an empty string is returned and nothing is recorded or registered, so the
    // next call tries again.
    if (!::mkdtemp(tmpl.data())) return std::string();
    ::chmod(tmpl.c_str(), 0700);  // whatever the umask said
    s.owner = pid;
    s.path = tmpl;
    // A forked child inherits both this flag and the handler; since the handler compares owner
    // with getpid, it removes the child's own folder, not the parent's.
    if (!s.cleanupRegistered) {
        s.cleanupRegistered = true;
        std::atexit(removeTemporaryDirectoryAtExit);
        // No task of ours is still writing there when it goes.
        ProcessExit::armAfterLibraryInit();
    }
    return s.path;
}

}  // namespace platform::files
