/*
 * Turns KeyValues text into a tree of nodes and finds nodes in it by key. The lexer hands out one
 * token at a time; parse takes them in pairs, a key and then a value or an opening brace, and
 * tracks the open blocks on its own stack. One malformed token or pair discards the whole result.
 * The lookups return pointers into the tree, so the tree has to outlive them.
 */
#include "platform/vdf/vdf.h"

#include <cctype>

namespace qox::platform::vdf {
namespace {

// Holds a view of the text, not a copy, so the text must outlive the lexer. The position only
// moves forward, and once the text is used up next() keeps returning End.
class Lexer {
public:
    explicit Lexer(std::string_view t) : t_(t) {}

    enum class Kind { Str, Open, Close, End, Bad };
    struct Token {
        Kind kind;
        std::string text;
    };

    Token next() {
        for (;;) {
            skip_space();
            if (i_ >= t_.size()) return {Kind::End, {}};
            char c = t_[i_];
            // Checked only where a token starts, so a double slash inside a quoted or bare token
            // is part of its text.
            if (c == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '/') {
                while (i_ < t_.size() && t_[i_] != '\n') ++i_;
                continue;
            }
            // The skip also stops at a newline, so a tag that is never closed costs only the rest
            // of its line.
            if (c == '[') {  // conditional tag such as [$WIN32]: not a token
                while (i_ < t_.size() && t_[i_] != ']' && t_[i_] != '\n') ++i_;
                if (i_ < t_.size() && t_[i_] == ']') ++i_;
                continue;
            }
            if (c == '{') { ++i_; return {Kind::Open, {}}; }
            if (c == '}') { ++i_; return {Kind::Close, {}}; }
            if (c == '"') return quoted();
            return bare();
        }
    }

private:
    // isspace is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    void skip_space() {
        while (i_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[i_]))) ++i_;
    }
    Token quoted() {
        ++i_;
        std::string out;
        while (i_ < t_.size()) {
            char c = t_[i_++];
            if (c == '"') return {Kind::Str, std::move(out)};
            // The escaped character is consumed together with its backslash, so an escaped quote
            // does not end the token.
            if (c == '\\' && i_ < t_.size()) {
                char e = t_[i_++];
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case '\\': out += '\\'; break;
                    case '"': out += '"'; break;
                    // An unknown escape keeps both characters, so a path written with single
                    // backslashes mostly survives.
                    default: out += '\\'; out += e; break;
                }
                continue;
            }
            out += c;
        }
        // The text ran out before the closing quote.
        return {Kind::Bad, {}};
    }
    // next() calls this only on a character that does not end a bare token, so at least one is
    // consumed and the lexer always advances.
    Token bare() {
        std::size_t start = i_;
        while (i_ < t_.size()) {
            char c = t_[i_];
            if (std::isspace(static_cast<unsigned char>(c)) || c == '{' || c == '}' || c == '"') break;
            ++i_;
        }
        return {Kind::Str, std::string(t_.substr(start, i_ - start))};
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

}  // namespace

std::optional<Node> parse(std::string_view text) {
    Lexer lx(text);
    Node root;
    root.block = true;
    // Explicit stack: deep nesting in a hostile file must not overflow the call stack.
    std::vector<Node*> stack{&root};
    for (;;) {
        auto tok = lx.next();
        switch (tok.kind) {
            case Lexer::Kind::Bad: return std::nullopt;
            case Lexer::Kind::End:
                // Anything above the root on the stack is a block that was never closed.
                if (stack.size() != 1) return std::nullopt;
                return root;
            case Lexer::Kind::Open: return std::nullopt;  // a block without a key
            case Lexer::Kind::Close:
                // The root has no brace of its own, so it must never be popped; stack.back() below
                // relies on it.
                if (stack.size() == 1) return std::nullopt;
                stack.pop_back();
                break;
            case Lexer::Kind::Str: {
                // The token after a key decides its kind: a string makes a leaf, an opening brace
                // a block, and anything else is malformed.
                auto val = lx.next();
                Node n;
                n.key = std::move(tok.text);
                if (val.kind == Lexer::Kind::Str) {
                    n.value = std::move(val.text);
                    stack.back()->children.push_back(std::move(n));
                } else if (val.kind == Lexer::Kind::Open) {
                    n.block = true;
                    stack.back()->children.push_back(std::move(n));
                    // Growing a children vector can move its nodes, but the stack stays valid: a
                    // block gets new children only while it is on top, when its earlier child
                    // blocks have already been popped.
                    stack.push_back(&stack.back()->children.back());
                } else {
                    return std::nullopt;
                }
                break;
            }
        }
    }
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

const Node* find_child(const Node& block, std::string_view key) {
    for (const auto& c : block.children)
        if (iequals(c.key, key)) return &c;
    return nullptr;
}

// An empty key list gives the root itself. The last key may name a leaf or a block, so the caller
// has to check. There is no backtracking: of two blocks with the same key, only the first is
// searched.
const Node* find_path(const Node& root, const std::vector<std::string_view>& keys) {
    const Node* n = &root;
    for (auto k : keys) {
        if (!n->block) return nullptr;
        n = find_child(*n, k);
        if (!n) return nullptr;
    }
    return n;
}

}  // namespace qox::platform::vdf
