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
        if (m_fd < 0 || ::inotify_add_watch(m_fd, dir.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
            throw std::runtime_error("inotify failed for " + dir);
    }
    ~FolderWatch() { ::close(m_fd); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // "open NAME", "close NAME" (closed after writing) and "put NAME" (a
    // file renamed to NAME) since the last call. A file under a temporary
    // name of the program's (".reflash-*.tmp") is "~"; opens of the folder
    // itself are left out.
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
                std::string name = event->len > 0 ? event->name : "";
                if (name.starts_with(".reflash-") && name.ends_with(".tmp"))
                    name = "~";
                const bool folder = name.empty() || (event->mask & IN_ISDIR) != 0;
                if ((event->mask & IN_OPEN) != 0 && !folder)
                    result.push_back("open " + name);
                if ((event->mask & IN_CLOSE_WRITE) != 0)
                    result.push_back("close " + name);
                if ((event->mask & IN_MOVED_TO) != 0)
                    result.push_back("put " + name);
                p += sizeof(inotify_event) + event->len;
            }
        }
        return result;
    }

    // The folder's files as written, in order: those put in place under
    // their names, and those written under their own names.
    std::vector<std::string> written()
    {
        std::vector<std::string> all = events();
        std::vector<std::string> result;
        for (const std::string& e : all)
            if (e.starts_with("put "))
                result.push_back(e.substr(4));
            else if (e.starts_with("close ") && e != "close ~")
                result.push_back(e.substr(6));
        return result;
    }

private:
    int m_fd = -1;
};
