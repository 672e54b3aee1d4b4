#include "syx_file.h"

#include "send/send_texts.h"
#include "platform/shell/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Kinds the user may have named by mistake, in words.
std::string NotRegular(mode_t mode)
{
    if (S_ISDIR(mode))
        return _("is a directory");
    if (S_ISFIFO(mode))
        return _("is a named pipe, not a regular file");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return _("is a device, not a regular file");
    if (S_ISSOCK(mode))
        return _("is a socket, not a regular file");
    if (S_ISLNK(mode))
        return _("is a symbolic link");
    return _("is not a regular file");
}

std::string TooLarge()
{
    return Format(_("is larger than %zu MiB (the built-in image is 27,428 bytes)"), kMaxSysExFileBytes / (1024 * 1024));
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

std::string CheckSysExStream(const std::uint8_t* bytes, std::size_t length)
{
    if (length == 0)
        return _("is empty");
    std::size_t i = 0;
    while (i < length) {
        if (bytes[i] != 0xF0)
            return Format(_("is not a file of SysEx messages: byte 0x%02X at offset %zu where a message (F0) should begin"),
                          bytes[i], i);
        std::size_t j = i + 1;
        while (j < length && bytes[j] < 0x80)
            ++j;
        if (j == length)
            return Format(_("is not a file of SysEx messages: the message at offset %zu has no end (F7)"), i);
        if (bytes[j] != 0xF7)
            return Format(_("is not a file of SysEx messages: byte 0x%02X at offset %zu inside the message at offset %zu"),
                          bytes[j], j, i);
        if (j + 1 - i > kMaxSysExMessageBytes)
            return Format(_("the message at offset %zu is %zu bytes long; a message may have at most %zu"), i, j + 1 - i,
                          kMaxSysExMessageBytes);
        i = j + 1;
    }
    return {};
}

namespace {

// Reads to the end, or one byte beyond the limit; the bytes are checked.
std::string ReadBounded(int fd, std::vector<std::uint8_t>& bytes)
{
    // The file may grow while it is read: one byte beyond the limit tells.
    bytes.resize(kMaxSysExFileBytes + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            bytes.clear();
            return std::strerror(error);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    std::string problem = got > kMaxSysExFileBytes ? TooLarge() : CheckSysExStream(bytes.data(), bytes.size());
    if (!problem.empty())
        bytes.clear();
    return problem;
}

}  // namespace

bool NamesStandardInput(const char* path)
{
    const std::string name = path;
    return name == "-" || name == "/dev/stdin" || name == "/dev/fd/0" || name == "/proc/self/fd/0";
}

bool NamesStandardOutput(const char* path)
{
    const std::string name = path;
    return name == "-" || name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1";
}

std::string ReadSysExStream(int fd, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    if (::isatty(fd) == 1)
        return _("is a terminal; give a file, or redirect standard input");
    return ReadBounded(fd, bytes);
}

std::string ReadSysExFile(const char* path, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    // A device is refused before it is opened: opening one may do things.
    struct stat st {};
    if (::stat(path, &st) != 0)
        return std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return NotRegular(st.st_mode);
    // O_NONBLOCK: should the name have become a FIFO meanwhile, open does not
    // wait for a writer; fstat then refuses it.
    Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::strerror(errno);
    if (::fstat(fd.get(), &st) != 0)
        return std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return NotRegular(st.st_mode);
    if (st.st_size > static_cast<off_t>(kMaxSysExFileBytes))
        return TooLarge();
    return ReadBounded(fd.get(), bytes);
}

std::string WriteSysExFile(const char* path, const std::uint8_t* bytes, std::size_t length)
{
    struct stat st {};
    if (::lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return NotRegular(st.st_mode) + _("; not written");
    // Written beside the name and renamed into place: a failure leaves the
    // old file (or none), and another name of the old file keeps its bytes.
    ReplacementFile file;
    int error = file.Open(path);
    if (error == ELOOP)
        return _("is a symbolic link; not written");
    if (error == EISDIR)
        return _("is a directory");
    if (error == ENXIO)
        return _("is not a regular file; not written");
    if (error == EWOULDBLOCK)
        return _("is locked by another program; not written");
    if (error == 0)
        error = file.Write(bytes, length);
    if (error == 0)
        error = file.Commit();
    return error == 0 ? std::string() : std::strerror(error);
}
