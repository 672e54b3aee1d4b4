#include "resources/export/cfile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens the name itself, never what a link there leads to (nor creates a
// link's target), and keeps the descriptor only if it is a regular file. The
// open does not wait: a pipe without a reader fails at once, and a pipe with
// one, a socket or a device is refused by its type. Returns -1 with errno set.
int OpenRegularFile(const char* pszFileName, int flags)
{
    flags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd;
    do
        fd = ::open(pszFileName, flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st{};
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    else {
        // Back to ordinary waiting I/O for the file's contents.
        const int status = ::fcntl(fd, F_GETFL);
        if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
            error = errno;
    }
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int Lock(int fd, int operation)
{
    int result;
    do
        result = ::flock(fd, operation | LOCK_NB);
    while (result != 0 && errno == EINTR);
    // Only someone else's lock refuses the file; a file system without
    // locks simply goes unlocked.
    if (result != 0 && errno != EWOULDBLOCK)
        result = 0;
    return result;
}

}  // namespace

CFile::CFile(const char* pszFileName, UINT nOpenFlags)
{
    // Only the whole replacement of a file is offered: it is written under a
    // name of its own and put in place by Close.
    if (pszFileName == nullptr || (nOpenFlags & modeWrite) == 0 || (nOpenFlags & modeCreate) == 0)
        throw CFileException(EINVAL);
    if (const int error = m_file.Open(pszFileName); error != 0)
        throw CFileException(error);
    m_bOpen = true;
}

CFile::~CFile() = default;

void CFile::Write(const void* pBuf, UINT nCount)
{
    if (!m_bOpen)
        throw CFileException(EBADF);
    if (const int error = m_file.Write(pBuf, nCount); error != 0)
        throw CFileException(error);
}

void CFile::Flush()
{
    // The bytes go to the disk in Close, before the file takes the name.
    if (!m_bOpen)
        throw CFileException(EBADF);
}

void CFile::Close()
{
    if (!m_bOpen)
        return;
    m_bOpen = false;
    if (const int error = m_file.Commit(); error != 0)
        throw CFileException(error);
}

bool FileHoldsExactly(const char* pszFileName, const void* pData, std::size_t nCount)
{
    if (pszFileName == nullptr || (pData == nullptr && nCount != 0))
        return false;
    // Anything but a regular file of the right size is not even opened: a
    // pipe's writer would take the open for a reader.
    struct stat st{};
    if (::lstat(pszFileName, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::size_t>(st.st_size) != nCount)
        return false;
    const int fd = OpenRegularFile(pszFileName, O_RDONLY);
    if (fd < 0)
        return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // A file another program holds for itself is not ours to judge; and the
    // name may have changed hands since lstat.
    if (Lock(fd, LOCK_SH) != 0 || ::fstat(fd, &st) != 0 || st.st_size < 0 ||
        static_cast<std::size_t>(st.st_size) != nCount)
        return false;
    const char* expected = static_cast<const char*>(pData);
    char buffer[16384];
    std::size_t compared = 0;
    // Read to the end, so that a file that grew since fstat does not pass.
    while (compared <= nCount) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        const std::size_t got = static_cast<std::size_t>(n);
        if (got > nCount - compared || std::memcmp(buffer, expected + compared, got) != 0)
            return false;
        compared += got;
    }
    return compared == nCount;
}
