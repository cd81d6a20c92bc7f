/*
 * Stores and finds name entries: add and set build a lower-case key before taking the writer lock,
 * while remove and the finds pass the name as given to a comparator that folds case itself.
 * Results are copied out under the lock, so no reference into the map escapes. Empty names are
 * never stored.
 */
#include "control/domainMap.h"

#include <mutex>

#include "asciiCase.h"

bool domainMap::caseless::operator()(std::string_view a, std::string_view b) const
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so bytes above 127 sort after ASCII even where char is signed.
        const auto x = static_cast<unsigned char>(lower_ascii(a[i]));
        const auto y = static_cast<unsigned char>(lower_ascii(b[i]));
        if (x != y)
            return x < y;
    }
    // With an equal common part the shorter name comes first: "ab" before "abc".
    return a.size() < b.size();
}

bool domainMap::add(std::string_view name, const domainEntry &entry)
{
    if (name.empty())
        return false;
    std::string key = lower_ascii(name);
    std::unique_lock<std::shared_mutex> g(mutex_);
    // emplace leaves an existing entry untouched and reports false.
    return map_.emplace(std::move(key), entry).second;
}

bool domainMap::set(std::string_view name, const domainEntry &entry)
{
    if (name.empty())
        return false;
    std::string key = lower_ascii(name);
    std::unique_lock<std::shared_mutex> g(mutex_);
    map_.insert_or_assign(std::move(key), entry);
    return true;
}

bool domainMap::remove(std::string_view name)
{
    if (name.empty())
        return false;
    std::unique_lock<std::shared_mutex> g(mutex_);
    auto it = map_.find(name);
    if (it == map_.end())
        return false;
    map_.erase(it);
    return true;
}

void domainMap::clear()
{
    std::unique_lock<std::shared_mutex> g(mutex_);
    map_.clear();
}

bool domainMap::find(std::string_view name, domainEntry &out) const
{
    std::shared_lock<std::shared_mutex> g(mutex_);
    auto it = map_.find(name);
    if (it == map_.end())
        return false;
    // On a miss, out keeps its previous content.
    out = it->second;
    return true;
}

bool domainMap::find_address(std::string_view name, ipAddress &out) const
{
    std::shared_lock<std::shared_mutex> g(mutex_);
    auto it = map_.find(name);
    if (it == map_.end())
        return false;
    out = it->second.address;
    return true;
}

size_t domainMap::size() const
{
    std::shared_lock<std::shared_mutex> g(mutex_);
    return map_.size();
}
