#include "TestRegistry.h"

#include "Platform/TestHost.h"

int main(int argc, char **argv)
{
    // Code that must refuse real user resources under test (keychain reads, uploads) asks
    // this flag, so it is up before the first of our objects is made.
    return TestRegistry::run(argc, argv, [] { TestHost::setActive(true); });
}
