#include "platform/web/binding/yaml_decoder.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <istream>
#include <optional>
#include <streambuf>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "platform/sys/text.hpp"
#include "platform/web/binding/utf8.hpp"

namespace kelpo::web {
namespace {

using sys::Error;

Error fault(std::string_view what) { return Error{"decode YAML body: " + std::string(what), 0}; }

// An istream over memory that the caller keeps alive.
class MemoryBuffer final : public std::streambuf {
public:
    explicit MemoryBuffer(std::string_view s) {
        char* p = const_cast<char*>(s.data());  // NOLINT: read only, as setg needs char*
        setg(p, p, p + s.size());
    }
};

class Refused final : public std::exception {
public:
    explicit Refused(std::string message) : message_(std::move(message)) {}
    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::uint64_t kSizeCap = std::uint64_t{1} << 40;

// Follows the events of one document and keeps the text of the field. The parser recurses
// once per level of nesting and reports each collection as it goes down, so refusing a level
// here (by throwing) bounds its recursion; no node tree is built, so no alias is expanded.
class FieldEvents final : public YAML::EventHandler {
public:
    explicit FieldEvents(std::string key) : key_(std::move(key)) {}

    void OnDocumentStart(const YAML::Mark& /*mark*/) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& /*mark*/, YAML::anchor_t anchor) override {
        remember(anchor, Node{Kind::Null, {}, 1});
        leaf(Kind::Null, {});
    }

    void OnScalar(const YAML::Mark& /*mark*/, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        const Kind kind = tag == kNullTag ? Kind::Null : Kind::Scalar;
        remember(anchor, Node{kind, kind == Kind::Scalar ? value : std::string(), 1});
        leaf(kind, value);
    }

    void OnAlias(const YAML::Mark& /*mark*/, YAML::anchor_t anchor) override {
        const auto it = anchors_.find(anchor);
        // An anchor still open when its alias appears holds the alias: a collection.
        const Node target = it != anchors_.end() ? it->second : Node{Kind::Collection, {}, 1};
        aliasNodes_ += target.size;
        if (aliasNodes_ > kMaxYamlAliasNodes) throw Refused("aliases repeat too many nodes");
        if (target.kind == Kind::Collection) {
            collection();
            add(target.size);
            done();
        } else {
            add(target.size - 1);
            leaf(target.kind, target.text);
        }
    }

    void OnSequenceStart(const YAML::Mark& /*mark*/, const std::string& /*tag*/, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value /*style*/) override {
        if (stack_.empty()) throw Refused("a sequence cannot bind a record");
        open(anchor);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& /*mark*/, const std::string& /*tag*/, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value /*style*/) override {
        if (stack_.empty() && !rootSeen_) {
            rootSeen_ = true;
            stack_.push_back(Open{anchor, 1});
            return;
        }
        open(anchor);
    }
    void OnMapEnd() override { close(); }

    std::optional<std::string>& value() { return value_; }

private:
    enum class Kind {
        Null,
        Scalar,
        Collection
    };
    struct Node {
        Kind kind;
        std::string text;
        std::uint64_t size;  // nodes it stands for, what its aliases repeat included
    };
    struct Open {
        YAML::anchor_t anchor;
        std::uint64_t size;
    };

    void remember(YAML::anchor_t anchor, Node node) {
        if (anchor != YAML::NullAnchor) anchors_[anchor] = std::move(node);
    }

    void add(std::uint64_t n) {
        if (!stack_.empty()) stack_.back().size = std::min(kSizeCap, stack_.back().size + n);
    }

    // A scalar or null node is complete.
    void leaf(Kind kind, const std::string& text) {
        if (stack_.empty()) {
            if (rootSeen_) return;
            rootSeen_ = true;
            if (kind == Kind::Null) return;  // a null document binds nothing
            throw Refused("a scalar cannot bind a record");
        }
        add(1);
        if (stack_.size() == 1) {
            if (expectKey_) {
                matchKey(kind == Kind::Scalar ? text : std::string());
            } else if (matched_ && kind == Kind::Scalar) {
                value_ = text;
            }
            done();
        }
    }

    // A mapping or sequence begins, or an alias stands for one.
    void collection() {
        if (stack_.size() == 1) {
            if (expectKey_) throw Refused("a mapping key must be a scalar");
            if (matched_) throw Refused("the field takes a scalar, not a collection");
        }
    }

    void open(YAML::anchor_t anchor) {
        collection();
        if (stack_.size() + 1 > kMaxYamlDepth) throw Refused("nested too deeply");
        stack_.push_back(Open{anchor, 1});
    }

    void close() {
        const Open top = stack_.back();
        stack_.pop_back();
        if (top.anchor != YAML::NullAnchor) {
            anchors_[top.anchor] = Node{Kind::Collection, {}, top.size};
        }
        add(top.size);
        done();
    }

    // A node directly in the top mapping is complete: keys and values alternate.
    void done() {
        if (stack_.size() == 1) expectKey_ = !expectKey_;
    }

    void matchKey(const std::string& key) {
        matched_ = key == key_;
        if (matched_) {
            if (keySeen_) throw Refused("key " + key_ + " given twice");
            keySeen_ = true;
        }
    }

    std::string key_;
    std::vector<Open> stack_;
    std::unordered_map<YAML::anchor_t, Node> anchors_;
    std::uint64_t aliasNodes_ = 0;
    bool rootSeen_ = false;
    bool expectKey_ = true;
    bool matched_ = false;
    bool keySeen_ = false;
    std::optional<std::string> value_;
};

}  // namespace

sys::Status decodeYaml(std::string_view body, const FieldSpec& f, std::string& out) {
    if (!utf8::valid(body)) return fault("text is not UTF-8");
    std::string key = sys::lowerAscii(f.name);
    try {
        MemoryBuffer buffer(body);
        std::istream in(&buffer);
        YAML::Parser parser(in);
        FieldEvents events(std::move(key));
        if (!parser.HandleNextDocument(events)) return fault("no document in body");
        if (events.value()) out = std::move(*events.value());
        return {};
    } catch (const std::exception& e) {
        return fault(e.what());
    }
}

}  // namespace kelpo::web
