#pragma once
// The shared instance of a service that tests may replace with a recording fake: the
// replacement while one is set, else one default instance made on first use. Main
// thread only, as the services it serves.

template<typename Service, typename Default = Service>
class ReplaceableShared
{
public:
    static Service &get()
    {
        if (Service *replacement = slot())
            return *replacement;
        static Default instance;
        return instance;
    }
    // nullptr goes back to the default instance; the caller keeps ownership.
    static void set(Service *replacement) { slot() = replacement; }

private:
    static Service *&slot()
    {
        static Service *replacement = nullptr;
        return replacement;
    }
};
