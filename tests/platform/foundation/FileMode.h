#pragma once
#include <sys/stat.h>

#include <string>

// Permission bits of a path, or 0xffff when it cannot be read.
inline unsigned fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0xffff;
    return st.st_mode & 07777;
}
