#pragma once
// What happened to the files of one folder, in the kernel's order (inotify).
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

class FolderWatch {
public:
    explicit FolderWatch(const std::string& dir)
    {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0 || ::inotify_add_watch(m_fd, dir.c_str(), IN_OPEN | IN_CLOSE_WRITE) < 0)
            throw std::runtime_error("inotify failed for " + dir);
    }
    ~FolderWatch() { ::close(m_fd); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // "open NAME" and "close NAME" (closed after writing) since the last call.
    std::vector<std::string> events()
    {
        std::vector<std::string> result;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                const std::string name = event->len > 0 ? event->name : "";
                if ((event->mask & IN_OPEN) != 0)
                    result.push_back("open " + name);
                if ((event->mask & IN_CLOSE_WRITE) != 0)
                    result.push_back("close " + name);
                p += sizeof(inotify_event) + event->len;
            }
        }
        return result;
    }

    // The folder's files as written: opens of files only written, in order.
    std::vector<std::string> written()
    {
        std::vector<std::string> all = events();
        std::vector<std::string> result;
        for (const std::string& e : all)
            if (e.rfind("close ", 0) == 0)
                result.push_back(e.substr(6));
        return result;
    }

private:
    int m_fd = -1;
};
