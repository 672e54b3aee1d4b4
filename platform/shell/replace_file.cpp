#include "platform/shell/replace_file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int ErrorOfKind(mode_t mode)
{
    if (S_ISLNK(mode))
        return ELOOP;
    if (S_ISDIR(mode))
        return EISDIR;
    return ENXIO;
}

int CloseKeepingErrno(int fd)
{
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

// The file the name holds now, opened (never through a link, never waiting
// on a pipe) and locked against other programs, or -1 with errno: ENOENT
// when the name is free.
int LockExisting(const char* pszPath, unsigned& mode)
{
    int fd = -1;
    for (const int access : {O_RDONLY, O_WRONLY}) {
        do
            fd = ::open(pszPath, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != EACCES)
            break;  // a file we may only write is still ours to replace
    }
    if (fd < 0)
        return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return CloseKeepingErrno(fd);
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = ErrorOfKind(st.st_mode);
        return -1;
    }
    int result;
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    // Only someone else's lock refuses the file; a file system without
    // locks simply goes unlocked.
    if (result != 0 && errno == EWOULDBLOCK)
        return CloseKeepingErrno(fd);
    mode = st.st_mode & 0777;
    return fd;
}

}  // namespace

ReplacementFile::~ReplacementFile() { Discard(); }

void ReplacementFile::Discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_strTemp.c_str());
        m_fd = -1;
    }
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

int ReplacementFile::Open(const char* pszPath)
{
    Discard();
    if (pszPath == nullptr || *pszPath == '\0')
        return ENOENT;
    m_strPath = pszPath;
    const std::size_t slash = m_strPath.find_last_of('/');
    if (slash + 1 == m_strPath.size())
        return EISDIR;  // "dir/" names a folder
    // A symbolic link is refused before anything is created beside it.
    struct stat st{};
    if (::lstat(pszPath, &st) == 0 && !S_ISREG(st.st_mode))
        return ErrorOfKind(st.st_mode);

    m_nMode = 0;
    m_lockFd = LockExisting(pszPath, m_nMode);
    if (m_lockFd < 0 && errno != ENOENT)
        return errno;

    // A name of our own beside it, created only if it is new (as mkstemp
    // does), with the mode a new file gets from the umask.
    const std::string dir = slash == std::string::npos ? std::string() : m_strPath.substr(0, slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long long random = 0;
        if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
            random = static_cast<unsigned long long>(::getpid()) * 1000003ULL + static_cast<unsigned>(attempt);
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".reflash-%012llx.tmp", random & 0xFFFFFFFFFFFFULL);
        m_strTemp = dir + suffix;
        do
            m_fd = ::open(m_strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        while (m_fd < 0 && errno == EINTR);
        if (m_fd >= 0 || errno != EEXIST)
            break;
    }
    if (m_fd < 0) {
        const int error = errno;
        Discard();
        return error;
    }
    // The replaced file's permissions go on to its successor.
    if (m_lockFd >= 0 && ::fchmod(m_fd, m_nMode) != 0) {
        const int error = errno;
        Discard();
        return error;
    }
    return 0;
}

int ReplacementFile::Write(const void* pData, std::size_t nCount)
{
    if (m_fd < 0)
        return EBADF;
    const char* p = static_cast<const char*>(pData);
    while (nCount > 0) {
        const ssize_t written = ::write(m_fd, p, nCount);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (written == 0)
            return EIO;
        p += written;
        nCount -= static_cast<std::size_t>(written);
    }
    return 0;
}

int ReplacementFile::Commit()
{
    if (m_fd < 0)
        return EBADF;
    int error = 0;
    if (::fsync(m_fd) != 0)
        error = errno;
    // A delayed write may report its failure only here.
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error == 0 && ::rename(m_strTemp.c_str(), m_strPath.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(m_strTemp.c_str());
        Discard();
        return error;
    }
    // The new name itself on the disk too; the file is in place either way.
    const std::size_t slash = m_strPath.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : m_strPath.substr(0, slash);
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    Discard();
    return 0;
}
