/*
 * Cuts text by scanning forward from one comma to the next, and tests membership by exact
 * comparison with the pieces, spaces included.
 */
#include "foundation/commaList.h"

void split_by_comma(const std::string &text, std::vector<std::string> &out)
{
    out.clear();
    if (text.empty())
        return;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            out.push_back(text.substr(start)); // the last piece, even empty
            return;
        }
        if (comma > start)
            out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

bool string_in_comma_list(const std::string &list, const std::string &item)
{
    std::vector<std::string> pieces;
    split_by_comma(list, pieces);
    // An empty item matches "a," through its empty last piece, but not "a,,b" or an empty list.
    for (const std::string &p : pieces)
        if (p == item)
            return true;
    return false;
}
