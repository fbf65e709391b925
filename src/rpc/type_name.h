#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

namespace rfid_agent::rpc {

// Readable name of a run-time type: "uint64", "string", ... for the basic types, the demangled
// C++ name otherwise.
std::string TypeName(const std::type_index& type);

template <class T>
std::string TypeName() {
  return TypeName(std::type_index(typeid(T)));
}

// The type a value refers to: T for std::shared_ptr<T>, std::unique_ptr<T> and T*, else the
// type itself. Items of an agent cache are references, and their messages name the referent.
template <class T>
struct Referent {
  using type = T;
};
template <class T>
struct Referent<std::shared_ptr<T>> {
  using type = T;
};
template <class T>
struct Referent<std::unique_ptr<T>> {
  using type = T;
};
template <class T>
struct Referent<T*> {
  using type = T;
};

}  // namespace rfid_agent::rpc
