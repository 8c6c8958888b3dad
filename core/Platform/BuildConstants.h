#pragma once
// Values fixed when the build is configured (the commit and date: whenever the commit
// changes); they stand where a macOS bundle keeps its Info dictionary keys
// ("CFBundleShortVersionString", "CFBundleVersion", "QRVNBuildCommit", "QRVNBuildDate").

namespace BuildConstants {
extern const char *const version;      // VERSION; "0.0.0-dev" for a development build
extern const char *const buildCommit;  // empty when the source was not a git checkout
extern const char *const buildDate;    // UTC, "yyyy-MM-ddTHH:mm:ssZ": string order is time order
extern const char *const bundleId;     // the flavour chosen at configure time
extern const char *const webHost;      // host of the product's web service
extern const char *const buildNumber;  // the build number as given; empty when the build has none
}
