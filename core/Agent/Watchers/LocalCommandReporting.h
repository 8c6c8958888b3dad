#pragma once
// Adopted by usage watchers that see the output of the agent's local slash commands in
// its transcript; the session learns of each one (with its time when the line has one).

#include <QDateTime>

#include <functional>
#include <optional>

class LocalCommandReporting
{
public:
    using Handler = std::function<void(std::optional<QDateTime> at)>;

    virtual ~LocalCommandReporting() = default;
    virtual Handler onLocalCommandOutput() const = 0;
    virtual void setOnLocalCommandOutput(Handler handler) = 0;
};
