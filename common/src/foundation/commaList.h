#pragma once
// Comma-separated id lists (the selected supernodes' ids, say).

#include <string>
#include <vector>

// Cuts `text` at each comma: a piece before a comma is kept when it is not
// empty; the piece after the last comma is always kept, even empty ("a,,b,"
// gives "a", "b", ""). An empty text gives no piece.
void split_by_comma(const std::string &text, std::vector<std::string> &out);

// True when `item` equals one of the pieces split_by_comma cuts from `list`.
bool string_in_comma_list(const std::string &list, const std::string &item);
