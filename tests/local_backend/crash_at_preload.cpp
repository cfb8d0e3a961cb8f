// Preloaded into a local backend to kill it (SIGKILL, as a crash or a power
// cut ends it) at one step of writing its signing secret, any file whose
// name begins "jwt_secret" or ".jwt_secret". YORV_CRASH_AT names the step:
//   before-write   the first write to such a file, before any byte is written
//   mid-write      after half of that first write's bytes
//   before-close   when such a file is closed, all written
//   after-placing  right after a link or rename (renameat2 too) onto "jwt_secret"
// Before it kills, it creates the file YORV_CRASH_MARK, so a test knows the
// step was reached.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Function>
Function real(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool crashesAt(const char* step)
{
    const char* wanted = std::getenv("YORV_CRASH_AT");
    return wanted && std::strcmp(wanted, step) == 0;
}

// "jwt_secret…", or its temporary ".jwt_secret.tmp-…".
bool isSecretName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    if (*name == '.')
        ++name;
    return std::strncmp(name, "jwt_secret", 10) == 0;
}

bool isSecretFile(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096] = {};
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    return length > 0 && isSecretName(target);
}

[[noreturn]] void crash()
{
    if (const char* mark = std::getenv("YORV_CRASH_MARK")) {
        const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            real<int (*)(int)>("close")(fd);
    }
    ::raise(SIGKILL);
    std::abort();
}

} // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count)
{
    static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (count > 0 && (crashesAt("before-write") || crashesAt("mid-write")) && isSecretFile(fd)) {
        if (crashesAt("mid-write"))
            next(fd, bytes, count / 2);
        crash();
    }
    return next(fd, bytes, count);
}

int close(int fd)
{
    static const auto next = real<int (*)(int)>("close");
    if (crashesAt("before-close") && isSecretFile(fd))
        crash();
    return next(fd);
}

int link(const char* from, const char* to) noexcept
{
    static const auto next = real<int (*)(const char*, const char*)>("link");
    const int result = next(from, to);
    if (result == 0 && crashesAt("after-placing") && isSecretName(to))
        crash();
    return result;
}

int rename(const char* from, const char* to) noexcept
{
    static const auto next = real<int (*)(const char*, const char*)>("rename");
    const int result = next(from, to);
    if (result == 0 && crashesAt("after-placing") && isSecretName(to))
        crash();
    return result;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept
{
    static const auto next = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    const int result = next(fromDir, from, toDir, to, flags);
    if (result == 0 && crashesAt("after-placing") && isSecretName(to))
        crash();
    return result;
}

} // extern "C"
