#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace yorv::test {

// Every file descriptor of this process taken, under a lowered limit, until
// release() or the object goes (the limit then comes back): whatever opens a
// file meanwhile fails as a process out of descriptors does. For a helper
// process of its own, so that the limit holds nobody else back.
class TakenDescriptors {
public:
    TakenDescriptors()
    {
        if (getrlimit(RLIMIT_NOFILE, &m_limit) != 0)
            return;
        rlimit lowered = m_limit;
        lowered.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        m_lowered = true;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            m_taken.push_back(fd);
        m_allTaken = errno == EMFILE;
    }
    ~TakenDescriptors() { release(); }
    TakenDescriptors(const TakenDescriptors&) = delete;
    TakenDescriptors& operator=(const TakenDescriptors&) = delete;

    // Whether every descriptor is taken now.
    bool allTaken() const { return m_allTaken; }

    void release()
    {
        for (const int fd : m_taken)
            ::close(fd);
        m_taken.clear();
        m_allTaken = false;
        if (m_lowered)
            setrlimit(RLIMIT_NOFILE, &m_limit);
        m_lowered = false;
    }

private:
    rlimit m_limit{};
    bool m_lowered = false;
    bool m_allTaken = false;
    std::vector<int> m_taken;
};

} // namespace yorv::test
