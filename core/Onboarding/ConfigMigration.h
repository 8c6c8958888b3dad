#pragma once
// The one-time offer to copy the stable flavour's settings files (projects, toolkit,
// watchdogs, saved tab layouts) into a flavour that runs for the first time, and the copy.
// Nothing in the source folder is ever changed.

#include "Platform/DialogPresenter.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

struct ProductIdentity;

namespace ConfigMigration {
inline constexpr const char *decidedKey = "Quorvane.configMigration.decided";

// Shows the alert and answers the index of the button pressed (0: copy).
using Present = std::function<int(const DialogPresenter::Alert &alert)>;
// Copies one file to a path that does not exist yet; an error text when it could not.
using CopyFile = std::function<std::optional<QString>(const QString &from, const QString &to)>;

// Asks at most once per flavour, and only where no settings file of this flavour exists
// yet. Empty directories take the flavours' configuration folders; an empty presenter
// runs the alert through the shared DialogPresenter.
void offerIfNeeded(const ProductIdentity &identity, const ProductIdentity &source,
                   const std::optional<QString> &sourceDir = std::nullopt,
                   const std::optional<QString> &destinationDir = std::nullopt, Present present = {});
// The copyable settings files of `dir`, sorted by name; none when it cannot be listed.
QStringList migratableFiles(const QString &dir);
// Copies what migratableFiles(from) names that `to` lacks; answers the names copied.
QStringList copySettings(const QString &from, const QString &to, CopyFile copy = {});
}
