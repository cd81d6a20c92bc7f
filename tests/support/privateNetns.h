#pragma once
// Socket tests run in a network namespace of their own: only `lo`, up, and no
// route anywhere else. Needs root; returns false (with the reason) otherwise.
#include <string>

bool enter_private_netns(std::string *why = nullptr);
