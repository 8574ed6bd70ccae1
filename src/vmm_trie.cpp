/*
 * Implements the immutable ordered map that holds a trie node's children. Insertion and removal
 * descend recursively by label, then rebuild and rebalance the nodes of that path on the way back
 * up, sharing the subtrees beside it with the old map. Dropping the last reference to a map goes
 * through a per-thread stack, so deep tries are freed without deep recursion. A separate helper
 * turns a walked label sequence back into a name.
 */
#include "vmm_trie.hpp"

#include <algorithm>
#include <new>

namespace vmm_trie::detail {

// A height-balanced tree whose heights may differ by up to 2 between
// siblings: fewer rotations than strict AVL, still logarithmic depth.
namespace {

using Node = Children::Node;
using Node_ptr = std::shared_ptr<const Node>;

int height(const Node_ptr& node) { return node == nullptr ? 0 : node->height; }

// Does not rebalance: callers pass subtrees already in key order, with heights at most 2 apart.
Node_ptr create(Node_ptr left, const vmm_core::Label& key, Children::Child child, Node_ptr right) {
  const int h = std::max(height(left), height(right)) + 1;
  return std::make_shared<const Node>(Node{key, std::move(child), std::move(left), std::move(right), h});
}

// Joins two trees whose heights differ by at most 3 around `key`.
Node_ptr balance(Node_ptr left, const vmm_core::Label& key, Children::Child child, Node_ptr right) {
  const int hl = height(left);
  const int hr = height(right);
  if (hl > hr + 2) {
    if (height(left->left) >= height(left->right))
      return create(left->left, left->key, left->child,
                    create(left->right, key, std::move(child), std::move(right)));
    const auto& lr = left->right;
    // The inner subtree is the taller one, hence not null. With heights 0 for left->left, 2 for lr
    // and 0 for `right`, a single rotation would set a node of height 3 beside an empty one, so
    // lr's key moves to the top and its subtrees are split between the two sides.
    return create(create(left->left, left->key, left->child, lr->left), lr->key, lr->child,
                  create(lr->right, key, std::move(child), std::move(right)));
  }
  if (hr > hl + 2) {
    if (height(right->right) >= height(right->left))
      return create(create(std::move(left), key, std::move(child), right->left), right->key,
                    right->child, right->right);
    const auto& rl = right->left;
    return create(create(std::move(left), key, std::move(child), rl->left), rl->key, rl->child,
                  create(rl->right, right->key, right->child, right->right));
  }
  return create(std::move(left), key, std::move(child), std::move(right));
}

Node_ptr add(const Node_ptr& node, const vmm_core::Label& key, Children::Child child) {
  if (node == nullptr) return create(nullptr, key, std::move(child), nullptr);
  const auto order = key <=> node->key;
  if (order == 0) return create(node->left, key, std::move(child), node->right);
  if (order < 0) return balance(add(node->left, key, std::move(child)), node->key, node->child, node->right);
  return balance(node->left, node->key, node->child, add(node->right, key, std::move(child)));
}

const Node& min_node(const Node& node) {
  const Node* at = &node;
  while (at->left != nullptr) at = at->left.get();
  return *at;
}

Node_ptr remove_min(const Node_ptr& node) {
  if (node->left == nullptr) return node->right;
  return balance(remove_min(node->left), node->key, node->child, node->right);
}

Node_ptr merge(const Node_ptr& left, const Node_ptr& right) {
  if (left == nullptr) return right;
  if (right == nullptr) return left;
  // A reference into `right`, still valid below because remove_min builds new nodes and leaves
  // `right` intact. Losing one level there widens the gap between siblings from at most 2 to at
  // most 3, the limit balance accepts.
  const Node& lowest = min_node(*right);
  return balance(left, lowest.key, lowest.child, remove_min(right));
}

// `removed` stays false when `key` is absent, and the caller keeps the
// original tree.
Node_ptr take_out(const Node_ptr& node, const vmm_core::Label& key, bool& removed) {
  if (node == nullptr) return nullptr;
  const auto order = key <=> node->key;
  if (order == 0) {
    removed = true;
    return merge(node->left, node->right);
  }
  if (order < 0) {
    auto left = take_out(node->left, key, removed);
    return removed ? balance(std::move(left), node->key, node->child, node->right) : node;
  }
  auto right = take_out(node->right, key, removed);
  return removed ? balance(node->left, node->key, node->child, std::move(right)) : node;
}

}  // namespace

const Children::Child* Children::find(const vmm_core::Label& key) const {
  const Node* node = root_.get();
  while (node != nullptr) {
    const auto order = key <=> node->key;
    if (order == 0) return &node->child;
    node = order < 0 ? node->left.get() : node->right.get();
  }
  return nullptr;
}

Children Children::insert(const vmm_core::Label& key, Child child) const {
  return Children(add(root_, key, std::move(child)));
}

Children Children::remove(const vmm_core::Label& key) const {
  bool removed = false;
  auto root = take_out(root_, key, removed);
  // The flag decides, not a null root: removing the only key also yields null.
  return removed ? Children(std::move(root)) : *this;
}

void Children::release(std::shared_ptr<const Node> root) noexcept {
  // Another reference keeps the subtree: dropping ours destroys nothing.
  if (root == nullptr || root.use_count() > 1) return;
  thread_local std::vector<std::shared_ptr<const Node>> parked;
  thread_local bool releasing = false;
  try {
    parked.push_back(std::move(root));
  } catch (const std::bad_alloc&) {
    return;  // out of memory: `root` goes the recursive way
  }
  // A nested call, made while the loop below destroys a subtree: its root is already parked, and
  // that loop will reach it.
  if (releasing) return;
  releasing = true;
  while (!parked.empty()) {
    // Freeing this subtree parks the children of its trie nodes.
    const std::shared_ptr<const Node> next = std::move(parked.back());
    // Popped before `next` is destroyed at the end of this pass: that destruction can push onto
    // `parked`, and a later pop would drop the wrong element.
    parked.pop_back();
  }
  releasing = false;
}

vmm_core::Name entry_name(const std::vector<vmm_core::Label>& keys, bool path_only) {
  if (keys.empty()) return vmm_core::Name::root();
  if (path_only) return vmm_core::Name::make_of_path(vmm_core::Path::of_labels(keys));
  // Keys a, b give path a and final label b; the empty case has returned above, so there is a last
  // key.
  return vmm_core::Name::make(vmm_core::Path::of_labels({keys.begin(), keys.end() - 1}), keys.back());
}

}  // namespace vmm_trie::detail
