#pragma once

// Process-wide objects created on first use as function-local statics.
// Objects that own threads must be stopped before static destruction runs.
template <class T>
class singleton {
public:
    static T &instance()
    {
        static T object;
        return object;
    }

    singleton(const singleton &) = delete;
    singleton &operator=(const singleton &) = delete;

protected:
    singleton() = default;
    ~singleton() = default;
};
