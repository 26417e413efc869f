/*
 * Pairs a std::list with an unordered_map from key to list iterator, and every insertion or
 * removal updates both. Lookups go through the index and hand back list iterators. Copying
 * rebuilds the index from the new list, while moving carries both containers over.
 */
#pragma once
// Insertion-ordered map: a list owns the entries (stable addresses, iteration
// in first-insertion order) and a hash index finds them by key.
#include <list>
#include <unordered_map>
#include <utility>

// Each key is stored twice, in the list entry and in the index. The entry's key is not const, so
// code that iterates must not change first, or the index would still find the entry under its old
// key.
template <typename K, typename V>
class OrderedMap {
public:
    using value_type     = std::pair<K, V>;
    using list_type      = std::list<value_type>;
    using iterator       = typename list_type::iterator;
    using const_iterator = typename list_type::const_iterator;

    OrderedMap() = default;
    OrderedMap(const OrderedMap& other) { *this = other; }
    // Copying index_ as well would leave its iterators pointing into the other map's list.
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            list_ = other.list_;
            rebuild_index();
        }
        return *this;
    }
    // Moving a std::list keeps iterators to its elements valid, so the moved index needs no
    // rebuild.
    OrderedMap(OrderedMap&&) noexcept = default;
    OrderedMap& operator=(OrderedMap&&) noexcept = default;

    iterator find(const K& key) {
        auto it = index_.find(key);
        return it == index_.end() ? list_.end() : it->second;
    }
    const_iterator find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? list_.cend() : const_iterator(it->second);
    }

    // A missing key is appended with a value-initialised V; an existing one keeps its place in the
    // order.
    V& operator[](const K& key) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            return it->second->second;
        }
        list_.emplace_back(key, V());
        auto pos = std::prev(list_.end());
        index_.emplace(key, pos);
        return pos->second;
    }

    // Removes the entry of key; returns the number removed (0 or 1).
    size_t erase(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) {
            return 0;
        }
        // The list entry goes first, because the iterator to it is read from the index entry that
        // the next line destroys.
        list_.erase(it->second);
        index_.erase(it);
        return 1;
    }

    size_t count(const K& key) const { return index_.count(key); }
    void clear() {
        list_.clear();
        index_.clear();
    }

    iterator begin() { return list_.begin(); }
    iterator end() { return list_.end(); }
    const_iterator begin() const { return list_.begin(); }
    const_iterator end() const { return list_.end(); }
    size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }

private:
    void rebuild_index() {
        index_.clear();
        for (auto it = list_.begin(); it != list_.end(); ++it) {
            index_[it->first] = it;
        }
    }

    list_type list_;
    std::unordered_map<K, iterator> index_;
};
