// Linked with one lower layer's whole archive and the layers below it, nothing above:
// that it links at all is the check. Running it only shows the program starts.
int main()
{
    return 0;
}
