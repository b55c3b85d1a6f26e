#pragma once
// Files and directories. Every operation reports failure through its result (false or
// nullopt) and, when asked, an Error in kPOSIXErrorDomain whose code is the errno value;
// none throws.
//  - writeFileAtomic: the new content goes to a temporary file in the same directory,
//    is flushed to disk and renamed over the target, so readers see the old or the new
//    content, never a mix; the file gets `mode` (0600 unless said otherwise);
//  - readRange: up to `length` bytes from `offset` (fewer at the end of the file);
//  - processTemporaryDirectory: a directory private to this process (mode 0700, made with
//    mkdtemp under $TMPDIR or /tmp), created on first use and removed with its content when
//    the process exits normally. A forked child that asks for it gets its own.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tidecast/platform/runtime/Error.h>

namespace platform::files {

inline constexpr const char* kPOSIXErrorDomain = "platform.posix";

bool writeFileAtomic(const std::string& path, std::string_view data, ErrorPtr* error = nullptr,
                     mode_t mode = 0600);
bool writeFileAtomic(const std::string& path, std::span<const uint8_t> data, ErrorPtr* error = nullptr,
                     mode_t mode = 0600);
// Appends, creating the file (mode 0600) when missing.
bool appendFile(const std::string& path, std::string_view data, ErrorPtr* error = nullptr);

std::optional<std::string> readFile(const std::string& path, ErrorPtr* error = nullptr);
std::optional<std::vector<uint8_t>> readFileBytes(const std::string& path, ErrorPtr* error = nullptr);
std::optional<std::string> readRange(const std::string& path, uint64_t offset, size_t length,
                                     ErrorPtr* error = nullptr);

bool exists(const std::string& path);
bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);
std::optional<uint64_t> fileSize(const std::string& path, ErrorPtr* error = nullptr);

// Removes a file or an empty directory; a missing path counts as removed.
bool remove(const std::string& path, ErrorPtr* error = nullptr);
// Removes a directory tree (symbolic links are removed, never followed).
bool removeAll(const std::string& path, ErrorPtr* error = nullptr);
// Creates the directory and its missing parents with `mode`; an existing directory is fine.
bool makeDirectories(const std::string& path, mode_t mode = 0700, ErrorPtr* error = nullptr);
// Names of the entries of a directory (without "." and ".."), sorted.
std::optional<std::vector<std::string>> listDirectory(const std::string& path, ErrorPtr* error = nullptr);

// "a" + "b" -> "a/b", without doubling the '/'.
std::string joinPath(std::string_view a, std::string_view b);

// The private per-process temporary directory (see above); "" only if it cannot be made.
std::string processTemporaryDirectory();

}  // namespace platform::files
