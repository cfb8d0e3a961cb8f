#pragma once

// Stand-ins put in place of a process-wide object (the clock, a platform
// service) for as long as the test holds them.

#include <functional>
#include <memory>
#include <utility>

namespace yorv::test {

// `made`, under a handle that keeps it in place: when the last copy of the
// handle goes, `putBack` runs and puts back what was in place before. The
// handle is a plain shared_ptr to `made`, so the test uses it as the stand-in
// itself; handles go in the reverse order of their making, as scopes end.
template <typename T>
[[nodiscard]] std::shared_ptr<T> heldInPlace(std::shared_ptr<T> made, std::function<void()> putBack)
{
    struct Held {
        Held(std::shared_ptr<T> m, std::function<void()> p) : made(std::move(m)), putBack(std::move(p)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { putBack(); }
        std::shared_ptr<T> made;
        std::function<void()> putBack;
    };
    auto held = std::make_shared<Held>(std::move(made), std::move(putBack));
    T* const raw = held->made.get();
    return std::shared_ptr<T>(std::move(held), raw);
}

} // namespace yorv::test
