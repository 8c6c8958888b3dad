#include "TestRegistry.h"

// The main of a test folder whose code stands below core (the terminal engine): the same
// temporary HOME and class selection, without the core library's test-run flag.
int main(int argc, char **argv)
{
    return TestRegistry::run(argc, argv, {});
}
