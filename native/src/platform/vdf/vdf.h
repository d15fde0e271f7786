#pragma once
// Reader for Valve's text KeyValues format (registry.vdf, libraryfolders.vdf): quoted or bare
// tokens, nested { } blocks, // comments, \\ \" \n \t escapes in quoted tokens, [$COND] tags ignored.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qox::platform::vdf {

struct Node {
    std::string key;
    std::string value;           // for a leaf
    std::vector<Node> children;  // for a block
    bool block = false;
};

// The returned node is an unnamed block holding the top-level entries; nullopt for malformed text
// (an unclosed block or quote, a stray closing brace, a key without a value).
std::optional<Node> parse(std::string_view text);

// Keys compare without regard to ASCII case, as the registry they mirror does. First match wins.
const Node* find_child(const Node& block, std::string_view key);
const Node* find_path(const Node& root, const std::vector<std::string_view>& keys);

bool iequals(std::string_view a, std::string_view b);

}  // namespace qox::platform::vdf
