#pragma once
// The container of everything addressed by a name: an immutable trie keyed by
// the labels of a name. Inserting and removing give a new trie and leave the
// given one intact (callers keep the old state when a command fails); the two
// share every subtree off the changed key sequence.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vmm_core/name.hpp"

namespace vmm_trie {

namespace detail {

// A persistent ordered map from label to child (balanced, shared subtrees),
// so that rebuilding a trie node costs O(log children) and not a copy of all
// its children. Children are type-erased trie nodes, so that one compiled map
// serves the tries of every value type.
class Children {
 public:
  using Child = std::shared_ptr<const void>;

  Children() = default;
  Children(const Children&) = default;
  Children(Children&&) noexcept = default;
  Children& operator=(const Children&) = default;
  Children& operator=(Children&&) noexcept = default;
  ~Children() { release(std::move(root_)); }

  struct Node {
    vmm_core::Label key;
    Child child;
    std::shared_ptr<const Node> left;
    std::shared_ptr<const Node> right;
    int height;
  };

  bool empty() const { return root_ == nullptr; }
  // Null when there is no child under `key`.
  const Child* find(const vmm_core::Label& key) const;
  // Adds or replaces the child under `key`.
  Children insert(const vmm_core::Label& key, Child child) const;
  // Unchanged (sharing everything) when `key` is absent.
  Children remove(const vmm_core::Label& key) const;

  // Calls f(label, child) in ascending label order.
  template <typename F>
  void for_each(F&& f) const {
    for_each_in(root_.get(), f);
  }

 private:
  explicit Children(std::shared_ptr<const Node> root) : root_(std::move(root)) {}

  // Drops a reference to `root`. Destroying a trie node destroys its
  // children, theirs, and so on: one level of recursion per label, which a
  // name of many labels would turn into a stack overflow. The last
  // reference is parked instead, and the outermost release frees the parked
  // subtrees one at a time.
  static void release(std::shared_ptr<const Node> root) noexcept;

  template <typename F>
  static void for_each_in(const Node* node, F& f) {
    for (; node != nullptr; node = node->right.get()) {
      for_each_in(node->left.get(), f);
      f(node->key, node->child);
    }
  }

  std::shared_ptr<const Node> root_;
};

// The name of an entry found at `keys` below a traversal's start.
vmm_core::Name entry_name(const std::vector<vmm_core::Label>& keys, bool path_only);

// The key sequence of a name, read in place (no copy of its labels).
class Keys {
 public:
  explicit Keys(const vmm_core::Name& name)
      : path_(name.path().to_labels()), last_(name.name() ? &*name.name() : nullptr) {}
  std::size_t size() const { return path_.size() + (last_ != nullptr ? 1 : 0); }
  const vmm_core::Label& operator[](std::size_t i) const {
    return i < path_.size() ? path_[i] : *last_;
  }

 private:
  const std::vector<vmm_core::Label>& path_;
  const vmm_core::Label* last_;
};

}  // namespace detail

template <typename T>
class Trie {
 public:
  using Binding = std::pair<vmm_core::Name, T>;

  static Trie empty() { return Trie(); }

  // Stores `value` under the key sequence of `name`, with the final-label-ness
  // of `name`; returns the new trie and the value that was there before.
  [[nodiscard]] std::pair<Trie, std::optional<T>> insert(const vmm_core::Name& name,
                                                         T value) const {
    const detail::Keys keys(name);
    auto entry = std::make_shared<const Entry>(Entry{std::move(value), !name.name().has_value()});
    std::optional<T> replaced;
    return {Trie(insert_at(root_.get(), keys, std::move(entry), replaced)), std::move(replaced)};
  }

  // Clears the entry of `name` and prunes nodes left with neither entry nor
  // children; the trie itself when nothing was stored there.
  [[nodiscard]] Trie remove(const vmm_core::Name& name) const {
    const detail::Keys keys(name);
    bool changed = false;
    auto root = remove_at(root_, keys, changed);
    return changed ? Trie(std::move(root)) : *this;
  }

