#pragma once

#include "utils/failure_text.h"

#include <QString>

#include <exception>
#include <type_traits>

// The outcome of a call made where its exception cannot travel back (a job
// off the interface thread): its value, or the failure's text.
template <typename T>
struct Attempt {
    T value{};
    bool failed = false;
    QString error;
};

template <typename Call>
Attempt<std::invoke_result_t<Call>> attempt(Call call)
{
    try {
        return {call(), false, {}};
    } catch (...) {
        return {{}, true, failureText(std::current_exception())};
    }
}
