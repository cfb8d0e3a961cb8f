/*
 * Turns transfer kinds and states into text and back by scanning two fixed tables, and tells which
 * states end a task. Both directions read the same table, so each listed value comes back from its
 * own name. A value without a row gives an empty string, and text that matches no row exactly,
 * case included, gives nullopt.
 */
#include "platform/transfer_queue.h"

#include <array>
#include <utility>

namespace yorv::platform {

namespace {

// A new kind needs a row and a higher count here, or transferKindName answers it with an empty
// string.
constexpr std::array<std::pair<TransferKind, const char*>, 5> kKinds{{
    {TransferKind::download, "DownloadTask"},
    {TransferKind::parallelDownload, "ParallelDownloadTask"},
    {TransferKind::upload, "UploadTask"},
    {TransferKind::multiUpload, "MultiUploadTask"},
    {TransferKind::dataRequest, "DataTask"},
}};

constexpr std::array<std::pair<TransferState, const char*>, 8> kStates{{
    {TransferState::enqueued, "enqueued"},
    {TransferState::running, "running"},
    {TransferState::complete, "complete"},
    {TransferState::notFound, "notFound"},
    {TransferState::failed, "failed"},
    {TransferState::canceled, "canceled"},
    {TransferState::paused, "paused"},
    {TransferState::waitingToRetry, "waitingToRetry"},
}};

} // namespace

QString transferKindName(TransferKind kind)
{
    for (const auto& [value, name] : kKinds)
        if (value == kind)
            return QString::fromLatin1(name);
    return {};
}

std::optional<TransferKind> transferKindFromName(const QString& name)
{
    for (const auto& [value, text] : kKinds)
        if (name == QLatin1String(text))
            return value;
    return std::nullopt;
}

QString transferStateName(TransferState state)
{
    for (const auto& [value, name] : kStates)
        if (value == state)
            return QString::fromLatin1(name);
    return {};
}

std::optional<TransferState> transferStateFromName(const QString& name)
{
    for (const auto& [value, text] : kStates)
        if (name == QLatin1String(text))
            return value;
    return std::nullopt;
}

// paused and waitingToRetry count as unfinished, as does a new state until it is listed here.
bool isFinalTransferState(TransferState state)
{
    return state == TransferState::complete || state == TransferState::failed || state == TransferState::canceled
           || state == TransferState::notFound;
}

} // namespace yorv::platform