  // The value under the key sequence of `name`, whether or not it was stored
  // with a final label.
  std::optional<T> find(const vmm_core::Name& name) const {
    const T* value = lookup(name);
    if (value == nullptr) return std::nullopt;
    return *value;
  }

  // As find, but without copying the value: null when absent, otherwise
  // valid as long as this trie (or one sharing the entry) lives.
  const T* lookup(const vmm_core::Name& name) const {
    const detail::Keys keys(name);
    const Node* node = root_.get();
    for (std::size_t depth = 0; depth < keys.size() && node != nullptr; ++depth)
      node = child(*node, keys[depth]);
    if (node == nullptr || node->entry == nullptr) return nullptr;
    return &node->entry->value;
  }

  // Every entry from the root down to `name` (its own included), deepest
  // first, with full names.
  std::vector<Binding> collect(const vmm_core::Name& name) const {
    const detail::Keys keys(name);
    std::vector<Binding> result;
    std::vector<vmm_core::Label> prefix;
    const Node* node = root_.get();
    while (node != nullptr) {
      if (node->entry != nullptr)
        result.emplace_back(detail::entry_name(prefix, node->entry->path_only), node->entry->value);
      if (prefix.size() == keys.size()) break;
      node = child(*node, keys[prefix.size()]);
      prefix.push_back(keys[prefix.size()]);
    }
    return {std::make_move_iterator(result.rbegin()), std::make_move_iterator(result.rend())};
  }

  // Every entry with its full name in pre-order: a node's own entry, then its
  // children's subtrees in ascending label order.
  std::vector<Binding> all() const {
    std::vector<Binding> result;
    if (root_ == nullptr) return result;
    std::vector<vmm_core::Label> keys;
    // Nodes still to visit, the next on top.
    std::vector<Visit> pending{Visit{root_.get(), 0, nullptr}};
    while (!pending.empty()) {
      const Visit next = pending.back();
      pending.pop_back();
      next.enter(keys);
      if (next.node->entry != nullptr)
        result.emplace_back(detail::entry_name(keys, next.node->entry->path_only), next.node->entry->value);
      push_children(next, pending);
    }
    return result;
  }

  // Folds f(name, value, acc) over the entries at and below `path`, in
  // post-order (children's subtrees in ascending label order, then the node's
  // own entry), naming each entry relative to `path`. `acc` unchanged when
  // nothing is stored at or below `path`.
  template <typename Acc, typename F>
  Acc fold(const vmm_core::Path& path, F&& f, Acc acc) const {
    const Node* node = root_.get();
    for (const auto& key : path.to_labels()) {
      if (node == nullptr) return acc;
      node = child(*node, key);
    }
    if (node == nullptr) return acc;
    std::vector<vmm_core::Label> keys;
    // Nodes whose subtrees are still to fold, the next on top; a node comes
    // back to the top once its children are done.
    std::vector<std::pair<Visit, bool>> pending{{Visit{node, 0, nullptr}, false}};
    std::vector<Visit> children;
    while (!pending.empty()) {
      auto& [next, children_done] = pending.back();
      next.enter(keys);
      if (!children_done) {
        children_done = true;
        children.clear();
        push_children(next, children);
        for (const Visit& below : children) pending.emplace_back(below, false);
        continue;
      }
      if (next.node->entry != nullptr)
        acc = f(detail::entry_name(keys, next.node->entry->path_only), next.node->entry->value, std::move(acc));
      pending.pop_back();
    }
    return acc;
  }

 private:
  struct Entry {
    T value;
    bool path_only;
  };

  // Entries are shared so that rebuilding a node on a changed key sequence
  // does not copy the values above the change.
  struct Node {
    std::shared_ptr<const Entry> entry;
    detail::Children children;
  };
  using Node_ptr = std::shared_ptr<const Node>;

