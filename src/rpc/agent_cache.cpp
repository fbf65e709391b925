/*
 * Maps keys to items under a reader-writer lock and holds all entries to one key type and one item
 * type. The types come from the models given to InitCache or, where a model is empty, from the
 * first Save. Items taken out of the map are moved to locals that outlive the lock.
 */
#include "rpc/agent_cache.h"

#include <utility>

#include "common/catalogue.h"

namespace rfid_agent::rpc {

using common::Error;

std::vector<CacheItem> InMemoryCache::All() const {
  const common::ReaderLock lock(mutex_);
  // Copies in the map's unspecified order; later changes to the map do not alter the list.
  std::vector<CacheItem> items;
  items.reserve(itemsMap_.size());
  for (const auto& [key, item] : itemsMap_)
    items.push_back(item);
  return items;
}

Error InMemoryCache::Clean() {
  // Items are released after the lock: their destructors may be slow (devices close links).
  std::unordered_map<CacheKey, CacheItem, CacheKeyHash> removed;
  {
    const common::WriterLock lock(mutex_);
    // The swap keeps the lock short however many items there are. The accepted types stay fixed,
    // so an emptied cache still refuses others.
    removed.swap(itemsMap_);
  }
  return {};
}

bool InMemoryCache::Contains(const CacheKey& key) const {
  const common::ReaderLock lock(mutex_);
  return itemsMap_.contains(key);
}

Error InMemoryCache::Delete(const CacheKey& key) {
  CacheItem removed;
  {
    const common::WriterLock lock(mutex_);
    const auto it = itemsMap_.find(key);
    if (it == itemsMap_.end()) return common::ErrNotFound;
    removed = std::move(it->second);
    itemsMap_.erase(it);
  }
  return {};
}

common::Result<CacheItem> InMemoryCache::Get(const CacheKey& key) const {
  const common::ReaderLock lock(mutex_);
  const auto it = itemsMap_.find(key);
  if (it == itemsMap_.end()) return common::ErrNotFound;
  // The copy is made before the lock is released, so a concurrent Delete cannot pull the item
  // away.
  return it->second;
}

Error InMemoryCache::InitCache(const CacheKey& keysModel, const CacheItem& itemsModel) {
  const common::WriterLock lock(mutex_);
  // Refused only when both types are fixed; otherwise both are set anew, and a model without a
  // value leaves its type open.
  if (keysType_ && itemsType_) return common::ErrCacheAlreadyInitialized;
  keysType_.reset();
  itemsType_.reset();
  if (keysModel.HasValue()) keysType_ = keysModel.Type();
  if (itemsModel.HasValue()) itemsType_ = ItemsType{itemsModel.Type(), itemsModel.ReferentName()};
  return {};
}

Error InMemoryCache::Save(const CacheKey& key, const CacheItem& item) {
  if (!key.HasValue() || !item.HasValue()) return common::ErrInvalidValue;
  // Declared before the lock because locals are destroyed in reverse order: first the lock goes,
  // then the old item.
  CacheItem replaced;
  const common::WriterLock lock(mutex_);
  if (!keysType_) {
    keysType_ = key.Type();
  } else if (key.Type() != *keysType_) {
    return Error::New("Key type " + key.TypeName() + " is invalid; only type " +
                      TypeName(*keysType_) + " is allowed");
  }
  if (!itemsType_) {
    itemsType_ = ItemsType{item.Type(), item.ReferentName()};
  } else if (item.Type() != itemsType_->type) {
    return Error::New("Item type " + item.TypeName() + " is invalid; only type " +
                      itemsType_->referentName + " is allowed");
  }
  if (const auto it = itemsMap_.find(key); it != itemsMap_.end()) {
    replaced = std::exchange(it->second, item);  // the old item is released after the lock
  } else {
    itemsMap_.emplace(key, item);
  }
  return {};
}

std::shared_ptr<AgentCache> NewInMemoryCache(const CacheKey& keysModel,
                                             const CacheItem& itemsModel) {
  auto cache = std::make_shared<InMemoryCache>();
  (void)cache->InitCache(keysModel, itemsModel);  // a new cache has no types yet
  return cache;
}

}  // namespace rfid_agent::rpc
