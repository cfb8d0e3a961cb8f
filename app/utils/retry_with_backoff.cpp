/*
 * Computes waits that double with each retry; the random overload and doublingWait both end in the
 * three-argument backoffDelay.
 */
#include "utils/retry_with_backoff.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

std::chrono::milliseconds backoffDelay(const RetryOptions& options, int retry, double random01)
{
    const double base = double(options.delayFactor.count()) * std::pow(2.0, retry);
    const double scale = 1.0 - options.randomizationFactor + 2.0 * options.randomizationFactor * random01;
    // The cap follows the random scaling, so no wait exceeds maxDelay: with the defaults, retry 3
    // starts from 16000 ms and always ends at 10000.
    const double capped = std::min(base * scale, double(options.maxDelay.count()));
    return std::chrono::milliseconds(qint64(std::max(0.0, capped)));
}

std::chrono::milliseconds backoffDelay(const RetryOptions& options, int retry)
{
    return backoffDelay(options, retry, QRandomGenerator::global()->generateDouble());
}

std::chrono::seconds doublingWait(int failures)
{
    const RetryOptions waits{.delayFactor = std::chrono::seconds(1), .randomizationFactor = 0.0,
                             .maxDelay = std::chrono::seconds(60)};
    // With no random part, 5 failures give 32 s and 6 give 64 s, cut to 60; zero or less counts as
    // one.
    return std::chrono::duration_cast<std::chrono::seconds>(backoffDelay(waits, std::max(failures, 1), 0.0));
}