  Trie() = default;
  explicit Trie(Node_ptr root) : root_(std::move(root)) {}

  static const Node* child(const Node& node, const vmm_core::Label& key) {
    const auto* found = node.children.find(key);
    return found == nullptr ? nullptr : static_cast<const Node*>(found->get());
  }

  // A node met by a walk, `depth` labels below the walk's start, reached
  // through `key` (null at the start). The label lives in the trie.
  struct Visit {
    const Node* node;
    std::size_t depth;
    const vmm_core::Label* key;

    // Makes `keys`, which holds the key sequence of a node visited earlier
    // in the same depth-first walk, the key sequence of this node.
    void enter(std::vector<vmm_core::Label>& keys) const {
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(key == nullptr ? 0 : depth - 1), keys.end());
      if (key != nullptr) keys.push_back(*key);
    }
  };

  // Pushes the children of `parent` so that the lowest label is on top.
  static void push_children(const Visit& parent, std::vector<Visit>& stack) {
    const std::size_t first = stack.size();
    parent.node->children.for_each([&](const vmm_core::Label& key, const detail::Children::Child& below) {
      stack.push_back(Visit{static_cast<const Node*>(below.get()), parent.depth + 1, &key});
    });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  }

  // The nodes along `keys` from `root`, root first, one per key and one for
  // the end; null from where the trie ends.
  static std::vector<const Node*> nodes_along(const Node* root, const detail::Keys& keys) {
    std::vector<const Node*> nodes;
    nodes.reserve(keys.size() + 1);
    nodes.push_back(root);
    for (std::size_t depth = 0; depth < keys.size(); ++depth)
      nodes.push_back(nodes.back() == nullptr ? nullptr : child(*nodes.back(), keys[depth]));
    return nodes;
  }

  // Rebuilds the nodes along `keys` bottom-up, with `entry` at the end.
  static Node_ptr insert_at(const Node* root, const detail::Keys& keys, std::shared_ptr<const Entry> entry,
                            std::optional<T>& replaced) {
    const std::vector<const Node*> nodes = nodes_along(root, keys);
    Node last = nodes.back() == nullptr ? Node{} : *nodes.back();
    if (last.entry != nullptr) replaced = last.entry->value;
    last.entry = std::move(entry);
    Node_ptr built = std::make_shared<const Node>(std::move(last));
    for (std::size_t depth = keys.size(); depth-- > 0;) {
      Node copy = nodes[depth] == nullptr ? Node{} : *nodes[depth];
      copy.children = copy.children.insert(keys[depth], std::move(built));
      built = std::make_shared<const Node>(std::move(copy));
    }
    return built;
  }

  // Null when the trie becomes empty; `root` itself, with `changed` false,
  // when nothing was stored under `keys`.
  static Node_ptr remove_at(const Node_ptr& root, const detail::Keys& keys, bool& changed) {
    const std::vector<const Node*> nodes = nodes_along(root.get(), keys);
    const Node* last = nodes.back();
    if (last == nullptr) return root;
    // The new version of the node below, null where it disappears.
    Node_ptr below;
    if (!last->children.empty()) {
      if (last->entry == nullptr) return root;
      below = std::make_shared<const Node>(Node{nullptr, last->children});
    }
    changed = true;
    for (std::size_t depth = keys.size(); depth-- > 0;) {
      const Node& node = *nodes[depth];
      if (below != nullptr) {
        below = std::make_shared<const Node>(Node{node.entry, node.children.insert(keys[depth], std::move(below))});
        continue;
      }
      auto children = node.children.remove(keys[depth]);
      if (!children.empty() || node.entry != nullptr)
        below = std::make_shared<const Node>(Node{node.entry, std::move(children)});
    }
    return below;
  }

  // Null for the empty trie.
  Node_ptr root_;
};

}  // namespace vmm_trie
