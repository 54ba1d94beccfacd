#pragma once

// The few POSIX file calls that shared code makes, on MinGW's C runtime: paths arrive wide (the native
// form of std::filesystem::path there), files open in binary mode, and the flags Windows has no
// counterpart for are 0. Windows reports no symbolic link here: planting one needs a privilege the
// service account does not hand out.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef S_ISLNK
#define S_ISLNK(mode) 0
#endif

inline int open(const wchar_t* path, int flags, int mode = 0) { return ::_wopen(path, flags | _O_BINARY, mode); }

inline int lstat(const wchar_t* path, struct stat* st) {
    struct _stat64 wide {};
    if (::_wstat64(path, &wide) != 0) return -1;
    *st = {};
    st->st_mode = wide.st_mode;
    st->st_size = static_cast<decltype(st->st_size)>(wide.st_size);
    return 0;
}

inline int unlink(const wchar_t* path) { return ::_wunlink(path); }
