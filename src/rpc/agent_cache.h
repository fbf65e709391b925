#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/result.h"
#include "rpc/type_name.h"

namespace rfid_agent::rpc {

// A cache key of any hashable, equality-comparable type. Two keys are the same key only when
// their types and values are equal: a 32-bit 5 never matches a 64-bit 5.
class CacheKey {
 public:
  CacheKey() = default;  // no key (an absent model)

  template <class K, class = std::enable_if_t<!std::is_same_v<std::decay_t<K>, CacheKey>>>
  CacheKey(K key)  // NOLINT(google-explicit-constructor)
      : holder_(std::make_shared<Holder<std::decay_t<K>>>(std::move(key))) {}

  bool HasValue() const { return holder_ != nullptr; }
  std::type_index Type() const { return holder_ ? holder_->Type() : typeid(void); }
  std::string TypeName() const { return rpc::TypeName(Type()); }

  template <class K>
  const K* As() const {
    if (!holder_ || holder_->Type() != typeid(K)) return nullptr;
    return &static_cast<const Holder<K>*>(holder_.get())->value;
  }

  std::size_t Hash() const { return holder_ ? holder_->Hash() : 0; }
  friend bool operator==(const CacheKey& a, const CacheKey& b) {
    if (!a.holder_ || !b.holder_) return a.holder_ == b.holder_;
    return a.holder_->Type() == b.holder_->Type() && a.holder_->Equals(*b.holder_);
  }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual std::type_index Type() const = 0;
    virtual std::size_t Hash() const = 0;
    // Called only with a holder of the same type.
    virtual bool Equals(const HolderBase& other) const = 0;
  };
  template <class K>
  struct Holder final : HolderBase {
    explicit Holder(K k) : value(std::move(k)) {}
    std::type_index Type() const override { return typeid(K); }
    std::size_t Hash() const override {
      return std::hash<K>{}(value) ^ std::type_index(typeid(K)).hash_code();
    }
    bool Equals(const HolderBase& other) const override {
      return value == static_cast<const Holder<K>&>(other).value;
    }
    K value;
  };

  std::shared_ptr<const HolderBase> holder_;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const { return key.Hash(); }
};

// A cache item of any copyable type, with the name of its own type and of the type it refers to
// (for references such as std::shared_ptr<Device>, the device type).
class CacheItem {
 public:
  CacheItem() = default;  // no item (an absent model)

  template <class V, class = std::enable_if_t<!std::is_same_v<std::decay_t<V>, CacheItem>>>
  CacheItem(V item)  // NOLINT(google-explicit-constructor)
      : value_(std::move(item)),
        type_(typeid(std::decay_t<V>)),
        referentName_(rpc::TypeName<typename Referent<std::decay_t<V>>::type>()) {}

  bool HasValue() const { return value_.has_value(); }
  std::type_index Type() const { return type_; }
  std::string TypeName() const { return rpc::TypeName(type_); }
  const std::string& ReferentName() const { return referentName_; }
  const std::any& Value() const { return value_; }

  template <class V>
  const V* As() const {
    return std::any_cast<V>(&value_);
  }

 private:
  std::any value_;
  std::type_index type_ = typeid(void);
  std::string referentName_;
};

// The store in which an agent keeps the objects it manages: one key type and one item type,
// fixed at initialisation (or by the first save). Safe for use by several threads at once.
class AgentCache {
 public:
  virtual ~AgentCache() = default;

  // The items of all entries, in no defined order.
  virtual std::vector<CacheItem> All() const = 0;
  // Removes every entry; the types stay.
  virtual common::Error Clean() = 0;
  virtual bool Contains(const CacheKey& key) const = 0;
  // ErrNotFound when the key is not present.
  virtual common::Error Delete(const CacheKey& key) = 0;
  // ErrNotFound when the key is not present.
  virtual common::Result<CacheItem> Get(const CacheKey& key) const = 0;
  // ErrCacheAlreadyInitialized when both types are set already.
  virtual common::Error InitCache(const CacheKey& keysModel, const CacheItem& itemsModel) = 0;
  // Stores the item under the key, replacing an earlier one; fails on a key or item of the
  // wrong type.
  virtual common::Error Save(const CacheKey& key, const CacheItem& item) = 0;
};

class InMemoryCache final : public AgentCache {
 public:
  std::vector<CacheItem> All() const override;
  common::Error Clean() override;
  bool Contains(const CacheKey& key) const override;
  common::Error Delete(const CacheKey& key) override;
  common::Result<CacheItem> Get(const CacheKey& key) const override;
  common::Error InitCache(const CacheKey& keysModel, const CacheItem& itemsModel) override;
  common::Error Save(const CacheKey& key, const CacheItem& item) override;

 private:
  struct ItemsType {
    std::type_index type;
    std::string referentName;
  };

  mutable common::SharedMutex mutex_;
  std::optional<std::type_index> keysType_ ABSL_GUARDED_BY(mutex_);
  std::optional<ItemsType> itemsType_ ABSL_GUARDED_BY(mutex_);
  std::unordered_map<CacheKey, CacheItem, CacheKeyHash> itemsMap_ ABSL_GUARDED_BY(mutex_);
};

// A new empty cache initialised with the two models; an absent model leaves its type to be
// taken from the first save.
std::shared_ptr<AgentCache> NewInMemoryCache(const CacheKey& keysModel,
                                             const CacheItem& itemsModel);

// A typed view of an agent cache for its owner: keys K, items V (usually std::shared_ptr<...>).
template <class K, class V>
class TypedCache {
 public:
  // A cache whose types are fixed to K and V at once.
  TypedCache() : cache_(NewInMemoryCache(K{}, V{})) {}
  explicit TypedCache(std::shared_ptr<AgentCache> cache) : cache_(std::move(cache)) {}

  common::Error Save(const K& key, V item) { return cache_->Save(key, std::move(item)); }

  common::Result<V> Get(const K& key) const {
    common::Result<CacheItem> item = cache_->Get(key);
    if (!item.ok()) return item.error();
    if (const V* value = item->template As<V>()) return *value;
    return common::Error::New("Item type " + item->TypeName() + " is invalid; only type " +
                              rpc::TypeName<typename Referent<V>::type>() + " is allowed");
  }

  bool Contains(const K& key) const { return cache_->Contains(key); }
  common::Error Delete(const K& key) { return cache_->Delete(key); }
  common::Error Clean() { return cache_->Clean(); }

  std::vector<V> All() const {
    std::vector<V> out;
    for (const CacheItem& item : cache_->All()) {
      if (const V* value = item.template As<V>()) out.push_back(*value);
    }
    return out;
  }

 private:
  std::shared_ptr<AgentCache> cache_;
};

}  // namespace rfid_agent::rpc
