/*
 * Keeps process-wide shader resource state behind one mutex: the chosen resource directory, a
 * cache of pieces read from its "shaders" folder, and records of the faults already logged.
 * Setting the directory clears the cache and both records, so everything is read and reported
 * afresh. With no chosen directory, the directory is searched for whenever it is needed: first the
 * installed resource folder relative to the loaded object, then the source tree. A resource path
 * is accepted only when, with its links followed, it stays inside the directory.
 */
#include "filters/WispShaderStore.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/foundation/Files.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

namespace fs = std::filesystem;

namespace WispShaderStore {

namespace {

struct Store {
    std::mutex mutex;
    std::string chosenDirectory;                     // set by the host; "" = automatic
    std::map<std::string, std::string, std::less<>> pieces;  // read so far
    // One flag covers all pieces, so only the first missing piece is logged per directory setting.
    bool reportedMissing = false;  // since the directory was last set
    std::set<std::string, std::less<>> reportedFaults;  // keys, since the directory was last set
};

Store& store() {
    static Store s;
    return s;
}

// The folder of the loaded object that holds this code (the shared library, or the program
// when the module is linked statically).
std::string loadedObjectDirectory() {
    Dl_info info{};
    // dladdr on a function of this code finds the object it was loaded from; on failure "" comes
    // back and the search falls back to the source tree.
    if (dladdr(reinterpret_cast<void*>(&loadedObjectDirectory), &info) == 0 || !info.dli_fname) return "";
    std::error_code ec;
    const fs::path p = fs::canonical(info.dli_fname, ec);
    return ec ? "" : p.parent_path().string();
}

std::string automaticDirectory() {
    const std::string libDir = loadedObjectDirectory();
    if (!libDir.empty()) {
        const std::string installed = (fs::path(libDir) / TIDECAST_RESOURCE_FROM_LIBDIR).lexically_normal().string();
        if (platform::files::isDirectory(installed)) return installed;
    }
    if (platform::files::isDirectory(TIDECAST_RESOURCE_SOURCE_DIR)) return TIDECAST_RESOURCE_SOURCE_DIR;
    return "";
}

// Called with the mutex held; the automatic search goes to the filesystem on every call and
// nothing of it is cached.
std::string directoryLocked(Store& s) { return s.chosenDirectory.empty() ? automaticDirectory() : s.chosenDirectory; }

std::optional<std::string> pathInside(const std::string& directory, std::string_view name) {
    if (directory.empty() || !isContainedResourceName(name)) return std::nullopt;
    std::error_code ec;
    const fs::path root = fs::canonical(directory, ec);
    if (ec) return std::nullopt;
    const fs::path file = fs::canonical(root / fs::path(std::string(name)), ec);
    if (ec) return std::nullopt;
    // The file itself, links followed, must still lie inside the directory.
    auto r = root.begin();
    auto f = file.begin();
    for (; r != root.end(); ++r, ++f) {
        if (f == file.end() || *r != *f) return std::nullopt;
    }
    if (f == file.end()) return std::nullopt;  // the directory itself
    return file.string();
}

}  // namespace

bool isContainedResourceName(std::string_view name) {
    // An embedded zero byte is refused because the name could not pass whole to the filesystem.
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    const fs::path p{std::string(name)};
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
    for (const auto& part : p) {
        // A ".." anywhere is refused, even in a/../b, which would stay inside.
        if (part == "..") return false;
    }
    return true;
}

std::string resourceDirectory() {
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return directoryLocked(s);
}

void setResourceDirectory(std::string directory) {
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.chosenDirectory = std::move(directory);
    s.pieces.clear();
    s.reportedMissing = false;
    s.reportedFaults.clear();
}

void reportFaultOnce(std::string_view key, std::string_view line) {
    auto& s = store();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // emplace fails for a key seen before; the log line is written after the lock is released.
        if (!s.reportedFaults.emplace(key).second) return;
    }
    RVLogError(kRVLogTagProcessing, "%s", std::string(line));
}

std::optional<std::string> resourcePath(std::string_view name) {
    auto& s = store();
    std::string directory;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        directory = directoryLocked(s);
    }
    // The directory is copied under the lock and resolved outside it, so filesystem work does not
    // hold the mutex.
    return pathInside(directory, name);
}

std::string piece(std::string_view name) {
    auto& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (auto it = s.pieces.find(name); it != s.pieces.end()) return it->second;
    std::optional<std::string> text;
    // A piece's name is one file name: no folders.
    if (name.find('/') == std::string_view::npos) {
        if (auto path = pathInside(directoryLocked(s), "shaders/" + std::string(name) + ".glsl")) {
            text = platform::files::readFile(*path);
        }
    }
    // A missing piece and an empty one are both left out of the cache, so each later call reads
    // the file again.
    if (!text || text->empty()) {
        // An empty piece cannot be compiled either; the builders stay silent about both.
        if (!std::exchange(s.reportedMissing, true)) {
            RVLogError(kRVLogTagProcessing,
                       "error:shader piece %s missing or empty in \"%s\": the beauty filter passes pictures through "
                       "unfiltered",
                       std::string(name), directoryLocked(s));
        }
        return "";
    }
    // Only non-empty texts are cached, and the cache lasts until the directory is set again.
    s.pieces.emplace(std::string(name), *text);
    return *text;
}

}  // namespace WispShaderStore
