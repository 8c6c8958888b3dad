#pragma once
// Offers once to copy the settings files of another build flavour into this one's
// configuration folder. This build has no migration yet: it offers nothing.


class ConfigMigration
{
public:
    virtual ~ConfigMigration();
    virtual void offerIfNeeded();

    // The instance in use: a replacement a test set, else the one this build has.
    static ConfigMigration &shared();
    static void setShared(ConfigMigration *replacement);
};
