#pragma once
// A small file system of its own for a test to fill: a tmpfs of a few
// pages mounted in a mount namespace of a child process, so that nothing
// outside the child sees it and it goes with the child. Needs root (or
// the capability to mount); without it the test is skipped.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace testsupport {

// Writes to `path` until the file system is full; the bytes written.
inline std::size_t FillUp(const std::filesystem::path& path)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    std::setvbuf(f, nullptr, _IONBF, 0);
    const char block[512] = {};
    std::size_t written = 0;
    while (std::fwrite(block, 1, sizeof block, f) == sizeof block)
        written += sizeof block;
    std::fclose(f);
    return written;
}

// Runs `body` in a child process with a tmpfs of `kib` KiB mounted at a
// fresh folder, which body gets. Body returns what went wrong, empty when
// nothing did. The result is body's, or a description of the child's end;
// nullopt when no file system could be mounted here.
inline std::optional<std::string> InSmallTmpfs(int kib, const std::function<std::string(const std::filesystem::path&)>& body)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "reflash-tmpfs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    const std::filesystem::path dir = pattern;
    int report[2];
    if (::pipe(report) != 0)
        throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::string result;
        int code = 0;
        const std::string size = "size=" + std::to_string(kib) + "k";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            code = 77;
        } else {
            try {
                result = body(dir);
            } catch (const std::exception& e) {
                result = std::string("exception: ") + e.what();
            }
        }
        std::size_t done = 0;
        while (done < result.size()) {
            const ssize_t n = ::write(report[1], result.data() + done, result.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(code);
    }
    ::close(report[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    std::filesystem::remove(dir, ec);  // empty: the tmpfs went with the child
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return result + " (the child ended with status " + std::to_string(status) + ")";
    return result;
}

}  // namespace testsupport
